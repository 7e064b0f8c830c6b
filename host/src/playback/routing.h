// Channel routing of a played file into a sink: which file channel feeds
// each sink channel, and the frames routed and stored in the sink's format.
// Pure functions of their arguments, on any thread.
//
// Each file channel has a position (the caller takes it from the file's own
// channel map, else from ox_playback_default_positions). Each sink position
// takes the file channel of the same position and is silent when the file
// lacks it, with two exceptions a listener expects: a MONO file feeds every
// front position (FL, FR and FC), so mono is heard in both ears, and a MONO
// sink position takes the mean of the file's FL and FR (or its FC) when the
// file has no MONO channel. When the sink has no known positions, or the
// file has none, channels map by index.
#pragma once

#include <cstdint>

#include "playback/convert.h"
#include "playback/source.h"

// Where a sink channel takes its sample from: file channel `a`, the mean of
// `a` and `b` when `b` is set, or silence when `a` is not set (-1).
struct ox_channel_route {
    int32_t a;
    int32_t b;
};

// The positions of the usual layout for `channels` (1 MONO; 2 FL FR; 3 FL FR
// FC; 4 FL FR RL RR; 5 FL FR FC RL RR; 6 FL FR FC LFE RL RR; 8 FL FR FC LFE
// RL RR SL SR) into `pos`; false, with `pos` untouched, for another count.
bool ox_playback_default_positions(uint32_t channels, uint32_t *pos);

// Whether `pos` is a position a route can follow (not UNKNOWN or NA).
bool ox_playback_known_position(uint32_t pos);

// The route of each of the sink's channels into `route` (sink->channels
// entries) from a file of `file_channels` channels (1 to
// ox_playback_max_channels) at positions `file_pos`, or by index when
// `file_pos` is null.
void ox_playback_build_routes(const ox_playback_format *sink, const uint32_t *file_pos,
                              uint32_t file_channels, ox_channel_route *route);

// Routes `frames` interleaved frames of `file_channels` samples at `in` into
// `channels` samples per frame at `out`, stored as `sample` says. Doubles
// carry every sample of a file exactly, so a file of the sink's own format
// arrives bit for bit; floats are what the resampler gives.
void ox_playback_route_frames(const ox_channel_route *route, uint32_t channels,
                              const ox_playback_sample_info *sample, const double *in,
                              uint32_t file_channels, uint32_t frames, uint8_t *out);
void ox_playback_route_frames(const ox_channel_route *route, uint32_t channels,
                              const ox_playback_sample_info *sample, const float *in,
                              uint32_t file_channels, uint32_t frames, uint8_t *out);
