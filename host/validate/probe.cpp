// See probe.h. The replacements must not allocate or lock themselves:
// counters are atomics, the per-thread switch is a plain thread_local, and
// the few allocations made while the real functions are looked up come from
// a static arena that is never given back. Built without sanitizers: a
// sanitizer's runtime starts up through these functions.

#include "probe.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

// One slot for each replaced call, holding the next definition found in search order. The
// replacements forward through these slots; a call by plain name would come back into the
// replacement itself.
struct real_functions {
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
    int (*posix_memalign)(void **, size_t, size_t);
    void *(*aligned_alloc)(size_t, size_t);
    void *(*memalign)(size_t, size_t);
    int (*mutex_lock)(pthread_mutex_t *);
    int (*mutex_trylock)(pthread_mutex_t *);
    int (*rwlock_rdlock)(pthread_rwlock_t *);
    int (*rwlock_wrlock)(pthread_rwlock_t *);
    int (*spin_lock)(pthread_spinlock_t *);
    int (*sem_wait)(sem_t *);
    int (*sem_timedwait)(sem_t *, const struct timespec *);
    int (*cond_wait)(pthread_cond_t *, pthread_mutex_t *);
    int (*cond_timedwait)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    int (*join)(pthread_t, void **);
    int (*nanosleep)(const struct timespec *, struct timespec *);
    int (*clock_nanosleep)(clockid_t, int, const struct timespec *, struct timespec *);
    int (*usleep)(useconds_t);
    unsigned (*sleep)(unsigned);
    int (*poll)(struct pollfd *, nfds_t, int);
    int (*ppoll)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    int (*select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    int (*epoll_wait)(int, struct epoll_event *, int, int);
};

real_functions real;
std::atomic<bool> resolved{false};
// Per thread, so only the thread inside resolve() is sent to the early fallbacks.
thread_local bool resolving = false;
// A flag rather than a depth count: after two rt_enter() calls, a single rt_leave() ends watching
// on this thread.
thread_local bool watching = false;

std::atomic<uint64_t> n_violations{0};
std::atomic<bool> have_first{false};
vprobe::violation first;

constexpr size_t max_kept = 16384;
std::atomic<bool> quarantining{false};
std::atomic<size_t> n_kept{0};
// Slot i pairs with kept_size[i]. Both are fixed arrays because growing a container here would
// re-enter the allocator from within free().
void *kept[max_kept];
size_t kept_size[max_kept];

// The 16-byte alignment of the base, together with sizes rounded to multiples of 16, keeps each
// returned block 16-byte aligned.
alignas(16) char boot_arena[256 * 1024];
std::atomic<size_t> boot_used{0};

void *boot_alloc(size_t n) {
    // Rounds up to a multiple of 16: 20 becomes 35, and clearing the low four bits leaves 32. A
    // size of 0 takes no space, so the next caller gets the same address.
    n = (n + 15) & ~size_t{15};
    // The atomic add hands each caller its own range without a lock. Nothing lowers the counter,
    // so exhausting the arena ends the process.
    size_t off = boot_used.fetch_add(n);
    if (off + n > sizeof(boot_arena)) abort();
    return boot_arena + off;
}

// Tells arena blocks from heap blocks by address alone. free() and realloc() depend on it, since
// the real allocator must not be handed a pointer it did not issue.
bool in_boot(const void *p) {
    auto *c = static_cast<const char *>(p);
    return c >= boot_arena && c < boot_arena + sizeof(boot_arena);
}

template <typename F>
void lookup(F &slot, const char *name) {
    // RTLD_NEXT skips this executable's own definition, which a default lookup would return and so
    // make the replacement call itself forever.
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) abort();
    slot = reinterpret_cast<F>(sym);
}

void resolve() {
    // Set before the first lookup because dlsym() may itself allocate or lock. Those calls
    // re-enter the replacements, where ready() now returns false instead of starting resolve()
    // again.
    resolving = true;
    lookup(real.malloc, "malloc");
    lookup(real.calloc, "calloc");
    lookup(real.realloc, "realloc");
    lookup(real.free, "free");
    lookup(real.posix_memalign, "posix_memalign");
    lookup(real.aligned_alloc, "aligned_alloc");
    lookup(real.memalign, "memalign");
    lookup(real.mutex_lock, "pthread_mutex_lock");
    lookup(real.mutex_trylock, "pthread_mutex_trylock");
    lookup(real.rwlock_rdlock, "pthread_rwlock_rdlock");
    lookup(real.rwlock_wrlock, "pthread_rwlock_wrlock");
    lookup(real.spin_lock, "pthread_spin_lock");
    lookup(real.sem_wait, "sem_wait");
    lookup(real.sem_timedwait, "sem_timedwait");
    lookup(real.cond_wait, "pthread_cond_wait");
    lookup(real.cond_timedwait, "pthread_cond_timedwait");
    lookup(real.join, "pthread_join");
    lookup(real.nanosleep, "nanosleep");
    lookup(real.clock_nanosleep, "clock_nanosleep");
    lookup(real.usleep, "usleep");
    lookup(real.sleep, "sleep");
    lookup(real.poll, "poll");
    lookup(real.ppoll, "ppoll");
    lookup(real.select, "select");
    lookup(real.epoll_wait, "epoll_wait");
    resolving = false;
    // Published last with release order, so a thread that reads true in ready() also sees each
    // filled slot.
    resolved.store(true, std::memory_order_release);
}

