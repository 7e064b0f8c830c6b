// The sink tap: what a sink received, taken off the data thread. Each cycle
// the data thread pushes the valid region of the sink's buffer into a
// lock-free ring; a reader thread takes it from there, keeps the per-channel
// peak and, when asked, records exactly those frames to a sound file in the
// sink's own sample format, rate and channels. Internal to the host library.
//
// Reader: one thread serves every tap of an ox_tap_reader (one per context),
// so linking and unlinking sinks never starts or joins threads. Each round it
// takes at most one chunk from each tap in turn, so a slow recording delays
// the other taps' peaks by one chunk's write at a time but never starves
// them. Once every ring is empty it sleeps on a futex until the data thread,
// after a cycle that pushed frames, wakes it (ox_tap_reader_notify: one wake
// a cycle at most, and none while the reader is awake), so its wake-ups
// follow the cycles and it idles while nothing arrives. Its list of taps is
// guarded by a mutex that only the main thread and the reader take.
//
// Threads: [main] functions run on the main thread, [data] on the real-time
// data thread, [any] on either, [reader] on the reader thread. One data
// thread pushes into a tap at a time, and no push runs during or after
// ox_tap_free (the sink is unlinked first), nor after ox_tap_reader_free.
//
// Ring: frames of the sink format, a power of two of them, at least 8 pushes
// of `max_cycle_frames` and at least half a second at the sink's rate, but
// never more than OX_TAP_RING_MAX_BYTES. At the largest format the host
// serves (768000 Hz, 64 channels of 8 bytes: 393 MB/s) the bound leaves
// about 85 ms, many cycles of the reader.
//
// Drops: a push that does not fit whole keeps its head, as much as fits; the
// tail is counted in `dropped` and never written. The recording then lacks
// those frames; it holds no silence in their place.
//
// Recording: through the recorder (recorder.h), written by the reader. The
// first write failure stops the recording (the file keeps what was written,
// with a valid header) and the reader calls the reader's `on_failure` at
// once, so that the main thread can end the sink's run
// (ox_tap_take_failure) instead of hearing of it only at the end.
//
// Errors: negative errno values (or null with errno set) with a reason in
// `why` (when not null), which the caller logs:
//   EINVAL  no reader, unusable format (no sample size, rate 0, 0 or more
//           than 64 channels, max_cycle_frames 0), or what the recorder
//           refuses (recorder.h)
//   ENOMEM  out of memory; EAGAIN  the reader thread could not be started
//   any errno of the recorder's (the path, a write failure)
#pragma once

#include <cstddef>
#include <cstdint>

#include "playback/recorder.h"
#include "playback/source.h"

struct ox_tap;
struct ox_tap_reader;

inline constexpr size_t OX_TAP_RING_MAX_BYTES = size_t(32) << 20;

struct ox_tap_stats {
    uint64_t frames;   // frames pushed by the data thread (valid region of every buffer)
    uint64_t analysed; // frames the reader has taken (peaked and, when recording, written)
    uint64_t dropped;  // frames that did not fit in the ring: never written
    uint32_t channels;
    // per channel, linear, |sample| relative to full scale (1.0 = 0 dBFS)
    double peak[ox_playback_max_channels];
    int error;                     // 0, or the negative errno of a write failure
    char why[OX_RECORDER_WHY_MAX]; // the writer's own reason when error != 0
};

// Called on the reader thread when a tap's recording has failed; it must
// not block (the context writes to its main loop's eventfd).
typedef void (*ox_tap_failure_fn)(void *data);

// [main] A reader for the taps of one context. Its thread starts with the
// first tap (so a context without sinks runs none) and stays until
// ox_tap_reader_free. `on_failure` (may be null) hears of a recording that
// failed. Null with errno ENOMEM on failure.
ox_tap_reader *ox_tap_reader_new(ox_tap_failure_fn on_failure = nullptr, void *data = nullptr);

// [data] Hands the reader a notice when frames were pushed since the last
// call, waking it if it sleeps: call once after each cycle. Never allocates,
// locks or blocks; one atomic operation, and its one system call (the futex
// wake) only when the reader sleeps. Null is accepted.
void ox_tap_reader_notify(ox_tap_reader *reader);

// [data] For cycles that come back to back: a notice as above, but only
// once some tap's ring holds a quarter of what it can, so that the reader
// is woken for a good part of a ring rather than for every few cycles (each
// wake costs a switch on a core the data thread may share). What was pushed
// before that waits for a later notice; end a run of cycles with
// ox_tap_reader_notify. Null is accepted.
void ox_tap_reader_notify_filled(ox_tap_reader *reader);

// [any] How often the reader's thread has been woken from its sleep.
uint64_t ox_tap_reader_wakeups(const ox_tap_reader *reader);

// [main] Stops and joins the reader's thread. Every tap of it should have
// been freed before; one that was not is let go, and its ox_tap_free then
// takes the rest itself. Null is accepted.
void ox_tap_reader_free(ox_tap_reader *reader);

// [main] A tap for one sink of format `fmt` receiving at most
// `max_cycle_frames` frames per push, recording to `record_path` unless it is
// null, served by `reader`. Runs the recorder's check first. Null with errno
// set and `why` filled on failure; a file it created is then removed again.
ox_tap *ox_tap_new(ox_tap_reader *reader, const ox_playback_format *fmt, uint32_t max_cycle_frames,
                   const char *record_path, char *why, size_t why_size);

// [data] Copies `frames` interleaved frames of the sink format into the ring.
// Never allocates, locks, blocks or makes a system call.
void ox_tap_push(ox_tap *tap, const void *data, uint32_t frames);

// [any] The ring's size in frames.
uint32_t ox_tap_capacity(const ox_tap *tap);

// [main] A snapshot of the counters and the peaks as far as the reader got.
void ox_tap_get_stats(const ox_tap *tap, ox_tap_stats *stats);

// [main] The recording's failure, once: its negative errno (the reason in
// `why`) the first time it is asked for after the reader met it, else 0.
// ox_tap_free then returns 0 for it (its stats still hold it).
int ox_tap_take_failure(ox_tap *tap, char *why, size_t why_size);

// [main] Takes the tap off its reader (waiting for a chunk the reader may be
// working on), takes and records the rest of what was pushed so far itself,
// closes the file (its header finalised), fills `final` (may be null) and
// frees. The reader never touches the tap afterwards. Null is accepted.
// Returns 0, or the negative errno of a recording failure not taken with
// ox_tap_take_failure (final->error and final->why hold any failure).
int ox_tap_free(ox_tap *tap, ox_tap_stats *final);
