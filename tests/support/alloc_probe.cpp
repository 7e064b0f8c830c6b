// See alloc_probe.h. The replacements must not allocate or lock themselves:
// counters are atomics, the per-thread switch is a plain thread_local, and
// the few allocations made while the real functions are looked up come from a
// static arena that is never given back.

#include "alloc_probe.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);
using memalign_fn = int (*)(void **, size_t, size_t);
using aligned_alloc_fn = void *(*)(size_t, size_t);
using mutex_fn = int (*)(pthread_mutex_t *);
using rwlock_fn = int (*)(pthread_rwlock_t *);
using spin_fn = int (*)(pthread_spinlock_t *);
using sem_fn = int (*)(sem_t *);
using cond_wait_fn = int (*)(pthread_cond_t *, pthread_mutex_t *);
using write_fn = ssize_t (*)(int, const void *, size_t);
using writev_fn = ssize_t (*)(int, const iovec *, int);
using syscall_fn = long (*)(long, ...);

struct real_functions {
    malloc_fn malloc;
    calloc_fn calloc;
    realloc_fn realloc;
    free_fn free;
    memalign_fn posix_memalign;
    aligned_alloc_fn aligned_alloc;
    mutex_fn mutex_lock;
    mutex_fn mutex_trylock;
    rwlock_fn rwlock_rdlock;
    rwlock_fn rwlock_wrlock;
    spin_fn spin_lock;
    sem_fn sem_wait;
    cond_wait_fn cond_wait;
    write_fn write;
    writev_fn writev;
    syscall_fn syscall;
};

real_functions real;
std::atomic<bool> resolved{false};
thread_local bool resolving = false;
thread_local bool counting = false;

std::atomic<uint64_t> n_allocs{0}, n_frees{0}, n_locks{0}, n_writes{0}, n_syscalls{0};

std::atomic<const char *> fail_object{nullptr};
std::atomic<int> fail_errno{0};
std::atomic<bool> fail_used{false};

// The watched block: armed by object name, taken by the next calloc from it,
// and reported when freed.
std::atomic<const char *> watch_object{nullptr};
std::atomic<void *> watched{nullptr};
void (*watch_freed)(void *) = nullptr;
void *watch_data = nullptr;

alignas(16) char boot_arena[256 * 1024];
std::atomic<size_t> boot_used{0};

void *boot_alloc(size_t n) {
    n = (n + 15) & ~size_t{15};
    size_t off = boot_used.fetch_add(n);
    if (off + n > sizeof(boot_arena)) abort();
    return boot_arena + off; // zero: the arena is never reused
}

bool in_boot(const void *p) {
    auto *c = static_cast<const char *>(p);
    return c >= boot_arena && c < boot_arena + sizeof(boot_arena);
}

template <typename F>
F lookup(const char *name) {
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) abort();
    return reinterpret_cast<F>(sym);
}

// Called on first use from any replacement; lookups that allocate get the
// arena meanwhile (`resolving`). Two threads may race here harmlessly: both
// store the same values.
void resolve() {
    resolving = true;
    real.malloc = lookup<malloc_fn>("malloc");
    real.calloc = lookup<calloc_fn>("calloc");
    real.realloc = lookup<realloc_fn>("realloc");
    real.free = lookup<free_fn>("free");
    real.posix_memalign = lookup<memalign_fn>("posix_memalign");
    real.aligned_alloc = lookup<aligned_alloc_fn>("aligned_alloc");
    real.mutex_lock = lookup<mutex_fn>("pthread_mutex_lock");
    real.mutex_trylock = lookup<mutex_fn>("pthread_mutex_trylock");
    real.rwlock_rdlock = lookup<rwlock_fn>("pthread_rwlock_rdlock");
    real.rwlock_wrlock = lookup<rwlock_fn>("pthread_rwlock_wrlock");
    real.spin_lock = lookup<spin_fn>("pthread_spin_lock");
    real.sem_wait = lookup<sem_fn>("sem_wait");
    real.cond_wait = lookup<cond_wait_fn>("pthread_cond_wait");
    real.write = lookup<write_fn>("write");
    real.writev = lookup<writev_fn>("writev");
    real.syscall = lookup<syscall_fn>("syscall");
    resolving = false;
    resolved.store(true, std::memory_order_release);
}

// False while the lookups run on this thread: the caller then serves itself.
bool ready() {
    if (resolved.load(std::memory_order_acquire)) return true;
    if (resolving) return false;
    resolve();
    return true;
}

void count_alloc() {
    if (counting) n_allocs.fetch_add(1, std::memory_order_relaxed);
}

void count_lock() {
    if (counting) n_locks.fetch_add(1, std::memory_order_relaxed);
}

void count_write() {
    if (counting) n_writes.fetch_add(1, std::memory_order_relaxed);
}

bool called_from(void *caller, const char *object) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           strstr(info.dli_fname, object) != nullptr;
}

