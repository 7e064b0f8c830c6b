// The recorder: what a sink received, written to a sound file with
// libsndfile in the sink's own sample format, rate and channels. The sink
// tap (tap.h) drives it: the main thread opens and closes it, the tap's
// reader thread writes. Internal to the host library.
//
// Container: from the path's extension, looked up in libsndfile's own table
// of major formats (plus the usual second names ogg, opus, aif, aifc, snd and
// mp3).
//
// Lossless containers: each sample format is kept in a subtype that holds its
// values exactly: S8 and U8 as 8-bit (the container's signedness, with the
// offset), 16-, 24- and 32-bit codes (signed or unsigned) as PCM of the same
// width, S24_32 as PCM_24 (its top byte ignored), F32 as FLOAT, F64 as
// DOUBLE, mu-law and A-law as themselves. A lossless container that can hold
// none of these is refused. Bytes go to the file as they are when the
// container stores plain samples in the sink's byte order; otherwise they are
// converted exactly. The sink's channel positions are stored where the
// container keeps a channel map; a .wav of more than two positioned channels
// is written as extensible WAV for that.
//
// Lossy containers (.ogg/.oga Vorbis, .opus Opus, .mp3 MPEG layer III): every
// sample format is converted to float for the encoder, so the file is not
// bit-exact. Each encoder takes only some rates and channel counts (see
// ox_recorder_check); a sink outside them is refused. Players take the
// channels of a Vorbis or Opus file of 3 to 8 in the Vorbis order (for six:
// FL FC FR RL RR LFE): a sink whose positions are that layout is written in
// it, any other in its own order.
//
// Header: where the container keeps its length in a header that can be
// rewritten in place (WAV, W64, RF64, AIFF, CAF, AU, ...), the header is
// brought up to date at least every OX_RECORDER_HEADER_MS of audio written,
// so that a process killed outright leaves a file that reads up to (nearly)
// what was written. FLAC, Ogg and MPEG keep their lengths in stream headers
// written at the end; a killed file of theirs reads up to its last whole
// block, page or frame.
//
// Errors: negative errno values (or null with errno set) with a reason in
// `why` (when not null), which the caller logs:
//   EINVAL  no extension or no container for it, an unusable format, a
//           container that cannot hold the format, rate or channels, or
//           libsndfile's refusal to create the file (its text in `why`)
//   EISDIR, ENOENT, EACCES, EROFS, ...  the path cannot be created
//   ENOMEM  out of memory
//   any write errno (ENOSPC, EFBIG, EIO, ...)  a write failed
#pragma once

#include <cstddef>
#include <cstdint>

#include "playback/source.h"

struct ox_recorder;

// How much audio, at most, a recording's header lags behind what was written.
inline constexpr uint32_t OX_RECORDER_HEADER_MS = 50;

// The longest reason a recorder gives.
inline constexpr size_t OX_RECORDER_WHY_MAX = 160;

// [main] Checks `path` for recording before anything runs: its extension
// names a container libsndfile writes and, when `fmt` is not null, that
// container takes fmt's samples, rate and channels. Also refuses a path that
// is a directory or whose directory cannot take a new file. Returns 0, or
// -EINVAL (or the path's negative errno) with `why` filled. Creates no file.
int ox_recorder_check(const char *path, const ox_playback_format *fmt, char *why, size_t why_size);

// [main] Runs the check, then creates (or replaces) the file at `path` and
// opens it for frames of `fmt`. Null with errno set and `why` filled on
// failure; a file it created is then removed again.
ox_recorder *ox_recorder_open(const char *path, const ox_playback_format *fmt, char *why,
                              size_t why_size);

// [reader] Writes `frames` interleaved frames of the sink format. Returns 0,
// or the negative errno of the first write that failed; after a failure it
// writes nothing more and returns that error again.
int ox_recorder_write(ox_recorder *rec, const void *data, uint32_t frames);

// [reader] The reason of the failure ox_recorder_write returned ("PATH:
// text"); empty while none.
const char *ox_recorder_why(const ox_recorder *rec);

// [main] Finalises the header, closes the file and frees; with `discard`, a
// file the recorder created is removed as well. Null is accepted. Returns 0,
// or the negative errno of the first failure of the whole recording, its
// reason in `why`.
int ox_recorder_close(ox_recorder *rec, bool discard, char *why, size_t why_size);
