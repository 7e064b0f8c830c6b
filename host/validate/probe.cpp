// See probe.h. The replacements must not allocate or lock themselves:
// counters are atomics, the per-thread switch is a plain thread_local, and
// the few allocations made while the real functions are looked up come from
// a static arena that is never given back. Built without sanitizers: a
// sanitizer's runtime starts up through these functions.
//
// Only calls that reach the interposed names are seen: libc's own calls
// between its functions do not, which is why stdio is watched at its entry
// points rather than at write(). pthread_create, mmap and munmap are left
// alone: a sanitizer's runtime must see those through its own.

// This file defines putchar and vprintf itself: the inline forms that libc's
// headers give optimised builds would be second definitions.
#ifndef __NO_INLINE__
#define __NO_INLINE__ 1
#endif

#include "probe.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Every replaced function: its name, and a slot for the next definition.
#define PROBE_FUNCTIONS(X)                                                                         \
    X(malloc, void *, (size_t))                                                                    \
    X(calloc, void *, (size_t, size_t))                                                            \
    X(realloc, void *, (void *, size_t))                                                           \
    X(free, void, (void *))                                                                        \
    X(posix_memalign, int, (void **, size_t, size_t))                                              \
    X(aligned_alloc, void *, (size_t, size_t))                                                     \
    X(memalign, void *, (size_t, size_t))                                                          \
    X(pthread_mutex_lock, int, (pthread_mutex_t *))                                                \
    X(pthread_mutex_trylock, int, (pthread_mutex_t *))                                             \
    X(pthread_mutex_timedlock, int, (pthread_mutex_t *, const struct timespec *))                  \
    X(pthread_rwlock_rdlock, int, (pthread_rwlock_t *))                                            \
    X(pthread_rwlock_wrlock, int, (pthread_rwlock_t *))                                            \
    X(pthread_spin_lock, int, (pthread_spinlock_t *))                                              \
    X(sem_wait, int, (sem_t *))                                                                    \
    X(sem_timedwait, int, (sem_t *, const struct timespec *))                                      \
    X(pthread_cond_wait, int, (pthread_cond_t *, pthread_mutex_t *))                               \
    X(pthread_cond_timedwait, int, (pthread_cond_t *, pthread_mutex_t *, const struct timespec *)) \
    X(pthread_cond_signal, int, (pthread_cond_t *))                                                \
    X(pthread_cond_broadcast, int, (pthread_cond_t *))                                             \
    X(pthread_join, int, (pthread_t, void **))                                                     \
    X(nanosleep, int, (const struct timespec *, struct timespec *))                                \
    X(clock_nanosleep, int, (clockid_t, int, const struct timespec *, struct timespec *))          \
    X(usleep, int, (useconds_t))                                                                   \
    X(sleep, unsigned, (unsigned))                                                                 \
    X(sched_yield, int, ())                                                                        \
    X(poll, int, (struct pollfd *, nfds_t, int))                                                   \
    X(ppoll, int, (struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))            \
    X(select, int, (int, fd_set *, fd_set *, fd_set *, struct timeval *))                          \
    X(epoll_wait, int, (int, struct epoll_event *, int, int))                                      \
    X(waitpid, pid_t, (pid_t, int *, int))                                                         \
    X(read, ssize_t, (int, void *, size_t))                                                        \
    X(write, ssize_t, (int, const void *, size_t))                                                 \
    X(readv, ssize_t, (int, const struct iovec *, int))                                            \
    X(writev, ssize_t, (int, const struct iovec *, int))                                           \
    X(pread, ssize_t, (int, void *, size_t, off_t))                                                \
    X(pwrite, ssize_t, (int, const void *, size_t, off_t))                                         \
    X(open, int, (const char *, int, mode_t))                                                      \
    X(openat, int, (int, const char *, int, mode_t))                                               \
    X(close, int, (int))                                                                           \
    X(fsync, int, (int))                                                                           \
    X(send, ssize_t, (int, const void *, size_t, int))                                             \
    X(recv, ssize_t, (int, void *, size_t, int))                                                   \
    X(sendto, ssize_t, (int, const void *, size_t, int, const struct sockaddr *, socklen_t))       \
    X(recvfrom, ssize_t, (int, void *, size_t, int, struct sockaddr *, socklen_t *))               \
    X(connect, int, (int, const struct sockaddr *, socklen_t))                                     \
    X(accept, int, (int, struct sockaddr *, socklen_t *))                                          \
    X(fopen, FILE *, (const char *, const char *))                                                 \
    X(fclose, int, (FILE *))                                                                       \
    X(fflush, int, (FILE *))                                                                       \
    X(fread, size_t, (void *, size_t, size_t, FILE *))                                             \
    X(fwrite, size_t, (const void *, size_t, size_t, FILE *))                                      \
    X(fputs, int, (const char *, FILE *))                                                          \
    X(puts, int, (const char *))                                                                   \
    X(fputc, int, (int, FILE *))                                                                   \
    X(putc, int, (int, FILE *))                                                                    \
    X(putchar, int, (int))                                                                         \
    X(fgets, char *, (char *, int, FILE *))                                                        \
    X(fgetc, int, (FILE *))                                                                        \
    X(vfprintf, int, (FILE *, const char *, va_list))                                              \
    X(vprintf, int, (const char *, va_list))                                                       \
    X(syscall, long, (long, ...))                                                                  \
    X(getenv, char *, (const char *))                                                              \
    X(secure_getenv, char *, (const char *))

