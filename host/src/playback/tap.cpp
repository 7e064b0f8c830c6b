#include "playback/tap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "playback/convert.h"
#include "ring.h"

namespace {

constexpr uint32_t max_channels = ox_playback_max_channels;
constexpr uint32_t ring_min_pushes = 8;
// A ring this full marks its reader's notice due for back-to-back cycles
// (ox_tap_reader_notify_filled): the rest of the ring is its headroom.
constexpr uint32_t ring_fill_mark_divisor = 4;
// The reader's unit of work on one tap: bounds how long the peaks lag behind
// and how long one tap keeps the others waiting.
constexpr uint32_t chunk_frames = 1024;

// The reader's futex word: `asleep` while it sleeps (or is about to), and
// `handed` once something was handed to it since it last looked. Both sides
// change it only by read-modify-writes, which are totally ordered: either
// the reader sees `handed` before it sleeps, or the waker sees `asleep`.
constexpr uint32_t asleep = 1, handed = 2;

void futex_wait(std::atomic<uint32_t> *word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

} // namespace

struct ox_tap {
    const ox_playback_sample_info *sample;
    uint32_t channels;
    uint32_t frame_size;
    ox_tap_reader *wakes; // the reader the pushes are for, for its notice
    size_t fill_mark;     // frames held that make the notice of a full ring due

    // Frames of the sink format: the data thread produces, the reader
    // consumes; what it consumed is the count of frames analysed.
    ox::spsc_ring<uint8_t> ring;
    std::atomic<uint64_t> frames;  // written by the data thread only
    std::atomic<uint64_t> dropped; // written by the data thread only

    // Peaks: kept by the reader in `peak_local`, published after each chunk.
    double peak_local[max_channels];
    std::atomic<double> peak[max_channels];

    // Recording, written by the reader (the main thread opens and closes it
    // around that); null when not recording.
    ox_recorder *rec;
    bool failed; // the reader's own: the recording has stopped

    // The reader serving the tap and its place in the reader's list (guarded
    // by the reader's lock). Null once the reader has let go of it.
    ox_tap_reader *owner;
    ox_tap *prev, *next;

    // The first recording error (main thread and reader only).
    mutable std::mutex lock;
    int error;
    bool taken; // the main thread has taken it
    char why[sizeof(ox_tap_stats::why)];
};

struct ox_tap_reader {
    std::mutex lock;
    std::condition_variable done; // to the main thread: `busy` was let go
    ox_tap *first, *last;         // in the order the taps came
    ox_tap *busy;                 // the tap whose chunk the reader is taking, or null
    bool stop;
    std::thread thread; // [main] started with the first tap
    ox_tap_failure_fn on_failure;
    void *failure_data;

    // The futex word the reader sleeps on.
    std::atomic<uint32_t> state{0};
    std::atomic<bool> pushed{false}; // the data thread's own: frames since its last notice
    std::atomic<bool> filled{false}; // the data thread's own: a ring reached its fill mark
    std::atomic<uint64_t> wakeups{0};
};

namespace {

// [any] Hands the reader a notice; the one system call only when it sleeps.
// The waker that finds the reader asleep takes the mark with it: until the
// reader has run (late, on a loaded machine), later wakes make no call.
void wake(ox_tap_reader *rd) {
    if (rd->state.exchange(handed, std::memory_order_acq_rel) & asleep) futex_wake(&rd->state);
}

// [reader] Stops the recording at its first failure and tells the main thread.
void record_failed(ox_tap_reader *rd, ox_tap *tap, int err) {
    tap->failed = true;
    {
        std::lock_guard<std::mutex> lk(tap->lock);
        if (tap->error == 0) {
            tap->error = err;
            snprintf(tap->why, sizeof(tap->why), "%s", ox_recorder_why(tap->rec));
        }
    }
    if (rd != nullptr && rd->on_failure != nullptr) rd->on_failure(rd->failure_data);
}

// [reader] Takes up to one chunk from the ring; returns the frames taken. The
// main thread takes the rest this way once the tap is off its reader (`rd`
// is then null).
uint32_t take(ox_tap_reader *rd, ox_tap *tap) {
    const auto in = tap->ring.peek(chunk_frames);
    const uint32_t n = uint32_t(in.contiguous());
    if (n == 0) return 0;
    const uint8_t *p = in.item(0);

    // The peaks in locals: the samples are bytes, which may alias anything.
    const ox_playback_load_fn load = tap->sample->load;
    const uint32_t size = tap->sample->size, channels = tap->channels;
    double peak[max_channels];
    std::copy_n(tap->peak_local, channels, peak);
    const uint8_t *s = p;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t c = 0; c < channels; c++, s += size)
            peak[c] = std::max(peak[c], std::fabs(load(s)));
    for (uint32_t c = 0; c < channels; c++) {
        tap->peak_local[c] = peak[c];
        tap->peak[c].store(peak[c], std::memory_order_relaxed);
    }

