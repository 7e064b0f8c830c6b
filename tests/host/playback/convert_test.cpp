/*
 * Checks the conversion of float samples to each output format against bytes worked out
 * beforehand. A table of single values pins scaling, rounding, clamping and byte order, a short
 * run pins the packing of neighbouring samples, and a sweep of format numbers pins which of them
 * have a size. The two G.711 encoders are judged by decoding their output with the decoders
 * written here, over the whole 16-bit range. The tests share only constant data, so they can run
 * in any order.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "playback/convert.h"
#include "playback/source.h"

namespace {

// One float and the bytes it must become, in memory order. The length of `bytes` is also the
// sample size expected of the format.
struct store_case {
    uint32_t format;
    float value;
    std::vector<uint8_t> bytes;
};

// NaN never compares equal to itself, so its results are checked as bytes, not as floats.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float lsb16 = 1.0f / 32768.0f;

// Integer rows are the value times half the format's range, offset by that half when unsigned. For
// 271, -0.25 * 2^23 is -2097152, or 0xe00000 in 24 bits, stored low byte first as 00 00 e0. For
// 258, 0.5 * 128 + 128 is 0xc0.
const store_case store_cases[] = {
    // S8 and U8: full scale 128, clamped at both ends, NaN as silence.
    {257, 0.0f, {0x00}},
    {257, 0.5f, {0x40}},
    {257, -0.5f, {0xc0}},
    {257, 1.0f, {0x7f}},
    {257, -1.0f, {0x80}},
    {257, 2.0f, {0x7f}},
    {257, -3.0f, {0x80}},
    {257, nan_value, {0x00}},
    {258, 0.0f, {0x80}},
    {258, 0.5f, {0xc0}},
    {258, -1.0f, {0x00}},
    {258, 1.0f, {0xff}},
    // 16 bits, rounding to the nearest step.
    {259, 0.5f, {0x00, 0x40}},
    {259, -0.5f, {0x00, 0xc0}},
    {259, 1.0f, {0xff, 0x7f}},
    {259, -1.0f, {0x00, 0x80}},
    {259, 1.4f * lsb16, {0x01, 0x00}},
    {259, 1.6f * lsb16, {0x02, 0x00}},
    {259, -1.6f * lsb16, {0xfe, 0xff}},
    {259, -1.4f * lsb16, {0xff, 0xff}},
    {260, 0.5f, {0x40, 0x00}},
    {260, -1.0f, {0x80, 0x00}},
    {260, 1.5f, {0x7f, 0xff}},
    {261, 0.0f, {0x00, 0x80}},
    {261, -1.0f, {0x00, 0x00}},
    {261, 1.0f, {0xff, 0xff}},
    // 24 bits in 3 bytes.
    {271, 0.5f, {0x00, 0x00, 0x40}},
    {271, -1.0f, {0x00, 0x00, 0x80}},
    {271, 1.0f, {0xff, 0xff, 0x7f}},
    {271, -0.25f, {0x00, 0x00, 0xe0}},
    {272, 0.5f, {0x40, 0x00, 0x00}},
    {272, -0.5f, {0xc0, 0x00, 0x00}},
    {273, 0.0f, {0x00, 0x00, 0x80}},
    {273, -1.0f, {0x00, 0x00, 0x00}},
    {273, 2.0f, {0xff, 0xff, 0xff}},
    // 24 bits in 4 bytes, sign-extended.
    {263, 0.5f, {0x00, 0x00, 0x40, 0x00}},
    {263, -0.5f, {0x00, 0x00, 0xc0, 0xff}},
    {263, 1.0f, {0xff, 0xff, 0x7f, 0x00}},
    {264, -0.5f, {0xff, 0xc0, 0x00, 0x00}},
    {264, 1.0f, {0x00, 0x7f, 0xff, 0xff}},
    // 32 bits.
    {267, 0.5f, {0x00, 0x00, 0x00, 0x40}},
    {267, -1.0f, {0x00, 0x00, 0x00, 0x80}},
    {267, 1.0f, {0xff, 0xff, 0xff, 0x7f}},
    {267, -0.5f, {0x00, 0x00, 0x00, 0xc0}},
    {268, 0.5f, {0x40, 0x00, 0x00, 0x00}},
    {268, -2.0f, {0x80, 0x00, 0x00, 0x00}},
    {269, 0.0f, {0x00, 0x00, 0x00, 0x80}},
    {269, 1.0f, {0xff, 0xff, 0xff, 0xff}},
    {270, -1.0f, {0x00, 0x00, 0x00, 0x00}},
    {270, 0.5f, {0xc0, 0x00, 0x00, 0x00}},
    // Floats as they are: beyond full scale and NaN too.
    {283, 0.5f, {0x00, 0x00, 0x00, 0x3f}},
    {283, -1.0f, {0x00, 0x00, 0x80, 0xbf}},
    {283, 2.0f, {0x00, 0x00, 0x00, 0x40}},
    {283, 3.5f, {0x00, 0x00, 0x60, 0x40}},
    {283, nan_value, {0x00, 0x00, 0xc0, 0x7f}},
    {284, 0.5f, {0x3f, 0x00, 0x00, 0x00}},
    {284, -4.0f, {0xc0, 0x80, 0x00, 0x00}},
    {285, 0.5f, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f}},
    {285, -2.0f, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0}},
    {285, -3.5f, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0xc0}},
    {286, 0.5f, {0x3f, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {286, -0.25f, {0xbf, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // G.711: silence, both full scales, clamped beyond them.
    {287, 0.0f, {0xff}},
    {287, 1.0f, {0x80}},
    {287, -1.0f, {0x00}},
    {287, 3.0f, {0x80}},
    {288, 0.0f, {0xd5}},
    {288, 1.0f, {0xaa}},
    {288, -1.0f, {0x2a}},
    {288, -3.0f, {0x2a}},
};

TEST(PlaybackConvert, StoresKnownValuesAsExactBytes) {
    for (const store_case &c : store_cases) {
        const ox_playback_sample_info *info = ox_playback_sample_info_find(c.format);
        ASSERT_NE(info, nullptr) << c.format;
        ASSERT_EQ(info->size, c.bytes.size()) << c.format;
        // No expected byte is 0x5a, so a byte the conversion leaves unwritten shows as a mismatch;
        // a zero fill would hide it in the many rows with zero bytes.
        std::vector<uint8_t> out(info->size, 0x5a);
        ox_playback_convert(info, &c.value, 1, out.data());
        EXPECT_EQ(out, c.bytes) << "format " << c.format << " value " << c.value;
    }
}

TEST(PlaybackConvert, ConvertsRunsOfSamplesBackToBack) {
    const float in[] = {0.5f, -0.5f, 1.0f, 0.0f};
    const ox_playback_sample_info *info = ox_playback_sample_info_find(272);
    ASSERT_NE(info, nullptr);
    uint8_t out[12];
    ox_playback_convert(info, in, 4, out);
    // Three bytes a sample, high byte first: the second sample starts at offset 3, and 1.0 is
    // clamped to 0x7fffff.
    const uint8_t want[12] = {0x40, 0, 0, 0xc0, 0, 0, 0x7f, 0xff, 0xff, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(want, want + 12));
}

TEST(PlaybackConvert, SampleSizeOfEveryFormatNumber) {
    // Formats with a size; every other number, including U16BE, U24BE, the
    // U24_32 pair, the 20- and 18-bit formats and the planar ones, has none.
    const std::pair<uint32_t, uint32_t> sized[] = {
        {257, 1}, {258, 1}, {287, 1}, {288, 1}, {259, 2}, {260, 2}, {261, 2},
        {271, 3}, {272, 3}, {273, 3}, {263, 4}, {264, 4}, {267, 4}, {268, 4},
        {269, 4}, {270, 4}, {283, 4}, {284, 4}, {285, 8}, {286, 8},
    };
    for (uint32_t format = 0; format < 1100; format++) {
        uint32_t want = 0;
        for (const auto &s : sized)
            if (s.first == format) want = s.second;
        EXPECT_EQ(ox_playback_sample_size(format), want) << format;
        // Both lookups must agree: a format has an info exactly when its size is not 0.
        EXPECT_EQ(ox_playback_sample_info_find(format) != nullptr, want != 0) << format;
    }
}

// Reference G.711 decoders, written from the code layout: sign, 3-bit
// segment, 4-bit step; mu-law inverted, A-law with even bits inverted.
int ulaw_decode(uint8_t u) {
    // The sign is read after the inversion, so a set bit means negative. Code 0x80 becomes 0x7f:
    // (15 << 3) + 132 is 252, shifted by 7 it is 32256, and less the bias of 132 it is 32124.
    u = uint8_t(~u);
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? 0x84 - t : t - 0x84;
}

int alaw_decode(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0f) << 4;
    int seg = (a & 0x70) >> 4;
    // Segments 0 and 1 share a step of 16, so neither is shifted; the added 8 puts the result
    // mid-step. Silence, 0xd5, thus decodes to 8 rather than 0.
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

TEST(PlaybackConvert, G711RoundTripsWithinHalfAStepAndStaysMonotonic) {
    struct law {
        const char *name;
        uint8_t (*encode)(int16_t);
        int (*decode)(uint8_t);
        int clip; // largest magnitude the law represents
    };
    const law laws[] = {
        {"ulaw", ox_playback_linear_to_ulaw, ulaw_decode, 32124},
        {"alaw", ox_playback_linear_to_alaw, alaw_decode, 32256},
    };
    for (const law &l : laws) {
        // Below anything either decoder returns, so the first comparison holds.
        int prev = -1 << 20;
        // An int counter, since an int16_t could never exceed 32767 to end the loop.
        for (int pcm = -32768; pcm <= 32767; pcm++) {
            int back = l.decode(l.encode(int16_t(pcm)));
            // The step doubles with each segment: 1/16 of the magnitude is a
            // safe bound for half a step, 16 covers the smallest segments.
            int bound = std::max(16, std::abs(pcm) / 16);
            // Past the clip the error is measured from the clip itself: for mu-law, 32767 is
            // compared with 32124.
            int target = std::clamp(pcm, -l.clip, l.clip);
            ASSERT_LE(std::abs(back - target), bound) << l.name << " " << pcm;
            // Equal neighbours are allowed, as many inputs share one code.
            ASSERT_GE(back, prev) << l.name << " " << pcm;
            prev = back;
        }
    }
}

} // namespace
