// Sample conversion for the playback source and the sink tap: one constant
// row per sample format that has a size, with the routines that store and
// load one sample.
#pragma once

#include <cstdint>

// Stores `v` at `p` in one sample format: integer and G.711 formats clamped
// to [-1, 1] (NaN as 0) and rounded to the nearest step of full scale
// 2^(bits-1); floats as they are (F32 rounded to the nearest float), out of
// range and NaN included.
typedef void (*ox_playback_store_fn)(double v, uint8_t *p);
// Loads the sample at `p` relative to full scale: the inverse of store, so
// integer formats give code / 2^(bits-1) exactly (unsigned ones less their
// offset), floats their value unchanged (out of range or NaN as they are),
// G.711 its 16-bit linear value / 32768. The top byte of S24_32 is ignored.
typedef double (*ox_playback_load_fn)(const uint8_t *p);

struct ox_playback_sample_info {
    uint32_t format;
    uint32_t size; // bytes per sample
    ox_playback_store_fn store;
    ox_playback_load_fn load;
};

// The row of `format`, or null when the format has no size.
const ox_playback_sample_info *ox_playback_sample_info_find(uint32_t format);

// Converts `n` samples from `src` into `dst` (n * info->size bytes).
void ox_playback_convert(const ox_playback_sample_info *info, const float *src, uint32_t n,
                         void *dst);

// G.711 encoders of one 16-bit linear sample.
uint8_t ox_playback_linear_to_ulaw(int16_t pcm);
uint8_t ox_playback_linear_to_alaw(int16_t pcm);
// G.711 decoders: the 16-bit linear value of one code.
int16_t ox_playback_ulaw_to_linear(uint8_t code);
int16_t ox_playback_alaw_to_linear(uint8_t code);
