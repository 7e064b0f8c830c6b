// The data-thread probe, one for the validator and the host's own tests.
// probe.cpp replaces the allocators, the pthread lock and wait calls, and
// every libc call that can block (the read and write families, stdio,
// opening and closing files, sockets, sleeps, yields, polls and waits) in
// the executable it is linked into; a module loaded later resolves those
// names to the executable first, so its calls pass through here.
// Everything is forwarded to the next definition (libc, or a sanitizer's
// runtime).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vprobe {

constexpr int max_frames = 32;

// What a watched call is.
enum class kind { alloc, free, lock, write, syscall, block };

// The first call made inside a watched span, with the stack that made it.
struct violation {
    const char *call; // "malloc", "pthread_mutex_lock", "write", ...
    kind what;
    int n_frames;
    void *frames[max_frames];
};

struct counts {
    uint64_t allocs; // malloc, calloc, realloc, aligned allocations
    uint64_t frees;
    uint64_t locks;    // mutex, rwlock and spin locks, semaphore and condition waits
    uint64_t writes;   // write, writev and pwrite, to any descriptor
    uint64_t syscalls; // calls of syscall(), such as a futex wait or wake
    uint64_t blocks;   // every other call that can block
};

// [any] Watching covers only the calling thread, between enter and leave.
void rt_enter();
void rt_leave();
// [any] Calls seen inside watched spans since the last reset.
counts get();
uint64_t violations();
// [main] The first of them, or null.
const violation *first_violation();
void reset();
// [main] Loads what backtrace() needs up front, so that taking a stack inside
// a watched span allocates nothing; until then no stack is taken.
void warm_up();
// [main] Calls made straight from the loaded object that holds `address` are
// not counted: what a host library does on a callback's behalf is not the
// callback's. Null counts every caller again.
void exempt_object_of(const void *address);

// [any] Heap blocks allocated and not yet freed, on every thread, counted
// from an arbitrary start: only differences tell.
int64_t live_blocks();

// [main] While on, every block freed (on any thread) is filled with
// `poison_byte` and kept instead of being released, up to a fixed number.
constexpr unsigned char poison_byte = 0xdb;
void quarantine_begin();
// [main] Stops keeping blocks, checks that none was written after it was
// freed, then releases them. Returns the number of blocks kept; a written
// block is described in `what` (size `what_size`) and makes the result -EFAULT.
int quarantine_end(char *what, size_t what_size);

// [main] While on, the names of the environment variables that code in a
// loaded object whose path is `object` reads (getenv, secure_getenv) are
// kept, the first `max_env_names` of them, each once. Null stops it.
constexpr int max_env_names = 16;
void watch_env_from(const char *object);
// [main] How many names were kept; the i-th of them.
int env_names();
const char *env_name(int i);

// [main] The next calloc called from code in a loaded object whose path
// contains `object` fails with errno `err` (once). Null cancels.
void fail_calloc_from(const char *object, int err);
// Whether the armed failure has been used.
bool calloc_failed();
// [main] The next calloc called from code in a loaded object whose path
// contains `object` is watched: when that block is freed, `freed(data)` runs
// right before the real free, on the freeing thread. Once per arming; null
// cancels.
void watch_calloc_from(const char *object, void (*freed)(void *data), void *data);

} // namespace vprobe
