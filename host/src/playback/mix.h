// What a sink gets from the players that feed it: their samples summed in
// the sink's own format. The first player's samples are copied as they are
// (bit for bit); each further one is added sample by sample through the
// format's load and store, so integer formats saturate at full scale and
// floats keep their value (F32 sums are rounded to the nearest float).
// [data]: nothing here allocates, locks or blocks.
#pragma once

#include <cstdint>

#include "playback/convert.h"

// Writes `n` samples of the format's silence (its zero level) into `dst`.
void ox_playback_mix_silence(const ox_playback_sample_info *info, void *dst, uint32_t n);
// Adds `n` samples of `src` into `dst`; `first`: `dst` holds silence and
// takes `src` unchanged.
void ox_playback_mix_add(const ox_playback_sample_info *info, void *dst, const void *src,
                         uint32_t n, bool first);
