// See alloc_counter.h. The replacements neither allocate nor lock: counters
// are atomics, the switch is a plain thread_local, and the allocations dlsym
// makes while the real functions are looked up come from a static arena.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
using memalign_fn = int (*)(void **, size_t, size_t);
using aligned_fn = void *(*)(size_t, size_t);
using lock_fn = int (*)(pthread_mutex_t *);

// Filled in by ready() and read by the wrappers once it returns true; until then a call through
// any of these would jump to null.
malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;
memalign_fn real_memalign;
aligned_fn real_aligned;
lock_fn real_lock;
std::atomic<bool> resolved{false};
// Set on the thread that is inside dlsym, whose own allocations come back into the wrappers below;
// ready() answers false to them, which sends them to the arena instead of into a second lookup.
thread_local bool resolving = false;
thread_local bool counting = false;
std::atomic<uint64_t> allocs{0}, locks{0};

alignas(64) char arena[256 * 1024];
std::atomic<size_t> arena_used{0};

void *arena_alloc(size_t n) {
    // Rounds up to a multiple of 16 (1 gives 16, 17 gives 32), so blocks stay 16-byte aligned from
    // the 64-byte aligned base.
    n = (n + 15) & ~size_t{15};
    // fetch_add returns the old offset, so concurrent callers get separate ranges without a lock.
    size_t off = arena_used.fetch_add(n);
    if (off + n > sizeof(arena)) abort();
    return arena + off;
}
bool in_arena(const void *p) {
    auto *c = static_cast<const char *>(p);
    return c >= arena && c < arena + sizeof(arena);
}

template <class F>
F next(const char *name) {
    // RTLD_NEXT skips the definition in this object; a plain lookup could find the wrapper itself
    // and recurse without end.
    void *s = dlsym(RTLD_NEXT, name);
    if (s == nullptr) abort();
    return reinterpret_cast<F>(s);
}

bool ready() {
    // Pairs with the release store below: a thread that sees true also sees the pointers written
    // before it.
    if (resolved.load(std::memory_order_acquire)) return true;
    if (resolving) return false;
    resolving = true;
    real_malloc = next<malloc_fn>("malloc");
    real_calloc = next<calloc_fn>("calloc");
    real_realloc = next<realloc_fn>("realloc");
    real_free = next<free_fn>("free");
    real_memalign = next<memalign_fn>("posix_memalign");
    real_aligned = next<aligned_fn>("aligned_alloc");
    real_lock = next<lock_fn>("pthread_mutex_lock");
    resolving = false;
    resolved.store(true, std::memory_order_release);
    return true;
}

void count() {
    // free() comes through here too, so a malloc and its free add two.
    if (counting) allocs.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void alloc_counter_set(bool on) {
    counting = on;
}
uint64_t alloc_counter_allocs() {
    return allocs.load();
}
uint64_t alloc_counter_locks() {
    return locks.load();
}
void alloc_counter_reset() {
    allocs.store(0);
    locks.store(0);
}

extern "C" {

void *malloc(size_t n) {
    if (!ready()) return arena_alloc(n);
    count();
    return real_malloc(n);
}

void *calloc(size_t a, size_t b) {
    if (!ready()) return arena_alloc(a * b); // the arena is zero and never reused
    count();
    return real_calloc(a, b);
}

void *realloc(void *p, size_t n) {
    if (!ready()) return arena_alloc(n);
    count();
    return real_realloc(p, n);
}

void free(void *p) {
    // Arena blocks may be freed long after the lookup, and the real free never handed them out, so
    // they are dropped here uncounted.
    if (p == nullptr || in_arena(p)) return;
    if (!ready()) return;
    count();
    real_free(p);
}

int posix_memalign(void **out, size_t align, size_t n) {
    // The extra `align` bytes leave room to round up: with align 64, an address ending in 0x10
    // moves to 0x40. The mask needs a power of two.
    if (!ready()) {
        *out = arena_alloc(n + align);
        *out = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(*out) + align - 1) &
                                        ~(uintptr_t(align) - 1));
        return 0;
    }
    count();
    return real_memalign(out, align, n);
}

void *aligned_alloc(size_t align, size_t n) {
    if (!ready()) {
        void *p = arena_alloc(n + align);
        return reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(p) + align - 1) &
                                        ~(uintptr_t(align) - 1));
    }
    count();
    return real_aligned(align, n);
}

int pthread_mutex_lock(pthread_mutex_t *m) {
    if (!ready()) return 0;
    if (counting) locks.fetch_add(1, std::memory_order_relaxed);
    return real_lock(m);
}

} // extern "C"
