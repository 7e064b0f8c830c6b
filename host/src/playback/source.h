// The graph's playback source: a test tone or a sound file, produced in the
// raw format the sink negotiated. Internal to the host library.
//
// Threads: functions marked [main] run on the main thread; [data] ones on the
// real-time data thread. A source is used by one data thread at a time.
//
// Errors: the creators return null and set errno; they log nothing, the
// caller logs (with "%m" for the errno text):
//   EINVAL  the format is unusable (no sample size, rate 0, 0 or more than 64
//           channels), the tone frequency is negative, not finite or above
//           half the rate, or the file is not a sound file that can be read
//   ENOENT, EACCES, EISDIR, ...  the file cannot be opened (the open's errno)
//   ENOMEM  out of memory; EAGAIN  the feeder thread could not be started
//
// Channel mapping of files: each file channel has a position, taken from the
// file's own channel map when it has one, else from the usual layout for its
// count (1 MONO; 2 FL FR; 3 FL FR FC; 4 FL FR RL RR; 5 FL FR FC RL RR;
// 6 FL FR FC LFE RL RR; 8 FL FR FC LFE RL RR SL SR). Each sink position takes
// the file channel of the same position and is silent when the file lacks it,
// with two exceptions a listener expects: a MONO file feeds every front
// position (FL, FR and FC), so mono is heard in both ears, and a MONO sink
// position takes the mean of the file's FL and FR (or its FC) when the file
// has no MONO channel. When the sink has no known positions, or the file's
// channel count has no usual layout and no channel map, channels map by index.
#pragma once

#include <cstdint>

struct ox_playback_format {
    uint32_t format; // a kel_audio_format
    uint32_t rate;
    uint32_t channels;
    uint32_t position[64]; // kel_audio_channel of each channel
    bool has_position;
};

struct ox_playback_source;

// [main] A sine of `freq_hz` (0 gives 440 Hz), amplitude 0.25, in every channel.
ox_playback_source *ox_playback_source_new_tone(const ox_playback_format *fmt, double freq_hz);
// [main] Decodes `path` on a feeder thread of its own, resampled to fmt->rate.
ox_playback_source *ox_playback_source_new_file(const ox_playback_format *fmt, const char *path);
// [data] Writes `frames` frames of fmt into dst (frames * frame size bytes).
// Never allocates, locks or blocks. Returns the frames of real audio written
// first; the rest of dst is silence (a file that underran or ended).
uint32_t ox_playback_source_fill(ox_playback_source *src, void *dst, uint32_t frames);
// [any] A file reached its end and everything was played; always false for a tone.
bool ox_playback_source_finished(const ox_playback_source *src);
// [any] How many fill calls came up short before the end of the file.
uint64_t ox_playback_source_underruns(const ox_playback_source *src);
// [main] Stops and joins the feeder; null is accepted.
void ox_playback_source_free(ox_playback_source *src);

// Bytes per sample of `format`, 0 when the format has no size.
uint32_t ox_playback_sample_size(uint32_t format);