// Gate at the head of each replacement. It returns false only on a thread that is in the middle of
// resolve(); another caller either finds the table published or fills it before going on.
bool ready() {
    if (resolved.load(std::memory_order_acquire)) return true;
    if (resolving) return false;
    resolve();
    return true;
}

// Records a call made inside a watched span; the first one keeps its stack.
// Watching is off meanwhile so that backtrace() cannot recurse here.
void seen(const char *call) {
    if (!watching) return;
    watching = false;
    n_violations.fetch_add(1, std::memory_order_relaxed);
    // The exchange lets one caller through until reset(), so later violations add to the count but
    // leave the saved stack alone. The name can be kept as a pointer because callers pass string
    // literals.
    if (!have_first.exchange(true)) {
        first.call = call;
        first.n_frames = backtrace(first.frames, vprobe::max_frames);
    }
    watching = true;
}

// Returns true when the block now belongs to the quarantine, and false when the caller must still
// release it.
bool keep(void *p) {
    if (!quarantining.load(std::memory_order_acquire)) return false;
    size_t i = n_kept.fetch_add(1);
    // The counter keeps rising past the limit, so quarantine_end() has to clamp it. Blocks that
    // find no slot are released normally.
    if (i >= max_kept) return false;
    // The usable size can exceed the size requested, so the poison and the later check also cover
    // the slack at the end of the block.
    size_t n = malloc_usable_size(p);
    memset(p, vprobe::poison_byte, n);
    kept_size[i] = n;
    kept[i] = p;
    return true;
}

} // namespace

namespace vprobe {

void rt_enter() {
    watching = true;
}
void rt_leave() {
    watching = false;
}
uint64_t violations() {
    return n_violations.load();
}
const violation *first_violation() {
    return have_first.load() ? &first : nullptr;
}
void reset() {
    // `first` keeps its old contents; first_violation() hides them until the next violation
    // overwrites them.
    n_violations = 0;
    have_first = false;
}
void warm_up() {
    void *frames[4];
    (void)backtrace(frames, 4);
}

void quarantine_begin() {
    // Zeroed before the flag goes up, so the first block freed afterwards takes slot 0.
    n_kept = 0;
    quarantining.store(true, std::memory_order_release);
}

int quarantine_end(char *what, size_t what_size) {
    quarantining.store(false, std::memory_order_release);
    size_t n = n_kept.exchange(0);
    // With 20000 frees during the quarantine, the counter reads 20000 but only 16384 slots were
    // filled.
    if (n > max_kept) n = max_kept;
    int res = static_cast<int>(n);
    for (size_t i = 0; i < n; i++) {
        auto *b = static_cast<const unsigned char *>(kept[i]);
        // Once a damaged byte is found, res is negative and scanning stops for this block and the
        // later ones, so `what` describes the first. The outer loop still runs on to release the
        // rest.
        for (size_t off = 0; off < kept_size[i] && res >= 0; off++) {
            if (b[off] == poison_byte) continue;
            if (what != nullptr && what_size > 0)
                snprintf(what, what_size,
                         "a freed block of %zu bytes was written at offset %zu after it was freed",
                         kept_size[i], off);
            res = -EFAULT;
        }
        // Goes straight to the real function, so these releases are neither counted as violations
        // nor offered to keep().
        real.free(kept[i]);
    }
    return res;
}

} // namespace vprobe

