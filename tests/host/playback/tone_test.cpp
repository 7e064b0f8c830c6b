/*
 * Tests the tone source by creating one for a given sample format, rate and channel count, pulling
 * frames from it with fill, and comparing the bytes with a sine computed from the frame number.
 * Phase, position and the finished, failed and underrun states live in the source, so the tests
 * read one stream in uneven pieces and another in a single call. Creation is tested at both ends:
 * formats and frequencies it must refuse with EINVAL and an exact reason, and extreme rates it
 * must still serve.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <vector>

#include "playback/source.h"

namespace {

ox_playback_format make_format(uint32_t format, uint32_t rate, uint32_t channels) {
    ox_playback_format fmt{};
    fmt.format = format;
    fmt.rate = rate;
    fmt.channels = channels;
    return fmt;
}

// Frees the source when the pointer goes out of scope, which also covers a test that a failed
// ASSERT leaves early.
struct tone_deleter {
    void operator()(ox_playback_source *s) const { ox_playback_source_free(s); }
};
using tone_ptr = std::unique_ptr<ox_playback_source, tone_deleter>;

// Fills `total` frames in uneven pieces, so that phase has to carry across calls.
std::vector<uint8_t> fill_in_pieces(ox_playback_source *src, uint32_t frame_size, uint32_t total) {
    // One round of pieces is 1847 frames, and the lengths repeat until the total is reached.
    static const uint32_t pieces[] = {1, 7, 480, 1024, 333, 2};
    std::vector<uint8_t> out(size_t(total) * frame_size);
    uint32_t done = 0;
    for (size_t i = 0; done < total; i++) {
        // The last piece is cut so that the sum ends exactly on the total. For 24000 frames,
        // twelve rounds give 22164 and the next four pieces 1512 more, so the 333 shrinks to 324.
        uint32_t n = std::min(pieces[i % std::size(pieces)], total - done);
        // A short fill is recorded as a failure, but the loop still advances by n, so it ends even
        // if the source delivers nothing.
        EXPECT_EQ(ox_playback_source_fill(src, out.data() + size_t(done) * frame_size, n), n);
        done += n;
    }
    return out;
}

TEST(PlaybackTone, IsTheSineOfItsFrequencyInEveryChannelAcrossCalls) {
    // A frequency of 0 asks for the default of 440 Hz, hence the separate expected value. 997.5 Hz
    // at 96000 needs a fractional frequency to be kept: rounding it to 997 or 998 would drift out
    // of tolerance.
    const struct {
        double freq;
        double expect_freq;
        uint32_t rate;
    } cases[] = {{1000, 1000, 48000}, {0, 440, 44100}, {997.5, 997.5, 96000}};
    for (const auto &c : cases) {
        ox_playback_format fmt = make_format(283, c.rate, 2);
        tone_ptr src(ox_playback_source_new_tone(&fmt, c.freq, nullptr, 0));
        ASSERT_TRUE(src) << c.freq;
        const uint32_t total = c.rate / 2;
        // A frame is 8 bytes here, two channels of 4-byte floats. The bytes are then copied into a
        // float vector of the same total size instead of being read through a cast pointer.
        std::vector<uint8_t> bytes = fill_in_pieces(src.get(), 8, total);
        std::vector<float> out(size_t(total) * 2);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        for (uint32_t n = 0; n < total; n++) {
            // The expected value comes from the frame number alone, so phase error that builds up
            // in the source is not repeated here. At 1000 Hz and 48000, frame 12 is a quarter
            // cycle in and must be 0.25. The double factors come first, so nothing is divided as
            // integers.
            double want = 0.25 * std::sin(2 * std::numbers::pi * c.expect_freq * n / c.rate);
            ASSERT_NEAR(out[2 * n], want, 1e-6) << c.freq << " frame " << n;
            ASSERT_EQ(out[2 * n + 1], out[2 * n]) << c.freq << " frame " << n;
        }
        EXPECT_FALSE(ox_playback_source_finished(src.get()));
        EXPECT_FALSE(ox_playback_source_failed(src.get(), nullptr, 0));
        EXPECT_EQ(ox_playback_source_underruns(src.get()), 0u);
        // Every frame of a tone is real audio; a tone has no length.
        EXPECT_EQ(ox_playback_source_position(src.get()), total);
        EXPECT_EQ(ox_playback_source_length(src.get()), 0u);
    }
}

TEST(PlaybackTone, PiecesAreByteIdenticalToOneLongFill) {
    // 64 channels of 3-byte big-endian samples: the widest frame with an odd sample size.
    ox_playback_format fmt = make_format(272, 48000, 64);
    // Two sources with equal settings are needed because filling moves a source forward: one is
    // read in pieces, the other in one call from its start.
    tone_ptr a(ox_playback_source_new_tone(&fmt, 1234.0, nullptr, 0));
    tone_ptr b(ox_playback_source_new_tone(&fmt, 1234.0, nullptr, 0));
    ASSERT_TRUE(a && b);
    const uint32_t frame = 64 * 3, total = 9000;
    std::vector<uint8_t> pieces = fill_in_pieces(a.get(), frame, total);
    std::vector<uint8_t> whole(size_t(total) * frame);
    ASSERT_EQ(ox_playback_source_fill(b.get(), whole.data(), total), total);
    EXPECT_EQ(pieces, whole);
    // Channel 0 is the reference: the three bytes of channel c start c * 3 bytes into the frame
    // and must match it exactly.
    for (uint32_t n = 0; n < total; n++)
        for (uint32_t c = 1; c < 64; c++)
            ASSERT_EQ(std::memcmp(&whole[n * frame], &whole[n * frame + c * 3], 3), 0);
    // Amplitude 0.25 of full scale 2^23.
    int32_t peak = 0;
    for (uint32_t n = 0; n < total; n++) {
        const uint8_t *p = &whole[n * frame];
        // The three bytes go into the top of a 32-bit word, so that the shift back by 8 carries
        // the sign down. Bytes ff ff fe become fffffe00 and then -2; without this, negative
        // samples would read as large positive ones.
        int32_t v = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8) >> 8;
        peak = std::max(peak, std::abs(v));
    }
    // The peak should be 2097152. Samples need not fall exactly on a crest, which is what the
    // tolerance of 200 allows for.
    EXPECT_NEAR(peak, 0.25 * 8388608, 200);
}

TEST(PlaybackTone, RefusesUnusableFormatsAndFrequenciesSayingWhy) {
    const struct {
        ox_playback_format fmt;
        double freq;
        const char *why;
    } cases[] = {
        {make_format(262, 48000, 2), 440,
         "sample format 262 is not served (it has no sample size)"},
        {make_format(0, 48000, 2), 440, "sample format 0 is not served (it has no sample size)"},
        {make_format(514, 48000, 2), 440,
         "sample format 514 is not served (it has no sample size)"},
        {make_format(259, 0, 2), 440, "rate 0 Hz is not served (1 to 768000)"},
        {make_format(259, 768001, 2), 440, "rate 768001 Hz is not served (1 to 768000)"},
        {make_format(259, 10000000, 2), 440, "rate 10000000 Hz is not served (1 to 768000)"},
        {make_format(259, 4294967295u, 2), 440, "rate 4294967295 Hz is not served (1 to 768000)"},
        {make_format(259, 48000, 0), 440, "0 channels are not served (1 to 64)"},
        {make_format(259, 48000, 65), 440, "65 channels are not served (1 to 64)"},
        {make_format(259, 48000, 2), -1, "tone -1 Hz is negative"},
        {make_format(259, 48000, 2), 24001,
         "tone 24001 Hz is not below half the sink's rate (24000 Hz)"},
        {make_format(259, 48000, 2), 30000,
         "tone 30000 Hz is not below half the sink's rate (24000 Hz)"},
        // Half the rate itself would be sampled at the sine's zeros.
        {make_format(259, 48000, 2), 24000,
         "tone 24000 Hz is not below half the sink's rate (24000 Hz)"},
        // 0 asks for 440 Hz, which a low rate cannot carry either.
        {make_format(259, 800, 2), 0, "tone 440 Hz is not below half the sink's rate (400 Hz)"},
        {make_format(259, 48000, 2), std::numeric_limits<double>::quiet_NaN(),
         "tone nan Hz is not a frequency"},
        {make_format(259, 48000, 2), std::numeric_limits<double>::infinity(),
         "tone inf Hz is not a frequency"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The filler text shows that the reason was really written, since a call that left the
        // buffer alone would fail the comparison.
        char why[128] = "unchanged";
        errno = 0;
        EXPECT_EQ(ox_playback_source_new_tone(&c.fmt, c.freq, why, sizeof(why)), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(why, c.why);
        // Without room for a reason it fails the same way.
        errno = 0;
        EXPECT_EQ(ox_playback_source_new_tone(&c.fmt, c.freq, nullptr, 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    char why[64] = "";
    EXPECT_EQ(ox_playback_source_new_tone(nullptr, 440, why, sizeof(why)), nullptr);
    EXPECT_STREQ(why, "no format");
    ox_playback_source_free(nullptr);
}

TEST(PlaybackTone, ServesTheEdgesOfTheRateRange) {
    const struct {
        uint32_t rate;
        double freq;
    } cases[] = {{1, 0.25}, {3, 1}, {ox_playback_max_rate, 1000}, {ox_playback_max_rate, 383999}};
    // Each frequency sits below half its rate, if only just: 0.25 against 0.5, 1 against 1.5, and
    // 383999 against 384000 at the top rate.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq << " Hz at " << c.rate);
        ox_playback_format fmt = make_format(283, c.rate, 64);
        char why[128] = "";
        tone_ptr src(ox_playback_source_new_tone(&fmt, c.freq, why, sizeof(why)));
        ASSERT_TRUE(src) << why;
        std::vector<float> out(64 * 256);
        EXPECT_EQ(ox_playback_source_fill(src.get(), out.data(), 256), 256u);
        EXPECT_EQ(ox_playback_source_position(src.get()), 256u);
    }
}

} // namespace
