// Sample conversion for the playback source: one constant row per sample
// format that has a size, with the routine that stores one sample.
#pragma once

#include <cstdint>

// Stores `v` at `p` in one sample format: clamped to [-1, 1] (NaN as 0),
// integer formats rounded to the nearest step of full scale 2^(bits-1).
typedef void (*ox_playback_store_fn)(double v, uint8_t *p);

struct ox_playback_sample_info {
    uint32_t format;
    uint32_t size; // bytes per sample
    ox_playback_store_fn store;
};

// The row of `format`, or null when the format has no size.
const ox_playback_sample_info *ox_playback_sample_info_find(uint32_t format);

// Converts `n` samples from `src` into `dst` (n * info->size bytes).
void ox_playback_convert(const ox_playback_sample_info *info, const float *src, uint32_t n,
                         void *dst);

// G.711 encoders of one 16-bit linear sample.
uint8_t ox_playback_linear_to_ulaw(int16_t pcm);
uint8_t ox_playback_linear_to_alaw(int16_t pcm);