    if (tap->rec != nullptr && !tap->failed) {
        int err = ox_recorder_write(tap->rec, p, n);
        if (err < 0) record_failed(rd, tap, err);
    }
    tap->ring.consume(n);
    return n;
}

// [reader] Rounds of one chunk from every tap, the lock let go while taking:
// the main thread may add or remove taps meanwhile, but removes none while it
// is `busy`, so the tap's `next` is still good afterwards. With nothing left
// it sleeps unless a notice came since it last looked.
void reader_main(ox_tap_reader *rd) {
    std::unique_lock<std::mutex> lk(rd->lock);
    while (!rd->stop) {
        bool took = false;
        for (ox_tap *t = rd->first; t != nullptr && !rd->stop; t = t->next) {
            rd->busy = t;
            lk.unlock();
            took |= take(rd, t) > 0;
            lk.lock();
            rd->busy = nullptr;
            rd->done.notify_all();
        }
        if (took || rd->stop) continue;
        lk.unlock();
        if ((rd->state.exchange(asleep, std::memory_order_acq_rel) & handed) == 0) {
            do
                futex_wait(&rd->state, asleep);
            while (rd->state.load(std::memory_order_acquire) == asleep);
            rd->wakeups.fetch_add(1, std::memory_order_relaxed);
        }
        // Awake: what was handed before this is seen in the next round.
        rd->state.exchange(0, std::memory_order_acq_rel);
        lk.lock();
    }
}

// [main] Starts the reader's thread unless it runs already.
int reader_start(ox_tap_reader *rd, char *why, size_t why_size) {
    if (rd->thread.joinable()) return 0;
    // The reader must not take the process's signals: they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = 0;
    try {
        rd->thread = std::thread(reader_main, rd);
        // named here, so that the name is there once the caller has the thread
        pthread_setname_np(rd->thread.native_handle(), "ox-tap");
    } catch (const std::system_error &) {
        err = -EAGAIN;
    } catch (const std::bad_alloc &) {
        err = -ENOMEM;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) playback_set_why(why, why_size, "the taps' reader thread could not be started");
    return err;
}

// [main] Appends the tap to its reader's round.
void reader_attach(ox_tap_reader *rd, ox_tap *tap) {
    {
        std::lock_guard<std::mutex> lk(rd->lock);
        tap->owner = rd;
        tap->prev = rd->last;
        tap->next = nullptr;
        (rd->last != nullptr ? rd->last->next : rd->first) = tap;
        rd->last = tap;
    }
    wake(rd);
}

// [main] Takes the tap out of its reader's round once the reader is not
// working on it; the reader never sees it again.
void reader_detach(ox_tap *tap) {
    ox_tap_reader *rd = tap->owner;
    if (rd == nullptr) return;
    std::unique_lock<std::mutex> lk(rd->lock);
    rd->done.wait(lk, [rd, tap] { return rd->busy != tap; });
    (tap->prev != nullptr ? tap->prev->next : rd->first) = tap->next;
    (tap->next != nullptr ? tap->next->prev : rd->last) = tap->prev;
    tap->owner = nullptr;
    tap->prev = tap->next = nullptr;
}

uint64_t ring_frames_for(uint32_t frame_size, uint32_t rate, uint32_t max_cycle_frames) {
    uint64_t want = std::max(uint64_t(max_cycle_frames) * ring_min_pushes, uint64_t(rate) / 2);
    uint64_t frames = std::bit_ceil(want);
    while (frames > 1 && frames * frame_size > OX_TAP_RING_MAX_BYTES)
        frames >>= 1;
    return frames;
}

void snapshot(const ox_tap *tap, ox_tap_stats *st) {
    *st = {};
    st->analysed = tap->ring.consumed();
    st->frames = tap->frames.load(std::memory_order_relaxed);
    st->dropped = tap->dropped.load(std::memory_order_relaxed);
    st->channels = tap->channels;
    for (uint32_t c = 0; c < tap->channels; c++)
        st->peak[c] = tap->peak[c].load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(tap->lock);
    st->error = tap->error;
    if (tap->error != 0) memcpy(st->why, tap->why, sizeof(st->why));
}

} // namespace

