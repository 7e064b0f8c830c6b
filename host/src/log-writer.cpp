// The logger thread: while a holder keeps it running, every line logged in
// the process goes into one fixed ring of slots and this thread writes the
// lines to stderr in the order their slots were taken. A thread that logs
// never waits: taking slots is one compare-and-swap, and when the ring is
// full the line is counted and the count is written in its place. A data
// thread wakes the logger at most once a cycle, at the cycle's end.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace ox {

namespace {

// A line takes as many consecutive slots as its text needs; the first one
// carries its header.
struct alignas(64) line_slot {
    std::atomic<uint64_t> ready{0}; // first slot: its position + 1 once the line is written
    uint64_t dropped = 0;           // first slot: lines dropped right before this one
    uint32_t length = 0;            // first slot: bytes of the line
    uint32_t count = 0;             // first slot: slots the line takes
    char text[232]{};
};
static_assert(sizeof(line_slot) == 256);
constexpr size_t slot_text = sizeof(line_slot::text);
constexpr uint64_t ring_slots = 2048; // a power of two: 512 KiB
constexpr uint64_t slot_mask = ring_slots - 1;

line_slot slots[ring_slots];
std::atomic<uint64_t> tail{0};      // the next position a line claims
std::atomic<uint64_t> head{0};      // the logger has taken every line before it
std::atomic<uint64_t> dropped{0};   // lines not kept since the last report
std::atomic<uint32_t> sleeping{0};  // the futex word: 1 while the logger waits
std::atomic<bool> running{false};   // lines go into the ring
std::atomic<bool> stopping{false};  // the logger writes what is left and ends
std::atomic<uint32_t> producers{0}; // threads inside log_writer_push
std::atomic<bool> stderr_gone{false};

// [main] The thread and its holders.
std::mutex lifecycle;
unsigned holders = 0;
bool started = false;
pthread_t logger;

// Whether it made the system call.
bool wake_logger() {
    if (sleeping.exchange(0, std::memory_order_seq_cst) == 0) return false;
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&sleeping), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
    return true;
}

void put(const char *line, size_t len) {
    const auto count = uint32_t((len + slot_text - 1) / slot_text);
    uint64_t t = tail.load(std::memory_order_relaxed);
    do {
        // a stale `t` only ever understates how full the ring is, and then
        // the exchange fails
        if (t + count > head.load(std::memory_order_acquire) + ring_slots) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    } while (!tail.compare_exchange_weak(t, t + count, std::memory_order_relaxed));
    line_slot &first = slots[t & slot_mask];
    first.dropped = dropped.load(std::memory_order_relaxed) != 0 ? dropped.exchange(0) : 0;
    first.length = uint32_t(len);
    first.count = count;
    for (uint32_t i = 0; i < count; i++) {
        size_t off = size_t(i) * slot_text;
        memcpy(slots[(t + i) & slot_mask].text, line + off, KEL_MIN(slot_text, len - off));
    }
    first.ready.store(t + 1, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst) == 0) return;
    // a data thread's line waits for the wake at its cycle's end
    if (get_thread_role() != thread_role::data) wake_logger();
}

// [logger] Copies the lines written from `pos` on into `out`, releases their
// slots and returns the bytes taken.
size_t take(uint64_t &pos, char *out, size_t cap) {
    size_t n = 0;
    for (;;) {
        const line_slot &first = slots[pos & slot_mask];
        if (first.ready.load(std::memory_order_seq_cst) != pos + 1) break;
        if (n + first.length + 128 > cap) break; // room for a line and a drop report
        if (first.dropped != 0) n += log_format_dropped(out + n, cap - n, first.dropped);
        for (uint32_t i = 0; i < first.count; i++) {
            size_t off = size_t(i) * slot_text;
            size_t piece = KEL_MIN(slot_text, size_t(first.length) - off);
            memcpy(out + n, slots[(pos + i) & slot_mask].text, piece);
            n += piece;
        }
        pos += first.count;
    }
    head.store(pos, std::memory_order_release);
    return n;
}

// [logger] Whether the ring holds something to write or report.
bool work_at(uint64_t pos) {
    if (slots[pos & slot_mask].ready.load(std::memory_order_seq_cst) == pos + 1) return true;
    // a report of drops waits for the lines logged before them
    return pos == tail.load(std::memory_order_seq_cst) &&
           dropped.load(std::memory_order_seq_cst) != 0;
}