// The one list above produces both these slots and the lookups in resolve(), so a new entry gets
// its pointer and its dlsym() call together. The replacement itself still has to be written below.
struct real_functions {
#define PROBE_SLOT(name, ret, args) ret(*name) args;
    PROBE_FUNCTIONS(PROBE_SLOT)
#undef PROBE_SLOT
};

// Filled by resolve(). The replacements use a slot after ready() has returned true, which
// guarantees the pointers are visible to the calling thread.
real_functions real;
std::atomic<bool> resolved{false};
// Per thread, so that the arena and the early answers go to the thread doing the lookups. Another
// thread arriving meanwhile does its own lookup instead.
thread_local bool resolving = false;
// Also lowered by seen() while it records, so calls made by the recording itself are not counted.
thread_local bool watching = false;

// Indexed by the value of vprobe::kind: alloc is 0, free 1, lock 2, write 3, syscall 4, block 5.
// get() fills `counts` by position, so the enum, the struct and this size have to change together.
std::atomic<uint64_t> n_kind[6];
// Taken with an exchange before `first` is filled, so of several threads caught at once just one
// writes the record.
std::atomic<bool> have_first{false};
std::atomic<bool> stacks{false}; // warm_up() was called: the first call keeps its stack
vprobe::violation first;

// Half-open range of code addresses whose calls are not counted. With both at 0 it is empty, since
// no address is below 0.
std::atomic<uintptr_t> exempt_lo{0}, exempt_hi{0};

// Signed, because free() takes one off without knowing whether the block's allocation was counted,
// so the value can fall below zero.
std::atomic<int64_t> n_live_blocks{0};

// Once this many blocks are held, later frees go to the real free() as usual.
constexpr size_t max_kept = 16384;
std::atomic<bool> quarantining{false};
// Counts slots asked for, not slots filled: it goes on rising past max_kept, and quarantine_end()
// cuts it back.
std::atomic<size_t> n_kept{0};
// keep() calls between their look at `quarantining` and the filling of their
// slot: quarantine_end() waits for them, so no slot it reads is half written.
std::atomic<int> n_keeping{0};
void *kept[max_kept]; // null: an empty slot
// The usable size, which can exceed what was asked for. Poisoning and checking both cover this
// length, so they have to agree on it.
size_t kept_size[max_kept];

// Non-null means armed. The pointer is kept, not the text, so the caller's string has to stay
// valid until the failure is used or cancelled.
std::atomic<const char *> fail_object{nullptr};
std::atomic<int> fail_errno{0};
std::atomic<bool> fail_used{false};
// Two stages: `watch_object` is set while waiting for a matching calloc, then `watched` holds the
// block until it is freed.
std::atomic<const char *> watch_object{nullptr};
std::atomic<void *> watched{nullptr};
// Plain variables, written by watch_calloc_from() while nothing is armed and read after a watched
// block has been matched.
void (*watch_freed)(void *) = nullptr;
void *watch_data = nullptr;

// Names of the variables the watched object read, written by whichever
// thread read them: a slot is claimed by its index, then filled, then marked.
std::atomic<const char *> env_object{nullptr};
// Can briefly exceed max_env_names when several threads claim at once, so readers clamp it.
std::atomic<int> n_env{0};
// Each entry holds 63 characters and the terminator; longer names are cut.
char env_names_kept[vprobe::max_env_names][64];
std::atomic<bool> env_filled[vprobe::max_env_names];

// The base is 16-byte aligned and boot_alloc() hands out multiples of 16, so each block in it is
// aligned to 16 as well.
alignas(16) char boot_arena[256 * 1024];
std::atomic<size_t> boot_used{0};

