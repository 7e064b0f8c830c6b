// The sink tap: what a sink received, taken off the data thread. Each cycle
// the data thread pushes the valid region of the sink's buffer into a
// lock-free ring; a reader thread of the tap takes it from there, keeps the
// per-channel peak and, when asked, records exactly those frames to a sound
// file in the sink's own sample format, rate and channels. Internal to the
// host library.
//
// Threads: [main] functions run on the main thread, [data] on the real-time
// data thread, [any] on either. One data thread pushes into a tap at a time,
// and no push runs during or after ox_tap_free (the sink is unlinked first).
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
//   EINVAL  unusable format (no sample size, rate 0, 0 or more than 64
//           channels, max_cycle_frames 0), no extension or no container for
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

inline constexpr size_t OX_TAP_RING_MAX_BYTES = size_t(32) << 20;

struct ox_tap_stats {
    uint64_t frames;   // frames pushed by the data thread (valid region of every buffer)
    uint64_t analysed; // frames the reader has taken (peaked and, when recording, written)
    uint64_t dropped;  // frames that did not fit in the ring: never written
    uint32_t channels;
    double peak[64]; // per channel, linear, |sample| relative to full scale (1.0 = 0 dBFS)
    int error;       // 0, or the negative errno of a write failure
    char why[160];   // the writer's own reason when error != 0
};

// [main] Checks `path` for recording before anything runs: its extension
// names a container libsndfile writes and, when `fmt` is not null, that
// container holds fmt's samples, rate and channels exactly. Also refuses a
// path that is a directory or whose directory cannot take a new file.
// Returns 0, or -EINVAL (or the path's errno) with `why` filled. Creates no
// file.
int ox_tap_check_record(const char *path, const ox_playback_format *fmt, char *why,
                        size_t why_size);

// [main] A tap for one sink of format `fmt` receiving at most
// `max_cycle_frames` frames per push, recording to `record_path` unless it is
// null. Runs the check above first. Null with errno set and `why` filled on
// failure; a file it created is then removed again.
ox_tap *ox_tap_new(const ox_playback_format *fmt, uint32_t max_cycle_frames,
                   const char *record_path, char *why, size_t why_size);

// [data] Copies `frames` interleaved frames of the sink format into the ring.
// Never allocates, locks, blocks or makes a system call.
void ox_tap_push(ox_tap *tap, const void *data, uint32_t frames);

// [any] The ring's size in frames.
uint32_t ox_tap_capacity(const ox_tap *tap);

// [main] A snapshot of the counters and the peaks as far as the reader got.
void ox_tap_get_stats(const ox_tap *tap, ox_tap_stats *stats);

// [main] Lets the reader take everything pushed so far, closes the file (its
// header finalised), joins the reader, fills `final` (may be null) and frees.
// Null is accepted. Returns 0, or the negative errno of a write failure (also
// in final->error and final->why).
int ox_tap_free(ox_tap *tap, ox_tap_stats *final);
