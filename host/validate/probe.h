// The validator's own heap, lock and blocking-call probe. probe.cpp replaces
// the allocators, the pthread lock and wait calls and the sleeping and polling
// calls in the validator executable; a module loaded later resolves those
// names to the executable first, so its calls pass through here. Everything
// is forwarded to the next definition (libc, or a sanitizer's runtime).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vprobe {

constexpr int max_frames = 32;

// The first call made inside a watched span, with the stack that made it.
struct violation {
    const char *call; // "malloc", "pthread_mutex_lock", "nanosleep", ...
    int n_frames;
    void *frames[max_frames];
};

// [any] Watching covers only the calling thread, between enter and leave.
void rt_enter();
void rt_leave();
// [any] Calls seen inside watched spans since the last reset.
uint64_t violations();
// [main] The first of them, or null.
const violation *first_violation();
void reset();
// [main] Loads what backtrace() needs up front, so that taking a stack inside
// a watched span allocates nothing.
void warm_up();

// [main] While on, every block freed (on any thread) is filled with
// `poison_byte` and kept instead of being released, up to a fixed number.
constexpr unsigned char poison_byte = 0xdb;
void quarantine_begin();
// [main] Stops keeping blocks, checks that none was written after it was
// freed, then releases them. Returns the number of blocks kept; a written
// block is described in `what` (size `what_size`) and makes the result -EFAULT.
int quarantine_end(char *what, size_t what_size);

} // namespace vprobe