void *boot_alloc(size_t n) {
    // Rounds up to a multiple of 16: a request for 20 bytes becomes 35 with the low four bits
    // cleared, which is 32.
    n = (n + 15) & ~size_t{15};
    // The atomic add reserves the range in one step, so two threads cannot be given overlapping
    // blocks.
    size_t off = boot_used.fetch_add(n);
    if (off + n > sizeof(boot_arena)) abort();
    return boot_arena + off; // zero: the arena is never reused
}

// Tells arena blocks from heap blocks, because the real free() and realloc() know nothing of the
// arena. Null is not in it.
bool in_boot(const void *p) {
    auto *c = static_cast<const char *>(p);
    return c >= boot_arena && c < boot_arena + sizeof(boot_arena);
}

// Called on first use from any replacement; lookups that allocate get the
// arena meanwhile (`resolving`). Two threads may race here harmlessly: both
// store the same values.
void resolve() {
    // Has to be set before the first dlsym(): if that allocates, malloc() comes back through
    // ready(), which would otherwise start the lookups again without end.
    resolving = true;
// RTLD_NEXT searches the objects after this one, so the result is the next definition and not the
// replacement itself. A missing function aborts here, by name lookup, rather than later through a
// null pointer.
#define PROBE_LOOKUP(name, ret, args)                                                              \
    real.name = reinterpret_cast<ret(*) args>(dlsym(RTLD_NEXT, #name));                            \
    if (real.name == nullptr) abort();
    PROBE_FUNCTIONS(PROBE_LOOKUP)
#undef PROBE_LOOKUP
    resolving = false;
    // Comes after every slot is stored. The release pairs with the acquire in ready(), so a thread
    // that sees true also sees the pointers.
    resolved.store(true, std::memory_order_release);
}

// False while the lookups run on this thread: the caller then serves itself.
bool ready() {
    if (resolved.load(std::memory_order_acquire)) return true;
    // Tested before resolve() is called, which is what breaks the recursion from an allocation
    // inside dlsym().
    if (resolving) return false;
    resolve();
    return true;
}

// Decides by the return address, that is by the immediate caller. With a range of 0x1000 to
// 0x3000, a call returning to 0x2fff is exempt and one returning to 0x3000 is counted.
bool exempt(const void *caller) {
    auto a = reinterpret_cast<uintptr_t>(caller);
    return a >= exempt_lo.load(std::memory_order_relaxed) &&
           a < exempt_hi.load(std::memory_order_relaxed);
}

// Records a call made inside a watched span; the first one keeps its stack.
// Watching is off meanwhile so that backtrace() cannot recurse here.
void seen(vprobe::kind k, const char *call, const void *caller) {
    // The thread's own flag is tested first, so a call outside a watched span costs little more
    // than one thread-local read.
    if (!watching || exempt(caller)) return;
    watching = false;
    n_kind[static_cast<int>(k)].fetch_add(1, std::memory_order_relaxed);
    // The exchange lets one caller through until reset() lowers the flag; the others have already
    // been counted and leave `first` alone.
    if (!have_first.exchange(true)) {
        first.call = call;
        first.what = k;
        first.n_frames = stacks.load(std::memory_order_relaxed)
                             ? backtrace(first.frames, vprobe::max_frames)
                             : 0;
    }
    // Setting it back to true is right because the test at the top has returned for a thread that
    // was not watching.
    watching = true;
}

// A macro, so that the return address is taken in the replacement's own frame and names the code
// that called it. Taken inside seen(), it would point back into the replacement.
#define SEEN(k, call) seen(vprobe::kind::k, call, __builtin_return_address(0))

// Blocks are counted, not sized: a block a sanitizer's runtime handed out
// while it started up is not one its malloc_usable_size() may be asked about.
void *took(void *p) {
    // A failed allocation is passed through uncounted, as no free will follow for it.
    if (p != nullptr) n_live_blocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

// The caller has already turned null and arena blocks away, so each call stands for one heap
// block.
void gave(void *) {
    n_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

// Lock-free, as free() may be called on any thread, a real-time one too.
// Raising `n_keeping` before the look at `quarantining` (both seq_cst) pairs
// with quarantine_end() clearing the flag before it looks at the count: a call
// it does not wait for has seen the flag clear.
bool keep(void *p) {
    // A result of true means the quarantine now owns the block and the caller must not release it;
    // false leaves the block with the caller.
    n_keeping.fetch_add(1);
    bool kept_it = false;
    if (quarantining.load()) {
        // Claims a slot of its own for each caller. Index 16383 is the last that fits; a caller
        // given 16384 or more gets its block back untouched.
        size_t i = n_kept.fetch_add(1);
        if (i < max_kept) {
            size_t n = malloc_usable_size(p);
            memset(p, vprobe::poison_byte, n);
            kept_size[i] = n;
            kept[i] = p;
            kept_it = true;
        }
    }
    // Lowered after the slot is complete, or quarantine_end() could read a size or pointer that is
    // not there yet.
    n_keeping.fetch_sub(1);
    return kept_it;
}

// dladdr() maps the code address to the object it was loaded from. Any part of the path matches:
// "plug.so" fits "/tmp/plug.so" and also "/tmp/plug.so.1".
bool called_from(const void *caller, const char *object) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           strstr(info.dli_fname, object) != nullptr;
}

bool calloc_should_fail(const void *caller) {
    const char *object = fail_object.load();
    // Costs one load when nothing is armed; dladdr() runs just while a failure is pending.
    if (object == nullptr || !called_from(caller, object)) return false;
    // Two matching callers can both get this far. The exchange gives the armed pointer to one of
    // them, and the other finds null and allocates normally.
    if (fail_object.exchange(nullptr) == nullptr) return false;
    fail_used = true;
    return true;
}

void watch_if_armed(const void *caller, void *block) {
    const char *object = watch_object.load();
    // A calloc that failed does not use up the arming: the next matching one is still taken.
    if (object == nullptr || block == nullptr || !called_from(caller, object)) return;
    // As with the armed failure, the exchange picks one block if several matching calls race.
    if (watch_object.exchange(nullptr) != nullptr) watched = block;
}

void report_if_watched(void *block) {
    void *w = watched.load(std::memory_order_relaxed);
    // Most frees end at the first two tests. The exchange then clears the watch, so the callback
    // runs once even if the address is handed out and freed again.
    if (w == nullptr || w != block || watched.exchange(nullptr) != block) return;
    watch_freed(watch_data);
}

// Unlike called_from(), the whole path has to be equal, as the loader reports it.
bool called_from_path(const void *caller, const char *path) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           strcmp(info.dli_fname, path) == 0;
}

void note_env_read(const void *caller, const char *name) {
    const char *object = env_object.load();
    if (object == nullptr || name == nullptr || !called_from_path(caller, object)) return;
    int n = n_env.load();
    // Looks for the name among the finished slots, bounded by the array since the count may be
    // past its end. Comparing 63 characters matches what is stored, so two names alike in their
    // first 63 count as one.
    for (int i = 0; i < n && i < vprobe::max_env_names; i++)
        if (env_filled[i].load() && strncmp(env_names_kept[i], name, 63) == 0) return;
    int i = n_env.fetch_add(1);
    if (i >= vprobe::max_env_names) {
        // Pulls the count back to the limit, so further reads do not drive it ever higher.
        n_env.store(vprobe::max_env_names);
        return;
    }
    snprintf(env_names_kept[i], sizeof(env_names_kept[i]), "%s", name);
    // Marked last: both the search above and env_name() skip a slot until its text is complete.
    env_filled[i].store(true);
}

// getenv's own rule, for calls before the real one is known.
char *scan_environ(const char *name) {
    size_t len = strlen(name);
    // The character after the match has to be '='. For "HOME", the entry "HOME=/root" yields
    // "/root", while "HOMEDIR=/x" is passed over because a 'D' follows.
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
    return nullptr;
}

// `base` is what to look for; `lo` and `hi` are filled by find_range() and stay 0 if no object
// matches.
struct object_range {
    uintptr_t base, lo, hi;
};

// Callback for dl_iterate_phdr(): 0 moves on to the next object, 1 ends the walk once the right
// one has been measured.
int find_range(dl_phdr_info *info, size_t, void *data) {
    auto *r = static_cast<object_range *>(data);
    if (info->dlpi_addr != r->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        // Just the PT_LOAD segments are mapped as the object's own memory; the other headers
        // describe parts of them or carry settings.
        if (ph.p_type != PT_LOAD) continue;
        // Segment addresses are relative to the load address: loaded at 0x70000, a segment at
        // 0x1000 of size 0x500 spans 0x71000 to 0x71500.
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
        // Widens the range to the lowest start and the highest end, so it covers all segments and
        // any gaps between them.
        if (r->lo == 0 || lo < r->lo) r->lo = lo;
        if (hi > r->hi) r->hi = hi;
    }
    return 1;
}

} // namespace

namespace vprobe {

// A flag and not a depth: with nested spans, the first rt_leave() ends the watching.
void rt_enter() {
    watching = true;
}
void rt_leave() {
    watching = false;
}
counts get() {
    // Six separate loads, so calls recorded by other threads meanwhile may show in one count and
    // not in another.
    return {n_kind[0].load(), n_kind[1].load(), n_kind[2].load(),
            n_kind[3].load(), n_kind[4].load(), n_kind[5].load()};
}
uint64_t violations() {
    counts c = get();
    return c.allocs + c.frees + c.locks + c.writes + c.syscalls + c.blocks;
}
const violation *first_violation() {
    return have_first.load() ? &first : nullptr;
}
void reset() {
    // `first` is not wiped; lowering have_first hides it until the next recorded call fills it
    // anew.
    for (auto &n : n_kind)
        n = 0;
    have_first = false;
}
void warm_up() {
    void *frames[4];
    (void)backtrace(frames, 4);
    // Raised after the call above has returned, so seen() does not make the first backtrace()
    // itself.
    stacks = true;
}

void exempt_object_of(const void *address) {
    // Starts from an empty range, which is what remains when the address is null or belongs to no
    // loaded object.
    exempt_lo = 0;
    exempt_hi = 0;
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return;
    object_range r{reinterpret_cast<uintptr_t>(info.dli_fbase), 0, 0};
    dl_iterate_phdr(find_range, &r);
    exempt_hi = r.hi;
    exempt_lo = r.lo;
}

int64_t live_blocks() {
    return n_live_blocks.load();
}

void quarantine_begin() {
    // Reset before the flag goes up, so the first block kept lands in slot 0.
    n_kept = 0;
    quarantining.store(true);
}

int quarantine_end(char *what, size_t what_size) {
    quarantining.store(false);
    // Yields through the real function, so that this waiting is not itself recorded as a blocking
    // call.
    while (n_keeping.load() != 0)
        real.sched_yield();
    size_t n = n_kept.exchange(0);
    // After 20000 frees the count reads 20000, but 16384 blocks were kept and the other 3616 were
    // released when they were freed.
    if (n > max_kept) n = max_kept;
    int res = 0;
    for (size_t i = 0; i < n; i++) {
        if (kept[i] == nullptr) continue;
        // Counts blocks until a written one turns up; from then on `res` stays at -EFAULT.
        if (res >= 0) res++;
        auto *b = static_cast<const unsigned char *>(kept[i]);
        // The test of `res` ends the scan at the first changed byte. Blocks after a bad one are
        // not checked, but the loop still goes on to release them.
        for (size_t off = 0; off < kept_size[i] && res >= 0; off++) {
            if (b[off] == poison_byte) continue;
            if (what != nullptr && what_size > 0)
                snprintf(what, what_size,
                         "a freed block of %zu bytes was written at offset %zu after it was freed",
                         kept_size[i], off);
            res = -EFAULT;
        }
        // The real free(), because the replacement already counted this block as gone when it was
        // handed in; going through it again would take a second one off the live count.
        real.free(kept[i]);
        // Empties the slot for the next round.
        kept[i] = nullptr;
    }
    return res;
}

void watch_env_from(const char *object) {
    env_object = nullptr;
    // Stopping returns before anything is cleared, so the names gathered so far can still be read
    // through env_names() and env_name().
    if (object == nullptr) return;
    for (auto &f : env_filled)
        f = false;
    n_env = 0;
    // Armed last, once the old marks and the count are cleared.
    env_object = object;
}

int env_names() {
    // The raw count can be over the limit for a moment while note_env_read() turns a name away.
    int n = n_env.load();
    return n < max_env_names ? n : max_env_names;
}

const char *env_name(int i) {
    // Gives "?" for an index out of range, and for a slot that is claimed but not yet filled.
    return i >= 0 && i < env_names() && env_filled[i].load() ? env_names_kept[i] : "?";
}

void fail_calloc_from(const char *object, int err) {
    // The error number is stored before the object is armed, so a calloc that sees the arming also
    // finds the right errno.
    fail_errno = err;
    fail_used = false;
    fail_object = object;
}

bool calloc_failed() {
    return fail_used.load();
}

void watch_calloc_from(const char *object, void (*freed)(void *data), void *data) {
    // Disarms first, so the callback and its data are not changed under an armed watch, and arms
    // again as the last step. A block still watched from an earlier call is forgotten.
    watch_object = nullptr;
    watched = nullptr;
    watch_freed = freed;
    watch_data = data;
    if (freed != nullptr) watch_object = object;
}

} // namespace vprobe

extern "C" {

// --- allocation -----------------------------------------------------------------

void *malloc(size_t size) noexcept {
    // During the lookups the request comes from dlsym() on this very thread, and the arena serves
    // it without needing the real malloc.
    if (!ready()) return boot_alloc(size);
    SEEN(alloc, "malloc");
    return took(real.malloc(size));
}

void *calloc(size_t n, size_t size) noexcept {
    if (!ready()) return boot_alloc(n * size);
    // Taken once here, since the failure, the recording and the watch all judge by the same
    // caller.
    const void *caller = __builtin_return_address(0);
    // Comes before seen(), so a calloc made to fail is neither counted as a violation nor added to
    // the live blocks.
    if (calloc_should_fail(caller)) {
        errno = fail_errno.load();
        return nullptr;
    }
    seen(vprobe::kind::alloc, "calloc", caller);
    void *block = took(real.calloc(n, size));
    watch_if_armed(caller, block);
    return block;
}

void *realloc(void *p, size_t size) noexcept {
    // An arena block may be resized long after the lookups are done. The real realloc() cannot
    // take it, so its contents move to a new block and the old one is left behind.
    if (!ready() || in_boot(p)) {
        void *q = ready() ? malloc(size) : boot_alloc(size);
        if (q != nullptr && p != nullptr) {
            // The arena does not record block sizes, so the copy is bounded by its end: for a
            // block 100 bytes from the end and a new size of 400, 100 bytes are copied.
            size_t avail =
                static_cast<size_t>(boot_arena + sizeof(boot_arena) - static_cast<const char *>(p));
            memcpy(q, p, size < avail ? size : avail);
        }
        return q;
    }
    SEEN(alloc, "realloc");
    void *q = real.realloc(p, size);
    if (q == nullptr) return q;                                           // p is left as it was
    if (p == nullptr) return took(q);                                     // a new block
    if (size == 0) n_live_blocks.fetch_sub(1, std::memory_order_relaxed); // freed
    // Resized or moved, it is still one block, so the live count stays as it is.
    return q;
}

void free(void *p) noexcept {
    // Arena blocks are dropped without action, even long after start-up, because the real free()
    // never handed them out.
    if (p == nullptr || in_boot(p) || !ready()) return;
    SEEN(free, "free");
    // Counted as freed even if the quarantine holds on to it, so live_blocks() reads the same with
    // or without one.
    gave(p);
    // Has to run before keep(), which overwrites the block with poison: the callback still finds
    // the contents as they were.
    report_if_watched(p);
    if (keep(p)) return;
    real.free(p);
}

int posix_memalign(void **out, size_t align, size_t size) noexcept {
    // This function reports through its result and not through errno, hence the plain error
    // number.
    if (!ready()) return ENOMEM;
    SEEN(alloc, "posix_memalign");
    int res = real.posix_memalign(out, align, size);
    // `*out` is read on success alone; after a failure it need not hold a block.
    if (res == 0) took(*out);
    return res;
}

void *aligned_alloc(size_t align, size_t size) noexcept {
    // The arena guarantees 16 bytes of alignment and no more, so aligned requests fail while the
    // lookups run.
    if (!ready()) return nullptr;
    SEEN(alloc, "aligned_alloc");
    return took(real.aligned_alloc(align, size));
}

void *memalign(size_t align, size_t size) noexcept {
    if (!ready()) return nullptr;
    SEEN(alloc, "memalign");
    return took(real.memalign(align, size));
}

// --- the rest: counted, then forwarded --------------------------------------------

// Before the lookups are done only the looking-up thread runs, and it makes
// none of these calls but the locks, which it need not take.
#define FORWARD(k, name, early, ...)                                                               \
    if (!ready()) return early;                                                                    \
    SEEN(k, #name);                                                                                \
    return real.name(__VA_ARGS__)

int pthread_mutex_lock(pthread_mutex_t *m) noexcept {
    FORWARD(lock, pthread_mutex_lock, 0, m);
}
// Recorded before the attempt, so a trylock counts whether or not it gets the mutex.
int pthread_mutex_trylock(pthread_mutex_t *m) noexcept {
    FORWARD(lock, pthread_mutex_trylock, 0, m);
}
int pthread_mutex_timedlock(pthread_mutex_t *m, const struct timespec *t) noexcept {
    FORWARD(lock, pthread_mutex_timedlock, 0, m, t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t *l) noexcept {
    FORWARD(lock, pthread_rwlock_rdlock, 0, l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *l) noexcept {
    FORWARD(lock, pthread_rwlock_wrlock, 0, l);
}
int pthread_spin_lock(pthread_spinlock_t *l) noexcept {
    FORWARD(lock, pthread_spin_lock, 0, l);
}
int sem_wait(sem_t *s) {
    FORWARD(lock, sem_wait, 0, s);
}
int sem_timedwait(sem_t *s, const struct timespec *t) {
    FORWARD(lock, sem_timedwait, 0, s, t);
}
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    FORWARD(lock, pthread_cond_wait, 0, c, m);
}
int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t) {
    FORWARD(lock, pthread_cond_timedwait, 0, c, m, t);
}
// Signalling counts as a lock call too, although it does not wait.
int pthread_cond_signal(pthread_cond_t *c) noexcept {
    FORWARD(lock, pthread_cond_signal, 0, c);
}
int pthread_cond_broadcast(pthread_cond_t *c) noexcept {
    FORWARD(lock, pthread_cond_broadcast, 0, c);
}
// The early answer is an error number, as pthread_join() returns its error directly; 0 would claim
// that the thread had been joined.
int pthread_join(pthread_t t, void **ret) {
    FORWARD(block, pthread_join, EAGAIN, t, ret);
}
int nanosleep(const struct timespec *req, struct timespec *rem) {
    FORWARD(block, nanosleep, 0, req, rem);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem) {
    FORWARD(block, clock_nanosleep, 0, clock, flags, req, rem);
}
int usleep(useconds_t usec) {
    FORWARD(block, usleep, 0, usec);
}
unsigned sleep(unsigned sec) {
    FORWARD(block, sleep, 0, sec);
}
int sched_yield() noexcept {
    FORWARD(block, sched_yield, 0);
}
// Recorded whatever the timeout, so a poll with a timeout of 0 counts as well.
int poll(struct pollfd *fds, nfds_t n, int timeout) {
    FORWARD(block, poll, 0, fds, n, timeout);
}
int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *mask) {
    FORWARD(block, ppoll, 0, fds, n, t, mask);
}
int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t) {
    FORWARD(block, select, 0, n, r, w, e, t);
}
int epoll_wait(int fd, struct epoll_event *ev, int n, int timeout) {
    FORWARD(block, epoll_wait, 0, fd, ev, n, timeout);
}
pid_t waitpid(pid_t pid, int *status, int options) {
    FORWARD(block, waitpid, -1, pid, status, options);
}
ssize_t read(int fd, void *buf, size_t n) {
    FORWARD(block, read, -1, fd, buf, n);
}
// Has a kind of its own, shared with writev() and pwrite(), so output can be told apart from the
// other blocking calls.
ssize_t write(int fd, const void *buf, size_t n) {
    FORWARD(write, write, -1, fd, buf, n);
}
ssize_t readv(int fd, const struct iovec *iov, int n) {
    FORWARD(block, readv, -1, fd, iov, n);
}
ssize_t writev(int fd, const struct iovec *iov, int n) {
    FORWARD(write, writev, -1, fd, iov, n);
}
ssize_t pread(int fd, void *buf, size_t n, off_t off) {
    FORWARD(block, pread, -1, fd, buf, n, off);
}
ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
    FORWARD(write, pwrite, -1, fd, buf, n, off);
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
        // The early answer is the one a kernel gives for a call it does not have: -1 with ENOSYS.
        errno = ENOSYS;
        return -1;
    }
    SEEN(syscall, "syscall");
    return real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument is there just when a file may be created, and must not be read otherwise.
    // O_TMPFILE is made of several bits, among them O_DIRECTORY, so all of them have to be set: a
    // plain non-zero test would take an O_DIRECTORY open for one.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    FORWARD(block, open, -1, path, flags, mode);
}
int openat(int dir, const char *path, int flags, ...) {
    mode_t mode = 0;
    // The same rule as in open(); without a creating flag the real function is given a mode of 0.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    FORWARD(block, openat, -1, dir, path, flags, mode);
}
int close(int fd) {
    FORWARD(block, close, -1, fd);
}
int fsync(int fd) {
    FORWARD(block, fsync, -1, fd);
}
// Socket output counts under `block`, not under `write`.
ssize_t send(int fd, const void *buf, size_t n, int flags) {
    FORWARD(block, send, -1, fd, buf, n, flags);
}
ssize_t recv(int fd, void *buf, size_t n, int flags) {
    FORWARD(block, recv, -1, fd, buf, n, flags);
}
ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to,
               socklen_t len) {
    FORWARD(block, sendto, -1, fd, buf, n, flags, to, len);
}
ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *from, socklen_t *len) {
    FORWARD(block, recvfrom, -1, fd, buf, n, flags, from, len);
}
int connect(int fd, const struct sockaddr *to, socklen_t len) {
    FORWARD(block, connect, -1, fd, to, len);
}
int accept(int fd, struct sockaddr *from, socklen_t *len) {
    FORWARD(block, accept, -1, fd, from, len);
}

