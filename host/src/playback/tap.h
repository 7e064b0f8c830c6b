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
// them. It polls the rings every couple of milliseconds while it has taps
// and sleeps on its condition variable while it has none. Its list of taps
// is guarded by a mutex that only the main thread and the reader take.
//
// Threads: [main] functions run on the main thread, [data] on the real-time
// data thread, [any] on either, [reader] on the reader thread. One data
// thread pushes into a tap at a time, and no push runs during or after
// ox_tap_free (the sink is unlinked first).
//
// Ring: frames of the sink format, a power of two of them, at least 8 pushes
// of `max_cycle_frames` and at least half a second at the sink's rate, but
// never more than OX_TAP_RING_MAX_BYTES. At the largest format the host
// serves (768000 Hz, 64 channels of 8 bytes: 393 MB/s) the bound leaves
// about 85 ms, still many polls of the reader.
//
// Drops: a push that does not fit whole keeps its head, as much as fits; the
// tail is counted in `dropped` and never written. The recording then lacks
// those frames; it holds no silence in their place.
//
// Recording: the container comes from the path's extension, looked up in
// libsndfile's own table of major formats (plus the usual second names ogg,
// opus, aif, aifc, snd and mp3). Each sample format is kept in a subtype that
// holds its values exactly: S8 and U8 as 8-bit (the container's signedness,
// with the offset), 16-, 24- and 32-bit codes (signed or unsigned) as PCM of
// the same width, S24_32 as PCM_24 (its top byte ignored), F32 as FLOAT, F64
// as DOUBLE, mu-law and A-law as themselves. A container that can hold none
// of these is refused; nothing is ever converted with loss. Bytes go to the
// file as they are when the container stores plain samples in the sink's
// byte order; otherwise they are converted exactly. The sink's channel
// positions are stored where the container keeps a channel map; a .wav of
// more than two positioned channels is written as extensible WAV for that.
//
// Errors: negative errno values (or null with errno set) with a reason in
// `why` (when not null), which the caller logs:
//   EINVAL  no reader, unusable format (no sample size, rate 0, 0 or more
//           than 64 channels, max_cycle_frames 0), no extension or no container for
//           it, a container that cannot hold the format, or libsndfile's
//           refusal to create the file (its text in `why`)
//   EISDIR, ENOENT, EACCES, EROFS, ...  the path cannot be created
//   ENOMEM  out of memory; EAGAIN  the reader thread could not be started
//   any write errno (ENOSPC, EFBIG, EIO, ...)  a write failed while recording
#pragma once

#include <cstddef>
#include <cstdint>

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
    int error;     // 0, or the negative errno of a write failure
    char why[160]; // the writer's own reason when error != 0
};

// [main] Checks `path` for recording before anything runs: its extension
// names a container libsndfile writes and, when `fmt` is not null, that
// container holds fmt's samples, rate and channels exactly. Also refuses a
// path that is a directory or whose directory cannot take a new file.
// Returns 0, or -EINVAL (or the path's errno) with `why` filled. Creates no
// file.
int ox_tap_check_record(const char *path, const ox_playback_format *fmt, char *why,
                        size_t why_size);

// [main] A reader for the taps of one context. Its thread starts with the
// first tap (so a context without sinks runs none) and stays until
// ox_tap_reader_free. Null with errno ENOMEM on failure.
ox_tap_reader *ox_tap_reader_new();

// [main] Stops and joins the reader's thread. Every tap of it should have
// been freed before; one that was not is let go, and its ox_tap_free then
// takes the rest itself. Null is accepted.
void ox_tap_reader_free(ox_tap_reader *reader);

// [main] A tap for one sink of format `fmt` receiving at most
// `max_cycle_frames` frames per push, recording to `record_path` unless it is
// null, served by `reader`. Runs the check above first. Null with errno set
// and `why` filled on failure; a file it created is then removed again.
ox_tap *ox_tap_new(ox_tap_reader *reader, const ox_playback_format *fmt, uint32_t max_cycle_frames,
                   const char *record_path, char *why, size_t why_size);

// [data] Copies `frames` interleaved frames of the sink format into the ring.
// Never allocates, locks, blocks or makes a system call.
void ox_tap_push(ox_tap *tap, const void *data, uint32_t frames);

// [any] The ring's size in frames.
uint32_t ox_tap_capacity(const ox_tap *tap);

// [main] A snapshot of the counters and the peaks as far as the reader got.
void ox_tap_get_stats(const ox_tap *tap, ox_tap_stats *stats);

// [main] Takes the tap off its reader (waiting for a chunk the reader may be
// working on), takes and records the rest of what was pushed so far itself,
// closes the file (its header finalised), fills `final` (may be null) and
// frees. The reader never touches the tap afterwards. Null is accepted.
// Returns 0, or the negative errno of a write failure (also in final->error
// and final->why).
int ox_tap_free(ox_tap *tap, ox_tap_stats *final);
