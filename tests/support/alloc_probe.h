// The data-thread probe for tests of the host and its modules: the same
// probe the validator ships (host/validate/probe.h), seen through counts.
// Linking the alloc_probe object library into a test executable replaces the
// allocators, the pthread lock and wait calls and every libc call that can
// block; a module loaded later resolves these names to the executable first,
// so its calls pass through here too. Everything is forwarded to the next
// definition (libc, or a sanitizer's runtime).
#pragma once

#include <cstdint>

struct alloc_probe_counts {
    uint64_t allocs; // malloc, calloc, realloc, aligned allocations
    uint64_t frees;
    uint64_t locks;    // mutex, rwlock and spin locks, semaphore and condition waits
    uint64_t writes;   // write, writev and pwrite, to any descriptor
    uint64_t syscalls; // calls of syscall(), such as a futex wake
    uint64_t blocks;   // every other call that can block: read, stdio, sleeps, polls, ...
};

// Counting covers only the calling thread, between enter and leave.
void alloc_probe_enter();
void alloc_probe_leave();
// Totals over every thread since the last reset.
alloc_probe_counts alloc_probe_get();
// The first call counted since the last reset ("malloc", "write", ...), or null.
const char *alloc_probe_first_call();
void alloc_probe_reset();

// The next calloc called from code in a loaded object whose path contains
// `object` fails with errno `err` (once). Null cancels.
void alloc_probe_fail_calloc_from(const char *object, int err);
// Whether the armed failure has been used.
bool alloc_probe_calloc_failed();

// The next calloc called from code in a loaded object whose path contains
// `object` is watched: when that block is freed, `freed(data)` runs right
// before the real free, on the freeing thread. Once per arming; null cancels.
void alloc_probe_watch_calloc_from(const char *object, void (*freed)(void *data), void *data);