// --- the environment -------------------------------------------------------------------

char *getenv(const char *name) noexcept {
    if (!ready()) return scan_environ(name);
    // Reading the environment is noted by name but not counted as a violation. The return address
    // is taken here so that it names the code asking for the variable.
    note_env_read(__builtin_return_address(0), name);
    return real.getenv(name);
}
char *secure_getenv(const char *name) noexcept {
    if (!ready()) return scan_environ(name);
    note_env_read(__builtin_return_address(0), name);
    return real.secure_getenv(name);
}

// --- stdio ----------------------------------------------------------------------------

FILE *fopen(const char *path, const char *mode) {
    FORWARD(block, fopen, nullptr, path, mode);
}
int fclose(FILE *f) {
    FORWARD(block, fclose, EOF, f);
}
int fflush(FILE *f) {
    FORWARD(block, fflush, EOF, f);
}
size_t fread(void *p, size_t size, size_t n, FILE *f) {
    FORWARD(block, fread, 0, p, size, n, f);
}
// Counts on each call, even when the data would just go into the stream's buffer.
size_t fwrite(const void *p, size_t size, size_t n, FILE *f) {
    FORWARD(block, fwrite, 0, p, size, n, f);
}
int fputs(const char *s, FILE *f) {
    FORWARD(block, fputs, EOF, s, f);
}
int puts(const char *s) {
    FORWARD(block, puts, EOF, s);
}
int fputc(int c, FILE *f) {
    FORWARD(block, fputc, EOF, c, f);
}
int putc(int c, FILE *f) {
    FORWARD(block, putc, EOF, c, f);
}
int putchar(int c) {
    FORWARD(block, putchar, EOF, c);
}
char *fgets(char *s, int n, FILE *f) {
    FORWARD(block, fgets, nullptr, s, n, f);
}
int fgetc(FILE *f) {
    FORWARD(block, fgetc, EOF, f);
}
int vfprintf(FILE *f, const char *fmt, va_list ap) {
    FORWARD(block, vfprintf, -1, f, fmt, ap);
}
int vprintf(const char *fmt, va_list ap) {
    FORWARD(block, vprintf, -1, fmt, ap);
}

