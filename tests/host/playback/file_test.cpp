#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numbers>
#include <sndfile.h>
#include <string>
#include <thread>
#include <vector>

#include "playback/source.h"

namespace {

constexpr uint32_t FMT_U8 = 258, FMT_S16LE = 259, FMT_F32LE = 283;
constexpr uint32_t MONO = 2, FL = 3, FR = 4, FC = 5, LFE = 6, SL = 7, SR = 8, RL = 12, RR = 13,
                   AUX0 = 4096;

struct source_deleter {
    void operator()(ox_playback_source *s) const { ox_playback_source_free(s); }
};
using source_ptr = std::unique_ptr<ox_playback_source, source_deleter>;

using sample_fn = std::function<float(uint32_t frame, uint32_t channel)>;

ox_playback_format make_format(uint32_t format, uint32_t rate, std::vector<uint32_t> positions,
                               bool has_position = true) {
    ox_playback_format fmt{};
    fmt.format = format;
    fmt.rate = rate;
    fmt.channels = uint32_t(positions.size());
    fmt.has_position = has_position;
    for (size_t i = 0; i < positions.size(); i++)
        fmt.position[i] = positions[i];
    return fmt;
}

ox_playback_format unpositioned(uint32_t format, uint32_t rate, uint32_t channels) {
    return make_format(format, rate, std::vector<uint32_t>(channels, 0), false);
}

// Sound files written by the tests themselves, in a directory of their own.
class PlaybackFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "playback-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string &name, int sf_format, uint32_t rate, uint32_t channels,
                      uint32_t frames, const sample_fn &sample,
                      const std::vector<int> &channel_map = {}) {
        std::string path = dir + "/" + name;
        SF_INFO info{};
        info.samplerate = int(rate);
        info.channels = int(channels);
        info.format = sf_format;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
        if (sf == nullptr) return path;
        if (!channel_map.empty()) {
            EXPECT_EQ(sf_command(sf, SFC_SET_CHANNEL_MAP_INFO, (void *)channel_map.data(),
                                 int(channel_map.size() * sizeof(int))),
                      SF_TRUE);
        }
        // Integer files get integer samples at full scale 2^31: writing floats
        // would scale them by 2^(bits-1) - 1 and lose the exact values.
        const bool is_float = (sf_format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
        std::vector<float> fbuf(size_t(frames) * channels);
        std::vector<int> ibuf(fbuf.size());
        for (size_t i = 0; i < fbuf.size(); i++) {
            fbuf[i] = sample(uint32_t(i / channels), uint32_t(i % channels));
            ibuf[i] = int(std::lrint(double(fbuf[i]) * 2147483648.0));
        }
        sf_count_t written = is_float ? sf_writef_float(sf, fbuf.data(), frames)
                                      : sf_writef_int(sf, ibuf.data(), frames);
        EXPECT_EQ(written, sf_count_t(frames));
        sf_close(sf);
        return path;
    }

    std::string dir;
};

// Pulls the whole source as the data thread would, keeping only the frames of
// real audio; waits a little whenever the feeder is behind.
std::vector<uint8_t> drain(ox_playback_source *src, uint32_t frame_size, uint32_t chunk = 1024) {
    std::vector<uint8_t> real, buf(size_t(chunk) * frame_size);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ox_playback_source_finished(src)) {
        uint32_t n = ox_playback_source_fill(src, buf.data(), chunk);
        real.insert(real.end(), buf.begin(), buf.begin() + size_t(n) * frame_size);
        if (n < chunk && !ox_playback_source_finished(src))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "source never finished";
            break;
        }
    }
    return real;
}

