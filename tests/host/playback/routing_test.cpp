/*
 * Checks how file channels are matched to sink channels and what the matched frames hold
 * afterwards. ox_playback_build_routes turns the positions of a sink and a file into one route per
 * sink channel, and ox_playback_route_frames then applies such routes to interleaved samples and
 * stores them in the sink's format. The tests take the two steps apart: tables of layouts check
 * the routes as plain index pairs, and hand-made routes check precision, clipping and silence.
 * Default layouts for a bare channel count are checked between the two.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "playback/convert.h"
#include "playback/routing.h"
#include "playback/source.h"

// Found by argument lookup, beside the record (which is in the global namespace).
static bool operator==(const ox_channel_route &x, const ox_channel_route &y) {
    return x.a == y.a && x.b == y.b;
}
// Lets a failed comparison print the two indexes, such as {0, -1}, instead of raw bytes.
static std::ostream &operator<<(std::ostream &os, const ox_channel_route &r) {
    return os << "{" << r.a << ", " << r.b << "}";
}

namespace {

constexpr uint32_t NA = 1, MONO = 2, FL = 3, FR = 4, FC = 5, LFE = 6, SL = 7, SR = 8, RL = 12,
                   RR = 13, AUX0 = 4096, UNKNOWN = 0;
// These numbers are looked up with ox_playback_sample_info_find further down, so they have to
// match the ones the playback code knows the formats by.
constexpr uint32_t FMT_U8 = 258, FMT_S32LE = 267, FMT_F32LE = 283, FMT_F64LE = 285;
// Neither index names a file channel, and the sink channel gets the format's zero level.
constexpr ox_channel_route silent = {-1, -1};

ox_channel_route from(int32_t a) {
    return {a, -1};
}
ox_channel_route mean(int32_t a, int32_t b) {
    return {a, b};
}

// The positions are filled in even when has_position is false. That lets a row show that the flag
// decides: the file in another order is then still taken by index and not by the positions
// present.
ox_playback_format sink_of(const std::vector<uint32_t> &positions, bool has_position = true) {
    ox_playback_format fmt{};
    fmt.format = FMT_F32LE;
    fmt.rate = 48000;
    fmt.channels = uint32_t(positions.size());
    fmt.has_position = has_position;
    for (size_t i = 0; i < positions.size(); i++)
        fmt.position[i] = positions[i];
    return fmt;
}

TEST(PlaybackRouting, RoutesEachSinkChannelFromTheFileChannelItTakes) {
    const std::vector<uint32_t> by_index = {};
    // Some rows turn on precedence. A mono sink takes the mean of left and right even when the
    // file has a centre, as mean(1, 2) shows, takes the centre when it lacks that pair, and stays
    // silent with a left channel alone. Going by index, sink channels past the file's last one are
    // silent.
    const struct {
        const char *what;
        ox_playback_format sink;
        std::vector<uint32_t> file; // the file's positions; empty: it has none
        uint32_t file_channels;
        std::vector<ox_channel_route> want;
    } cases[] = {
        {"same layout", sink_of({FL, FR}), {FL, FR}, 2, {from(0), from(1)}},
        {"swapped", sink_of({FR, FL}), {FL, FR, FC, LFE, RL, RR}, 6, {from(1), from(0)}},
        {"5.1 into 7.1",
         sink_of({FL, FR, FC, LFE, RL, RR, SL, SR}),
         {FL, FR, FC, LFE, RL, RR},
         6,
         {from(0), from(1), from(2), from(3), from(4), from(5), silent, silent}},
        {"aux and rears", sink_of({AUX0, RR, RL}), {FL, FR, RL, RR}, 4, {silent, from(3), from(2)}},
        {"mono feeds the fronts only",
         sink_of({FL, FR, FC, LFE, RL}),
         {MONO},
         1,
         {from(0), from(0), from(0), silent, silent}},
        {"mono into mono and a front", sink_of({MONO, FL}), {MONO}, 1, {from(0), from(0)}},
        {"stereo into mono", sink_of({MONO}), {FL, FR}, 2, {mean(0, 1)}},
        {"stereo with centre into mono", sink_of({MONO}), {FC, FL, FR}, 3, {mean(1, 2)}},
        {"centre alone into mono", sink_of({MONO}), {FC, LFE}, 2, {from(0)}},
        {"left alone into mono is silent", sink_of({MONO}), {FL, LFE}, 2, {silent}},
        {"the file's own map",
         sink_of({SL, SR, FL}),
         {FL, FR, SL, SR},
         4,
         {from(2), from(3), from(0)}},
        {"a file without positions goes by index",
         sink_of({FL, FR, FC}),
         by_index,
         2,
         {from(0), from(1), silent}},
        {"a sink without positions goes by index",
         sink_of({FL, FR, FC}, false),
         {FC, FL, FR},
         3,
         {from(0), from(1), from(2)}},
        {"a sink of unknown positions goes by index",
         sink_of({UNKNOWN, NA}),
         {FR, FL},
         2,
         {from(0), from(1)}},
        {"an unknown sink position among known ones is silent",
         sink_of({UNKNOWN, FL}),
         {UNKNOWN, FL},
         2,
         {silent, from(1)}},
        {"more sink channels than the file has, by index",
         sink_of({0, 0, 0}, false),
         by_index,
         1,
         {from(0), silent, silent}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Prefilled with a pair that no row expects, so a sink channel the call leaves unwritten
        // shows up as a mismatch.
        std::vector<ox_channel_route> got(c.sink.channels, {7, 7});
        ox_playback_build_routes(&c.sink, c.file.empty() ? nullptr : c.file.data(), c.file_channels,
                                 got.data());
        EXPECT_EQ(got, c.want);
    }
}

TEST(PlaybackRouting, DefaultLayoutsByChannelCount) {
    // The index is the channel count and an empty entry means there is no default: counts 0, 7 and
    // 9 have none.
    const std::vector<std::vector<uint32_t>> layouts = {
        {},
        {MONO},
        {FL, FR},
        {FL, FR, FC},
        {FL, FR, RL, RR},
        {FL, FR, FC, RL, RR},
        {FL, FR, FC, LFE, RL, RR},
        {},
        {FL, FR, FC, LFE, RL, RR, SL, SR},
        {},
    };
    for (uint32_t n = 0; n < layouts.size(); n++) {
        std::vector<uint32_t> pos(n, 99);
        EXPECT_EQ(ox_playback_default_positions(n, pos.data()), !layouts[n].empty()) << n;
        if (!layouts[n].empty()) {
            EXPECT_EQ(pos, layouts[n]) << n;
        }
    }
    // The largest count tried, far past the table, has to be refused rather than looked up.
    uint32_t none[64];
    EXPECT_FALSE(ox_playback_default_positions(64, none));
}

template <class T>
std::vector<T> as(const std::vector<uint8_t> &bytes) {
    // Copied, not cast, because a byte vector may not be read through a pointer to another type.
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// What the routes make of two frames of a stereo file in the sink's format:
// every value a double holds comes through, and a mean is exact.
TEST(PlaybackRouting, RoutedFramesKeepTheFullPrecisionOfTheSinkFormat) {
    // One step inside full scale at 32 bits, so a detour through float would round them to exactly
    // 1 and -1 and give other codes.
    const double big = 2147483647.0 / 2147483648.0, small = -2147483647.0 / 2147483648.0;
    const double fine = 0.1234567890123456789, over = 3.5;
    // Two stereo frames: the first is big and small, the second is fine and -3.5.
    const double in[] = {big, small, fine, -over};
    const ox_channel_route routes[] = {from(1), from(0), mean(0, 1), silent};

    auto route = [&](uint32_t format, const ox_channel_route *rt, uint32_t channels) {
        const ox_playback_sample_info *info = ox_playback_sample_info_find(format);
        // The fill byte is neither zero nor silence in these formats, so a silent channel passes
        // only if it is really written.
        std::vector<uint8_t> out(size_t(channels) * 2 * info->size, 0x5a);
        ox_playback_route_frames(rt, channels, info, in, 2, 2, out.data());
        return out;
    };
    // In the first frame big and small cancel to 0. In the second the mean is about -1.69, beyond
    // full scale, so it clips just as the plain -3.5 does.
    EXPECT_EQ(as<int32_t>(route(FMT_S32LE, routes, 4)),
              (std::vector<int32_t>{-2147483647, 2147483647, 0, 0,
                                    // beyond full scale: the most negative code
                                    std::numeric_limits<int32_t>::min(),
                                    int32_t(std::nearbyint(fine * 2147483648.0)),
                                    std::numeric_limits<int32_t>::min(), 0}));
    // Float sinks do not clip: -3.5 and the mean of about -1.69 pass through unchanged.
    EXPECT_EQ(as<double>(route(FMT_F64LE, routes, 4)),
              (std::vector<double>{small, big, 0.0, 0.0, -over, fine, (fine - over) / 2, 0.0}));
    EXPECT_EQ(as<float>(route(FMT_F32LE, routes, 4)),
              (std::vector<float>{float(small), float(big), 0.0f, 0.0f, -3.5f, float(fine),
                                  float((fine - over) / 2), 0.0f}));
    // Silence is the format's own: 0x80 for unsigned 8 bits.
    const ox_channel_route quiet[] = {silent};
    EXPECT_EQ(route(FMT_U8, quiet, 1), (std::vector<uint8_t>{0x80, 0x80}));

    // The same call with float samples from the file. The mean of 3.5 and -0.25 is 1.625, which a
    // float holds exactly, so plain equality will do.
    const float fin[] = {3.5f, -0.25f};
    const ox_playback_sample_info *f32 = ox_playback_sample_info_find(FMT_F32LE);
    float fout[2];
    const ox_channel_route both[] = {from(0), mean(0, 1)};
    ox_playback_route_frames(both, 2, f32, fin, 2, 1, reinterpret_cast<uint8_t *>(fout));
    EXPECT_EQ(fout[0], 3.5f);
    EXPECT_EQ(fout[1], 1.625f);
}

} // namespace
