// Players summed into a sink: in the sink's own format, saturating at full
// scale for integers, the first player's samples copied bit for bit.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kel/param/audio/raw.h"
#include "playback/mix.h"

namespace {

template <class T>
std::vector<T> mixed(uint32_t format, std::vector<std::vector<T>> players, size_t n) {
    const ox_playback_sample_info *info = ox_playback_sample_info_find(format);
    std::vector<T> out(n);
    ox_playback_mix_silence(info, out.data(), uint32_t(n));
    bool first = true;
    for (const auto &p : players) {
        ox_playback_mix_add(info, out.data(), p.data(), uint32_t(p.size()), first);
        first = false;
    }
    return out;
}

} // namespace

TEST(Mix, IntegersSumAndSaturateAtFullScale) {
    EXPECT_EQ(mixed<int16_t>(KEL_AUDIO_FORMAT_S16,
                             {{1000, 30000, -30000, -5, 32767}, {-400, 5000, -5000, 5}}, 5),
              (std::vector<int16_t>{600, 32767, -32768, 0, 32767}));
    // unsigned: the offset is the zero level; silence where no player reached
    EXPECT_EQ(mixed<uint8_t>(KEL_AUDIO_FORMAT_U8, {{200, 10}, {200, 10, 130}}, 4),
              (std::vector<uint8_t>{255, 0, 130, 128}));
    EXPECT_EQ(mixed<int32_t>(KEL_AUDIO_FORMAT_S32,
                             {{INT32_MAX - 1, INT32_MIN + 1, 7}, {2, -2, -3}, {0, 0, 1}}, 3),
              (std::vector<int32_t>{INT32_MAX, INT32_MIN, 5}));
}

TEST(Mix, FloatsSumUnclippedAndOnePlayerIsCopiedBitForBit) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> one = {0.1f, -3.5f, nan, -0.0f};
    std::vector<float> copy = mixed<float>(KEL_AUDIO_FORMAT_F32, {one}, 4);
    EXPECT_EQ(memcmp(copy.data(), one.data(), sizeof(float) * 4), 0);
    EXPECT_EQ(mixed<float>(KEL_AUDIO_FORMAT_F32, {{0.75f, 0.1f}, {0.75f, 0.2f}}, 2),
              (std::vector<float>{1.5f, 0.1f + 0.2f}));
}