std::vector<float> as_floats(const std::vector<uint8_t> &bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// A pattern that 16-bit files hold exactly (multiples of 1/256), different
// in every channel and frame.
float pattern(uint32_t n, uint32_t c) {
    return float(int((n * 7 + c * 53) % 201) - 100) / 256.0f;
}

TEST_F(PlaybackFile, PlaysEverySampleWhenTheRatesAgree) {
    const struct {
        const char *name;
        int sf_format;
        uint32_t rate;
        std::vector<uint32_t> positions;
    } cases[] = {
        {"mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, {MONO}},
        {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, {FL, FR}},
        {"six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, {FL, FR, FC, LFE, RL, RR}},
        {"mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, {MONO}},
        {"stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, {FL, FR}},
        {"six.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, {FL, FR, FC, LFE, RL, RR}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t ch = uint32_t(c.positions.size()), frames = c.rate * 2 / 5 + 17;
        std::string path = write(c.name, c.sf_format, c.rate, ch, frames, pattern);
        ox_playback_format fmt = make_format(FMT_F32LE, c.rate, c.positions);
        source_ptr src(ox_playback_source_new_file(&fmt, path.c_str()));
        ASSERT_TRUE(src) << strerror(errno);
        std::vector<float> out = as_floats(drain(src.get(), ch * 4, 1000));
        ASSERT_EQ(out.size(), size_t(frames) * ch);
        for (uint32_t n = 0; n < frames; n++)
            for (uint32_t k = 0; k < ch; k++)
                ASSERT_EQ(out[n * ch + k], pattern(n, k)) << "frame " << n << " channel " << k;

        // After the end: silence and no real frames, and that is no underrun.
        std::vector<float> after(256 * ch, 1.0f);
        EXPECT_EQ(ox_playback_source_fill(src.get(), after.data(), 256), 0u);
        EXPECT_EQ(after, std::vector<float>(256 * ch, 0.0f));
        EXPECT_TRUE(ox_playback_source_finished(src.get()));
        EXPECT_EQ(ox_playback_source_underruns(src.get()), 0u);
    }
}

TEST_F(PlaybackFile, StreamsALongFileThroughTheFeederWithoutLosingFrames) {
    // Much longer than the ring: the feeder has to keep refilling it.
    const uint32_t rate = 48000, frames = rate * 4 + 123;
    auto value = [](uint32_t n, uint32_t) { return float(int(n % 509) - 254) / 256.0f; };
    std::string path = write("long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, frames, value);
    ox_playback_format fmt = make_format(FMT_S16LE, rate, {MONO});
    source_ptr src(ox_playback_source_new_file(&fmt, path.c_str()));
    ASSERT_TRUE(src) << strerror(errno);
    EXPECT_FALSE(ox_playback_source_finished(src.get()));

    std::vector<uint8_t> out = drain(src.get(), 2, 4096);
    ASSERT_EQ(out.size(), size_t(frames) * 2);
    for (uint32_t n = 0; n < frames; n++) {
        int16_t v = int16_t(out[2 * n] | out[2 * n + 1] << 8);
        ASSERT_EQ(v, int16_t(std::lrint(value(n, 0) * 32768))) << "frame " << n;
    }
}

TEST_F(PlaybackFile, AnUnderrunGivesSilenceAndIsCounted) {
    const uint32_t rate = 48000, frames = rate * 3;
    std::string path = write("under.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, frames,
                             [](uint32_t, uint32_t) { return 0.5f; });
    // U8: silence is 0x80, not zero bytes.
    ox_playback_format fmt = make_format(FMT_U8, rate, {MONO});
    source_ptr src(ox_playback_source_new_file(&fmt, path.c_str()));
    ASSERT_TRUE(src) << strerror(errno);

    // Ask for more than the ring holds at once: the real frames come first.
    std::vector<uint8_t> buf(frames);
    uint32_t n = ox_playback_source_fill(src.get(), buf.data(), frames);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, frames);
    for (uint32_t i = 0; i < frames; i++)
        ASSERT_EQ(buf[i], i < n ? 0xc0 : 0x80) << "frame " << i;
    EXPECT_EQ(ox_playback_source_underruns(src.get()), 1u);

    // Nothing was lost: the rest arrives once the feeder catches up.
    std::vector<uint8_t> rest = drain(src.get(), 1);
    EXPECT_EQ(n + rest.size(), frames);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0xc0; }));
}

// Frequency from the positive-going zero crossings, interpolated.
double measure_frequency(const std::vector<float> &x, uint32_t channels, uint32_t rate,
                         size_t skip) {
    double first = -1, last = -1;
    int count = 0;
    for (size_t n = skip + 1; n + skip < x.size() / channels; n++) {
        float a = x[(n - 1) * channels], b = x[n * channels];
        if (a < 0 && b >= 0) {
            double t = double(n - 1) + a / (a - b);
            if (first < 0)
                first = t;
            else
                count++;
            last = t;
        }
    }
    return count > 0 ? count * rate / (last - first) : 0;
}

TEST_F(PlaybackFile, ResamplesToTheSinkRate) {
    const struct {
        const char *name;
        int sf_format;
        uint32_t file_rate, sink_rate, channels;
    } cases[] = {
        {"up.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 48000, 1},
        {"down.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 44100, 2},
        {"up6.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 48000, 6},
    };
    const double freq = 1000.0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t frames = c.file_rate * 3 / 2; // longer than the ring
        std::string path =
            write(c.name, c.sf_format, c.file_rate, c.channels, frames, [&](uint32_t n, uint32_t) {
                return float(0.5 * std::sin(2 * std::numbers::pi * freq * n / c.file_rate));
            });
        ox_playback_format fmt = unpositioned(FMT_F32LE, c.sink_rate, c.channels);
        source_ptr src(ox_playback_source_new_file(&fmt, path.c_str()));
        ASSERT_TRUE(src) << strerror(errno);
        std::vector<float> out = as_floats(drain(src.get(), c.channels * 4));

        const double expect_frames = double(frames) * c.sink_rate / c.file_rate;
        EXPECT_NEAR(double(out.size() / c.channels), expect_frames, 4);
        EXPECT_NEAR(measure_frequency(out, c.channels, c.sink_rate, 1000), freq, 0.5);
        // Away from the edges the sine keeps its amplitude and phase.
        const size_t total = out.size() / c.channels;
        for (size_t n = 1000; n + 1000 < total; n++) {
            double want = 0.5 * std::sin(2 * std::numbers::pi * freq * double(n) / c.sink_rate);
            ASSERT_NEAR(out[n * c.channels], want, 0.01) << "frame " << n;
            ASSERT_EQ(out[n * c.channels + c.channels - 1], out[n * c.channels]);
        }
    }
}

TEST_F(PlaybackFile, ShortAndEmptyFilesEndCleanly) {
    // Resampled lengths follow the ratio even when the file is shorter than
    // the resampler's own delay; an empty file is finished from the start.
    const struct {
        uint32_t frames, file_rate, sink_rate;
    } cases[] = {
        {0, 48000, 48000},  {0, 44100, 48000},    {1, 44100, 48000},
        {10, 44100, 48000}, {1000, 48000, 44100}, {333, 22050, 96000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.frames << " frames " << c.file_rate << " -> " << c.sink_rate);
        std::string path = write("short.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.file_rate, 1,
                                 c.frames, [](uint32_t, uint32_t) { return 0.5f; });
        ox_playback_format fmt = make_format(FMT_F32LE, c.sink_rate, {FL, FR});
        source_ptr src(ox_playback_source_new_file(&fmt, path.c_str()));
        ASSERT_TRUE(src) << strerror(errno);
        std::vector<uint8_t> out = drain(src.get(), 8);
        const double want = double(c.frames) * c.sink_rate / c.file_rate;
        EXPECT_NEAR(double(out.size() / 8), want, 2);
        EXPECT_TRUE(ox_playback_source_finished(src.get()));
        EXPECT_EQ(ox_playback_source_underruns(src.get()), 0u);
    }
}

// Every file channel holds a constant: (index + 1) / 8.
float channel_level(uint32_t, uint32_t c) {
    return float(c + 1) / 8.0f;
}

std::vector<float> first_frame(ox_playback_source *src, uint32_t channels) {
    std::vector<float> frame(channels, -9.0f);
    EXPECT_EQ(ox_playback_source_fill(src, frame.data(), 1), 1u);
    return frame;
}

TEST_F(PlaybackFile, MapsChannelsByPosition) {
    const float l1 = 1 / 8.0f, l2 = 2 / 8.0f, l3 = 3 / 8.0f, l4 = 4 / 8.0f, l5 = 5 / 8.0f,
                l6 = 6 / 8.0f, l7 = 7 / 8.0f;
    const std::string mono =
        write("m.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 64, channel_level);
    const std::string stereo =
        write("s.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 64, channel_level);
    // Default 5.1 layout: FL FR FC LFE RL RR.
    const std::string six =
        write("6.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 6, 64, channel_level);
    // Files carrying their own map, unlike the usual layout for their count.
    const std::string mapped3 =
        write("map3.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 48000, 3, 64, channel_level,
              {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_LFE});
    const std::string mapped4 =
        write("map4.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 48000, 4, 64, channel_level,
              {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_SIDE_LEFT,
               SF_CHANNEL_MAP_SIDE_RIGHT});
    const std::string centre_first =
        write("map.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 3, 64, channel_level,
              {SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT});
    // Seven channels have no usual layout: by index.
    const std::string seven =
        write("7.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 7, 64, channel_level);

    const struct {
        const char *what;
        const std::string &path;
        ox_playback_format fmt;
        std::vector<float> want;
    } cases[] = {
        {"six swapped", six, make_format(FMT_F32LE, 48000, {FR, FL}), {l2, l1}},
        {"six into 7.1",
         six,
         make_format(FMT_F32LE, 48000, {FL, FR, FC, LFE, RL, RR, SL, SR}),
         {l1, l2, l3, l4, l5, l6, 0, 0}},
        {"six, rear and aux",
         six,
         make_format(FMT_F32LE, 48000, {AUX0, RR, RL, LFE}),
         {0, l6, l5, l4}},
        {"six into mono", six, make_format(FMT_F32LE, 48000, {MONO}), {(l1 + l2) / 2}},
        {"six by index", six, unpositioned(FMT_F32LE, 48000, 3), {l1, l2, l3}},
        {"six, sink positions unknown", six, make_format(FMT_F32LE, 48000, {0, 0}), {l1, l2}},
        {"mono into fronts",
         mono,
         make_format(FMT_F32LE, 48000, {FL, FR, FC, LFE, RL}),
         {l1, l1, l1, 0, 0}},
        {"mono into mono", mono, make_format(FMT_F32LE, 48000, {MONO, FL}), {l1, l1}},
        {"mono by index", mono, unpositioned(FMT_F32LE, 48000, 2), {l1, 0}},
        {"stereo into mono", stereo, make_format(FMT_F32LE, 48000, {MONO}), {(l1 + l2) / 2}},
        {"stereo into 5.1",
         stereo,
         make_format(FMT_F32LE, 48000, {FL, FR, FC, LFE, RL, RR}),
         {l1, l2, 0, 0, 0, 0}},
        {"own map with LFE", mapped3, make_format(FMT_F32LE, 48000, {LFE, FC, FR}), {l3, 0, l2}},
        {"own map with sides",
         mapped4,
         make_format(FMT_F32LE, 48000, {SL, SR, RL, RR, FL}),
         {l3, l4, 0, 0, l1}},
        {"own map, centre first",
         centre_first,
         make_format(FMT_F32LE, 48000, {FL, FR, FC}),
         {l2, l3, l1}},
        {"seven by index",
         seven,
         make_format(FMT_F32LE, 48000, {FL, FR, FC, LFE, SL, SR, RL, RR}),
         {l1, l2, l3, l4, l5, l6, l7, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        source_ptr src(ox_playback_source_new_file(&c.fmt, c.path.c_str()));
        ASSERT_TRUE(src) << strerror(errno);
        EXPECT_EQ(first_frame(src.get(), c.fmt.channels), c.want);
    }
}

TEST_F(PlaybackFile, MapsAllSixtyFourSinkChannels) {
    const std::string six =
        write("6.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 6, 16, channel_level);
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < 64; i++)
        positions.push_back(i < 58 ? AUX0 + i
                                   : std::vector<uint32_t>{FL, FR, FC, LFE, RL, RR}[i - 58]);
    ox_playback_format fmt = make_format(FMT_F32LE, 48000, positions);
    source_ptr src(ox_playback_source_new_file(&fmt, six.c_str()));
    ASSERT_TRUE(src) << strerror(errno);
    std::vector<float> frame = first_frame(src.get(), 64);
    for (uint32_t i = 0; i < 64; i++)
        EXPECT_EQ(frame[i], i < 58 ? 0.0f : float(i - 58 + 1) / 8.0f) << i;
}

TEST_F(PlaybackFile, ReportsFilesItCannotPlay) {
    const std::string text = dir + "/notes.txt";
    std::ofstream(text) << "this is not a sound file, only some words of text\n";
    const std::string empty = dir + "/empty.wav";
    std::ofstream{empty};
    const std::string good =
        write("ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 100, pattern);

    const struct {
        const char *what;
        std::string path;
        ox_playback_format fmt;
        int err;
    } cases[] = {
        {"missing", dir + "/missing.wav", make_format(FMT_S16LE, 48000, {FL, FR}), ENOENT},
        {"text", text, make_format(FMT_S16LE, 48000, {FL, FR}), EINVAL},
        {"empty", empty, make_format(FMT_S16LE, 48000, {FL, FR}), EINVAL},
        {"directory", dir, make_format(FMT_S16LE, 48000, {FL, FR}), EISDIR},
        {"sink format without size", good, make_format(262, 48000, {FL, FR}), EINVAL},
        {"sink without rate", good, make_format(FMT_S16LE, 0, {FL, FR}), EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(ox_playback_source_new_file(&c.fmt, c.path.c_str()), nullptr);
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
}

TEST_F(PlaybackFile, FreeStopsAFeederInTheMiddleOfAFile) {
    const std::string path =
        write("stop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100 * 5, pattern);
    ox_playback_format fmt = make_format(FMT_S16LE, 48000, {FL, FR});
    for (int round = 0; round < 3; round++) {
        ox_playback_source *src = ox_playback_source_new_file(&fmt, path.c_str());
        ASSERT_NE(src, nullptr) << strerror(errno);
        std::vector<uint8_t> buf(4096 * 4);
        for (int i = 0; i <= round * 10; i++)
            ox_playback_source_fill(src, buf.data(), 4096);
        ox_playback_source_free(src);
    }
}

} // namespace
