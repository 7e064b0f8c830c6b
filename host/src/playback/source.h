// The graph's playback source: a test tone or a sound file, produced in the
// raw format the sink negotiated. Internal to the host library.
//
// Threads: functions marked [main] run on the main thread; [data] ones on the
// real-time data thread. A source is used by one data thread at a time.
//
// Errors: the creators return null, set errno and, when `why` is not null,
// write a short reason into it (never the path: the caller prints "path: why").
// They log nothing themselves.
//   EINVAL  the format is unusable (no sample size, a rate outside 1 to
//           ox_playback_max_rate, 0 or more than 64 channels), the tone
//           frequency is negative, not finite or not below half the rate, or
//           the file is not a sound file that can be read (libsndfile's own
//           text), has more than 64 channels, or a rate the resampler cannot
//           bring to the sink's (more than 256 times apart)
//   ENOENT, EACCES, EISDIR, ...  the file cannot be opened (the system's text)
//   ENOMEM  out of memory; EAGAIN  the feeder thread could not be started
// A file that fails after it was opened (a read or resampler error midway)
// plays what came before, then finishes; ox_playback_source_failed tells.
//
// Precision: a file played at its own rate is read as doubles, which hold
// every sample of every format exactly, so a file in the sink's own format
// arrives bit for bit, floats beyond full scale included. A resampled file
// goes through the resampler's floats: float precision.
//
// Memory: a tone takes only its record (about 1.5 KiB). A file takes the
// record, a ring of at most 16 MiB of frames in the sink's format (about a
// second at the usual rates, never below 4096 frames), a read buffer of 1024
// file frames (512 KiB at 64 channels), a stage of up to 4096 sink frames
// (2 MiB at 64 channels of 8 bytes), when resampled an output buffer of 4096
// float frames (1 MiB) and the resampler's state (about 3.6 MiB), and
// libsndfile's decoder state: about 23 MiB at the worst (64 channels
// resampled), whatever the file or the rate.
//
// Channel mapping of files (playback/routing.h): each file channel has a
// position, taken from the file's own channel map when it has one, else from
// the usual layout for its count; each sink position takes the file channel of
// the same position, a MONO file feeds the fronts, and a MONO sink position
// takes the mean of FL and FR. When the sink has no known positions, or the
// file's channel count has no usual layout and no channel map, channels map by
// index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ombrix/graph-limits.h"

// The highest sink rate a source serves; it bounds the memory a source takes.
inline constexpr uint32_t ox_playback_max_rate = OX_GRAPH_RATE_MAX;
// The most channels a sink or a file may have.
inline constexpr uint32_t ox_playback_max_channels = 64;

struct ox_playback_format {
    uint32_t format; // a kel_audio_format
    uint32_t rate;
    uint32_t channels;
    uint32_t position[ox_playback_max_channels]; // kel_audio_channel of each channel
    bool has_position;
};

struct ox_playback_source;

// Writes the reason of a failure into `why` (formatted as by snprintf) when
// the caller asked for one (`why` not null, `why_size` above 0).
[[gnu::format(printf, 3, 4)]] void playback_set_why(char *why, size_t why_size, const char *fmt,
                                                    ...);

// [main] A sine of `freq_hz` (0 gives 440 Hz), amplitude 0.25, in every channel.
ox_playback_source *ox_playback_source_new_tone(const ox_playback_format *fmt, double freq_hz,
                                                char *why, size_t why_size);
// [main] A source of silence (the format's zero level) for the sink: what
// a daemon's sinks get when no tone or file was asked for.
ox_playback_source *ox_playback_source_new_silence(const ox_playback_format *fmt, char *why,
                                                   size_t why_size);
// [main] Decodes `path` on a feeder thread of its own, resampled to fmt->rate.
// Returns once the ring is full or holds the whole of a short file.
ox_playback_source *ox_playback_source_new_file(const ox_playback_format *fmt, const char *path,
                                                char *why, size_t why_size);
// [data] Writes `frames` frames of fmt into dst (frames * frame size bytes).
// Never allocates, locks or blocks. Returns the frames of real audio written
// first; the rest of dst is silence (a file that underran or ended). Over all
// calls a file of N frames gives exactly N frames, or round(N * sink rate /
// file rate) when resampled: ox_playback_source_length.
uint32_t ox_playback_source_fill(ox_playback_source *src, void *dst, uint32_t frames);
// [any] A file reached its end (or failed) and everything was played; always
// false for a tone.
bool ox_playback_source_finished(const ox_playback_source *src);
// [any] True once the file failed while playing; *why* (when not null) gets the reason.
bool ox_playback_source_failed(const ox_playback_source *src, char *why, size_t why_size);
// [any] Frames of the file at the sink's rate (its length after resampling, rounded), 0 for a
// tone or when unknown.
uint64_t ox_playback_source_length(const ox_playback_source *src);
// [any] Frames handed to fill so far (real audio, not silence).
uint64_t ox_playback_source_position(const ox_playback_source *src);
// [any] How many fill calls came up short before the end of the file.
uint64_t ox_playback_source_underruns(const ox_playback_source *src);
// [main] Stops and joins the feeder; null is accepted.
void ox_playback_source_free(ox_playback_source *src);

// Bytes per sample of `format`, 0 when the format has no size.
uint32_t ox_playback_sample_size(uint32_t format);