// The variadic ones, and the checked forms a fortified build calls, end in
// the plain va_list functions.
#define PRINTF_BODY(name, f, fmt)                                                                  \
    if (!ready()) return -1;                                                                       \
    SEEN(block, name);                                                                             \
    va_list ap;                                                                                    \
    va_start(ap, fmt);                                                                             \
    int res = real.vfprintf(f, fmt, ap);                                                           \
    va_end(ap);                                                                                    \
    return res

// A variadic call cannot be passed on as it is, so the arguments are gathered into a va_list for
// the real vfprintf(). The name given is what a recorded violation will show.
int fprintf(FILE *f, const char *fmt, ...) {
    PRINTF_BODY("fprintf", f, fmt);
}
int printf(const char *fmt, ...) {
    PRINTF_BODY("printf", stdout, fmt);
}
// The unnamed int is the fortify level. It is dropped, and the call is recorded under the plain
// name, so fortified and ordinary builds report alike.
int __fprintf_chk(FILE *f, int, const char *fmt, ...) {
    PRINTF_BODY("fprintf", f, fmt);
}
int __printf_chk(int, const char *fmt, ...) {
    PRINTF_BODY("printf", stdout, fmt);
}
int __vfprintf_chk(FILE *f, int, const char *fmt, va_list ap) {
    if (!ready()) return -1;
    SEEN(block, "vfprintf");
    return real.vfprintf(f, fmt, ap);
}
int __vprintf_chk(int, const char *fmt, va_list ap) {
    if (!ready()) return -1;
    SEEN(block, "vprintf");
    // Goes through vfprintf() with stdout, which is what vprintf() is defined to do.
    return real.vfprintf(stdout, fmt, ap);
}

} // extern "C"