extern "C" {

void *malloc(size_t size) noexcept {
    if (!ready()) return boot_alloc(size);
    seen("malloc");
    return real.malloc(size);
}

void *calloc(size_t n, size_t size) noexcept {
    // No clearing is needed: the arena is static, hence zeroed, and its bytes are not handed out
    // twice.
    if (!ready()) return boot_alloc(n * size);
    seen("calloc");
    return real.calloc(n, size);
}

void *realloc(void *p, size_t size) noexcept {
    if (!ready() || in_boot(p)) {
        // Moves an arena block to the heap once the table is ready. It calls the replacement
        // malloc(), so inside a watched span this counts as "malloc", not "realloc".
        void *q = ready() ? malloc(size) : boot_alloc(size);
        if (q != nullptr && p != nullptr) {
            // Arena blocks carry no recorded size, so the copy is bounded by the arena's end. It
            // may take bytes beyond the old block, but it does not read outside the arena.
            size_t avail =
                static_cast<size_t>(boot_arena + sizeof(boot_arena) - static_cast<const char *>(p));
            memcpy(q, p, size < avail ? size : avail);
        }
        return q;
    }
    seen("realloc");
    return real.realloc(p, size);
}

void free(void *p) noexcept {
    // Arena blocks are dropped here, before they can reach keep() or the real free().
    if (p == nullptr || in_boot(p) || !ready()) return;
    seen("free");
    // Runs after seen(), so a free inside a watched span is counted even when the block is
    // quarantined.
    if (keep(p)) return;
    real.free(p);
}

int posix_memalign(void **out, size_t align, size_t size) noexcept {
    // Reports failure, as the other aligned allocators do with null, because boot_alloc()
    // guarantees only 16-byte alignment.
    if (!ready()) return ENOMEM;
    seen("posix_memalign");
    return real.posix_memalign(out, align, size);
}

void *aligned_alloc(size_t align, size_t size) noexcept {
    if (!ready()) return nullptr;
    seen("aligned_alloc");
    return real.aligned_alloc(align, size);
}

void *memalign(size_t align, size_t size) noexcept {
    if (!ready()) return nullptr;
    seen("memalign");
    return real.memalign(align, size);
}

int pthread_mutex_lock(pthread_mutex_t *m) noexcept {
    if (!ready()) return 0; // only the looking-up thread runs this early
    seen("pthread_mutex_lock");
    return real.mutex_lock(m);
}

int pthread_mutex_trylock(pthread_mutex_t *m) noexcept {
    // 0 tells the caller it holds the lock, matching the early answer of pthread_mutex_lock().
    if (!ready()) return 0;
    seen("pthread_mutex_trylock");
    return real.mutex_trylock(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t *l) noexcept {
    if (!ready()) return 0;
    seen("pthread_rwlock_rdlock");
    return real.rwlock_rdlock(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t *l) noexcept {
    if (!ready()) return 0;
    seen("pthread_rwlock_wrlock");
    return real.rwlock_wrlock(l);
}

int pthread_spin_lock(pthread_spinlock_t *l) noexcept {
    if (!ready()) return 0;
    seen("pthread_spin_lock");
    return real.spin_lock(l);
}

// Not noexcept, unlike the mutex calls: this is a cancellation point, and glibc cancels a thread
// by unwinding its stack, which noexcept would turn into termination. The same holds for the
// waiting, sleeping and polling calls below.
int sem_wait(sem_t *s) {
    if (!ready()) return 0;
    seen("sem_wait");
    return real.sem_wait(s);
}

int sem_timedwait(sem_t *s, const struct timespec *t) {
    if (!ready()) return 0;
    seen("sem_timedwait");
    return real.sem_timedwait(s, t);
}

int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    if (!ready()) return 0;
    seen("pthread_cond_wait");
    return real.cond_wait(c, m);
}

int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t) {
    if (!ready()) return 0;
    seen("pthread_cond_timedwait");
    return real.cond_timedwait(c, m, t);
}

int pthread_join(pthread_t t, void **ret) {
    // An error rather than 0, since no thread has been joined and `ret` has not been filled.
    if (!ready()) return EAGAIN;
    seen("pthread_join");
    return real.join(t, ret);
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
    if (!ready()) return 0;
    seen("nanosleep");
    return real.nanosleep(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem) {
    if (!ready()) return 0;
    seen("clock_nanosleep");
    return real.clock_nanosleep(clock, flags, req, rem);
}

int usleep(useconds_t usec) {
    if (!ready()) return 0;
    seen("usleep");
    return real.usleep(usec);
}

unsigned sleep(unsigned sec) {
    // 0 means that no seconds were left unslept.
    if (!ready()) return 0;
    seen("sleep");
    return real.sleep(sec);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
    // 0 reads as a timeout with no descriptor ready, so the caller looks at no results; select()
    // and epoll_wait() use it the same way.
    if (!ready()) return 0;
    seen("poll");
    return real.poll(fds, n, timeout);
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask) {
    if (!ready()) return 0;
    seen("ppoll");
    return real.ppoll(fds, n, t, mask);
}

int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t) {
    if (!ready()) return 0;
    seen("select");
    return real.select(n, r, w, e, t);
}

int epoll_wait(int fd, struct epoll_event *ev, int n, int timeout) {
    if (!ready()) return 0;
    seen("epoll_wait");
    return real.epoll_wait(fd, ev, n, timeout);
}

} // extern "C"