void *logger_main(void *) {
    static char out[32768];
    uint64_t pos = head.load(std::memory_order_acquire);
    for (;;) {
        if (size_t n = take(pos, out, sizeof(out)); n > 0) {
            log_write_stderr(out, n);
            continue;
        }
        if (pos == tail.load(std::memory_order_acquire) &&
            dropped.load(std::memory_order_relaxed) != 0) {
            size_t n = log_format_dropped(out, sizeof(out), dropped.exchange(0));
            log_write_stderr(out, n);
            continue;
        }
        // once stopping, no line is being written: every claimed one is taken
        if (stopping.load(std::memory_order_acquire) && pos == tail.load(std::memory_order_acquire))
            break;
        sleeping.store(1, std::memory_order_seq_cst);
        if (work_at(pos) || stopping.load(std::memory_order_seq_cst)) {
            sleeping.store(0, std::memory_order_relaxed);
            continue;
        }
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&sleeping), FUTEX_WAIT_PRIVATE, 1, nullptr,
                nullptr, 0);
        sleeping.store(0, std::memory_order_relaxed);
        // Awake, the logger is not woken again: lines that follow the one
        // that woke it gather for a moment and go out together, so that a
        // burst of lines costs its threads one wake rather than one a line.
        if (!stopping.load(std::memory_order_acquire)) {
            timespec gather{0, 1000000};
            nanosleep(&gather, nullptr);
        }
    }
    return nullptr;
}

// [main, lifecycle held] Writes every line held and ends the thread.
void stop_locked() {
    if (!started) return;
    running.store(false, std::memory_order_seq_cst);
    while (producers.load(std::memory_order_seq_cst) != 0)
        sched_yield(); // a line is being put into its slots
    stopping.store(true, std::memory_order_seq_cst);
    wake_logger();
    pthread_join(logger, nullptr);
    started = false;
}

void stop_at_exit() {
    std::lock_guard<std::mutex> lock(lifecycle);
    stop_locked();
    holders = 0;
}

// In a forked child only the forking thread lives: the parent's lines and
// logger are not the child's, which logs straight to stderr until it holds
// a logger of its own.
void forget_in_child() {
    new (&lifecycle) std::mutex();
    holders = 0;
    started = false;
    running.store(false);
    stopping.store(false);
    producers.store(0);
    sleeping.store(0);
    dropped.store(0);
    head.store(tail.load());
}

} // namespace

void log_writer_hold() {
    std::lock_guard<std::mutex> lock(lifecycle);
    if (holders++ > 0) return;
    static bool registered = false;
    if (!registered) {
        registered = true;
        pthread_atfork(nullptr, nullptr, forget_in_child);
        atexit(stop_at_exit);
    }
    stopping.store(false);
    head.store(tail.load());
    // The logger must not take the process's signals (they belong to the
    // main loop), and a reader that went away is an EPIPE, not a SIGPIPE.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    started = pthread_create(&logger, nullptr, logger_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // without the thread every line is written by the thread that logs it
    if (started) running.store(true, std::memory_order_release);
}

void log_writer_release() {
    std::lock_guard<std::mutex> lock(lifecycle);
    if (holders == 0 || --holders > 0) return;
    stop_locked();
}

bool log_writer_push(const char *line, size_t len) {
    if (len == 0 || !running.load(std::memory_order_acquire)) return false;
    producers.fetch_add(1, std::memory_order_seq_cst);
    bool taken = running.load(std::memory_order_seq_cst);
    if (taken) put(line, len);
    producers.fetch_sub(1, std::memory_order_release);
    return taken;
}

// Two words of this file, read every cycle: a thread-local flag of the
// data thread's own would cost a TLS lookup through the shared library each
// time. A line of another thread is woken for by that thread, so a sleeping
// logger with lines unread owes its wake to a data thread's line; whichever
// data thread ends its cycle first makes it, and the rest find it awake.
bool log_writer_cycle_end() {
    if (sleeping.load(std::memory_order_seq_cst) == 0) return false;
    if (head.load(std::memory_order_acquire) == tail.load(std::memory_order_seq_cst)) return false;
    return wake_logger();
}

void log_write_stderr(const char *text, size_t len) {
    while (len > 0 && !stderr_gone.load(std::memory_order_relaxed)) {
        ssize_t w = write(STDERR_FILENO, text, len);
        if (w > 0) {
            text += w;
            len -= size_t(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd pfd{STDERR_FILENO, POLLOUT, 0}; // stderr was left non-blocking
            poll(&pfd, 1, -1);
        } else if (w < 0 && (errno == EPIPE || errno == EBADF)) {
            stderr_gone.store(true, std::memory_order_relaxed); // nobody reads it any more
        } else {
            return; // this text is lost (a full disk), later lines may pass
        }
    }
}

} // namespace ox