ox_tap_reader *ox_tap_reader_new(ox_tap_failure_fn on_failure, void *data) {
    ox_tap_reader *rd = new (std::nothrow) ox_tap_reader{};
    if (rd == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    rd->on_failure = on_failure;
    rd->failure_data = data;
    return rd;
}

void ox_tap_reader_notify(ox_tap_reader *reader) {
    if (reader == nullptr || !reader->pushed.load(std::memory_order_relaxed)) return;
    reader->pushed.store(false, std::memory_order_relaxed);
    reader->filled.store(false, std::memory_order_relaxed);
    wake(reader);
}

void ox_tap_reader_notify_filled(ox_tap_reader *reader) {
    if (reader == nullptr || !reader->filled.load(std::memory_order_relaxed)) return;
    ox_tap_reader_notify(reader);
}

uint64_t ox_tap_reader_wakeups(const ox_tap_reader *reader) {
    return reader->wakeups.load(std::memory_order_relaxed);
}

void ox_tap_reader_free(ox_tap_reader *reader) {
    if (reader == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(reader->lock);
        reader->stop = true;
    }
    wake(reader);
    if (reader->thread.joinable()) reader->thread.join();
    // Taps still here would otherwise point at freed memory: ox_tap_free
    // then takes their rest on its own.
    for (ox_tap *t = reader->first; t != nullptr; t = t->next)
        t->owner = nullptr;
    delete reader;
}

ox_tap *ox_tap_new(ox_tap_reader *reader, const ox_playback_format *fmt, uint32_t max_cycle_frames,
                   const char *record_path, char *why, size_t why_size) {
    if (reader == nullptr) {
        playback_set_why(why, why_size, "no reader for a tap");
        errno = EINVAL;
        return nullptr;
    }
    const ox_playback_sample_info *sample =
        fmt != nullptr ? ox_playback_sample_info_find(fmt->format) : nullptr;
    if (sample == nullptr || fmt->rate == 0 || fmt->channels == 0 || fmt->channels > max_channels ||
        max_cycle_frames == 0) {
        playback_set_why(why, why_size, "unusable sink format for a tap");
        errno = EINVAL;
        return nullptr;
    }
    if (record_path != nullptr) {
        int res = ox_recorder_check(record_path, fmt, why, why_size);
        if (res < 0) {
            errno = -res;
            return nullptr;
        }
    }

    ox_tap *tap = new (std::nothrow) ox_tap{};
    if (tap == nullptr) {
        playback_set_why(why, why_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    tap->sample = sample;
    tap->channels = fmt->channels;
    tap->frame_size = sample->size * fmt->channels;
    tap->wakes = reader;
    int err = tap->ring.init(ring_frames_for(tap->frame_size, fmt->rate, max_cycle_frames),
                             tap->frame_size);
    if (err < 0) {
        playback_set_why(why, why_size, "out of memory");
        err = -ENOMEM;
    }
    tap->fill_mark = std::max<size_t>(tap->ring.capacity() / ring_fill_mark_divisor, 1);
    if (err == 0 && record_path != nullptr) {
        tap->rec = ox_recorder_open(record_path, fmt, why, why_size);
        if (tap->rec == nullptr) err = -errno;
    }
    if (err == 0) err = reader_start(reader, why, why_size);
    if (err != 0) {
        ox_recorder_close(tap->rec, true, nullptr, 0);
        delete tap;
        errno = -err;
        return nullptr;
    }
    reader_attach(reader, tap);
    return tap;
}

void ox_tap_push(ox_tap *tap, const void *data, uint32_t frames) {
    if (frames == 0) return;
    // Only the reader frees space meanwhile, so all of `n` fits below.
    const uint32_t n = uint32_t(std::min(tap->ring.space(), size_t(frames)));
    // The counts before the frames, so that a snapshot never sees more
    // frames analysed than pushed.
    tap->frames.store(tap->frames.load(std::memory_order_relaxed) + frames,
                      std::memory_order_relaxed);
    if (n < frames)
        tap->dropped.store(tap->dropped.load(std::memory_order_relaxed) + (frames - n),
                           std::memory_order_relaxed);
    tap->ring.push(static_cast<const uint8_t *>(data), n);
    if (n == 0) return;
    tap->wakes->pushed.store(true, std::memory_order_relaxed);
    if (tap->ring.capacity() - tap->ring.space() >= tap->fill_mark)
        tap->wakes->filled.store(true, std::memory_order_relaxed);
}

uint32_t ox_tap_capacity(const ox_tap *tap) {
    return uint32_t(tap->ring.capacity());
}

void ox_tap_get_stats(const ox_tap *tap, ox_tap_stats *stats) {
    snapshot(tap, stats);
}

int ox_tap_take_failure(ox_tap *tap, char *why, size_t why_size) {
    std::lock_guard<std::mutex> lk(tap->lock);
    if (tap->error == 0 || tap->taken) return 0;
    tap->taken = true;
    playback_set_why(why, why_size, "%s", tap->why);
    return tap->error;
}

int ox_tap_free(ox_tap *tap, ox_tap_stats *final) {
    if (tap == nullptr) return 0;
    reader_detach(tap);
    // No push runs any more, so what is in the ring is the rest.
    while (take(nullptr, tap) > 0) {
    }
    char why[sizeof(tap->why)] = "";
    int err = ox_recorder_close(tap->rec, false, why, sizeof(why));
    tap->rec = nullptr;
    if (err < 0) {
        std::lock_guard<std::mutex> lk(tap->lock);
        if (tap->error == 0) {
            tap->error = err;
            memcpy(tap->why, why, sizeof(why));
        }
    }
    if (final != nullptr) snapshot(tap, final);
    err = tap->taken ? 0 : tap->error;
    delete tap;
    return err;
}