bool calloc_should_fail(void *caller) {
    const char *object = fail_object.load();
    if (object == nullptr || !called_from(caller, object)) return false;
    if (fail_object.exchange(nullptr) == nullptr) return false;
    fail_used = true;
    return true;
}

void watch_if_armed(void *caller, void *block) {
    const char *object = watch_object.load();
    if (object == nullptr || block == nullptr || !called_from(caller, object)) return;
    if (watch_object.exchange(nullptr) != nullptr) watched = block;
}

void report_if_watched(void *block) {
    void *w = watched.load(std::memory_order_relaxed);
    if (w == nullptr || w != block || watched.exchange(nullptr) != block) return;
    watch_freed(watch_data);
}

} // namespace

void alloc_probe_enter() {
    counting = true;
}
void alloc_probe_leave() {
    counting = false;
}

alloc_probe_counts alloc_probe_get() {
    return {n_allocs.load(), n_frees.load(), n_locks.load(), n_writes.load(), n_syscalls.load()};
}

void alloc_probe_reset() {
    n_allocs = 0;
    n_frees = 0;
    n_locks = 0;
    n_writes = 0;
    n_syscalls = 0;
}

void alloc_probe_fail_calloc_from(const char *object, int err) {
    fail_errno = err;
    fail_used = false;
    fail_object = object;
}

bool alloc_probe_calloc_failed() {
    return fail_used.load();
}

void alloc_probe_watch_calloc_from(const char *object, void (*freed)(void *data), void *data) {
    watch_object = nullptr;
    watched = nullptr;
    watch_freed = freed;
    watch_data = data;
    if (freed != nullptr) watch_object = object;
}

extern "C" {

void *malloc(size_t size) noexcept {
    if (!ready()) return boot_alloc(size);
    count_alloc();
    return real.malloc(size);
}

void *calloc(size_t n, size_t size) noexcept {
    if (!ready()) return boot_alloc(n * size);
    if (calloc_should_fail(__builtin_return_address(0))) {
        errno = fail_errno.load();
        return nullptr;
    }
    count_alloc();
    void *block = real.calloc(n, size);
    watch_if_armed(__builtin_return_address(0), block);
    return block;
}

void *realloc(void *p, size_t size) noexcept {
    if (!ready() || in_boot(p)) {
        void *q = ready() ? malloc(size) : boot_alloc(size);
        if (q != nullptr && p != nullptr) {
            size_t avail =
                static_cast<size_t>(boot_arena + sizeof(boot_arena) - static_cast<const char *>(p));
            memcpy(q, p, size < avail ? size : avail);
        }
        return q;
    }
    count_alloc();
    return real.realloc(p, size);
}

void free(void *p) noexcept {
    if (p == nullptr || in_boot(p)) return;
    if (!ready()) return; // cannot happen: nothing was allocated before the lookups
    if (counting) n_frees.fetch_add(1, std::memory_order_relaxed);
    report_if_watched(p);
    real.free(p);
}

int posix_memalign(void **out, size_t align, size_t size) noexcept {
    if (!ready()) return ENOMEM;
    count_alloc();
    return real.posix_memalign(out, align, size);
}

void *aligned_alloc(size_t align, size_t size) noexcept {
    if (!ready()) return nullptr;
    count_alloc();
    return real.aligned_alloc(align, size);
}

int pthread_mutex_lock(pthread_mutex_t *m) noexcept {
    if (!ready()) return 0; // only the looking-up thread runs this early
    count_lock();
    return real.mutex_lock(m);
}

int pthread_mutex_trylock(pthread_mutex_t *m) noexcept {
    if (!ready()) return 0;
    count_lock();
    return real.mutex_trylock(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t *l) noexcept {
    if (!ready()) return 0;
    count_lock();
    return real.rwlock_rdlock(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t *l) noexcept {
    if (!ready()) return 0;
    count_lock();
    return real.rwlock_wrlock(l);
}

int pthread_spin_lock(pthread_spinlock_t *l) noexcept {
    if (!ready()) return 0;
    count_lock();
    return real.spin_lock(l);
}

int sem_wait(sem_t *s) {
    if (!ready()) return 0;
    count_lock();
    return real.sem_wait(s);
}

int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    if (!ready()) return 0;
    count_lock();
    return real.cond_wait(c, m);
}

ssize_t write(int fd, const void *buf, size_t n) {
    if (!ready()) {
        errno = EAGAIN;
        return -1;
    }
    count_write();
    return real.write(fd, buf, n);
}

ssize_t writev(int fd, const iovec *iov, int n) {
    if (!ready()) {
        errno = EAGAIN;
        return -1;
    }
    count_write();
    return real.writev(fd, iov, n);
}

// Every system call takes at most six word-sized arguments, passed on as
// they came.
long syscall(long number, ...) noexcept {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &v : a)
        v = va_arg(ap, long);
    va_end(ap);
    if (!ready()) {
        errno = ENOSYS;
        return -1;
    }
    if (counting) n_syscalls.fetch_add(1, std::memory_order_relaxed);
    return real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"
