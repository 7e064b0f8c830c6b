/*
 * Drives a playback source that decodes a sound file through a feeder thread and a ring, and hands
 * the samples out in a sink's format, rate and channel layout. The tests write their input with
 * libsndfile from a formula, close it, open it through the source, then drain it or call fill
 * themselves and compare the result with the same formula. Around the samples they check the state
 * a sink relies on: length, position, underrun count, finished, and failed with its reason. Fill
 * returns the count of real frames and pads the rest with silence, and most checks build on that
 * difference. Refused, damaged and abandoned files are covered as well, with libsndfile's own
 * error text as the expected reason.
 */
#include <algorithm>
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
#include <numeric>
#include <sndfile.h>

#include "sound_files.h"
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "playback/convert.h"
#include "playback/source.h"
#include "source_helpers.h"

namespace {

// The exactness test lists formats as bare numbers, and these are three of them: 258, 259 and 283.
constexpr uint32_t FMT_U8 = 258, FMT_S16LE = 259, FMT_F32LE = 283;
// Positions are labels, not indexes. A sink's list of them sets its channel order, so {FR, FL}
// asks for the file's right channel first. The tests put 0 where a position is unknown, and use
// AUX0 + i for channels that match no channel of the file.
constexpr uint32_t MONO = 2, FL = 3, FR = 4, FC = 5, LFE = 6, SL = 7, SR = 8, RL = 12, RR = 13,
                   AUX0 = 4096;

using playbacktest::drain;
using playbacktest::make_format;
using playbacktest::source_ptr;

using sample_fn = std::function<float(uint32_t frame, uint32_t channel)>;

// With position 0 throughout and false as the last argument, file channels reach the sink by
// index: six file channels into three give the first three, and a mono file into two channels
// leaves the second silent.
ox_playback_format unpositioned(uint32_t format, uint32_t rate, uint32_t channels) {
    return make_format(format, rate, std::vector<uint32_t>(channels, 0), false);
}

// Copies the bytes instead of casting the pointer, so alignment does not matter. They are read in
// the host's byte order, which suits FMT_F32LE on a little-endian host. A tail shorter than a
// float is dropped by the division.
std::vector<float> as_floats(const std::vector<uint8_t> &bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Sound files written by the tests themselves, in a directory of their own.
class PlaybackFile : public soundtest::ScratchDir {
  protected:
    // Calls `sample` once per frame and channel in interleaved order. The checks in here are
    // EXPECTs, since gtest's ASSERT can't be used in a function that returns a value. The path
    // comes back even after a failure, and the caller then notices when its source does not open.
    std::string write(const std::string &name, int sf_format, uint32_t rate, uint32_t channels,
                      uint32_t frames, const sample_fn &sample,
                      const std::vector<int> &channel_map = {}) {
        std::string path = at(name);
        SF_INFO info{};
        info.samplerate = int(rate);
        info.channels = int(channels);
        info.format = sf_format;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
        if (sf == nullptr) return path;
        // The map is set after opening and before any sample is written. libsndfile takes its size
        // in bytes, so three channels pass 12.
        if (!channel_map.empty()) {
            EXPECT_EQ(sf_command(sf, SFC_SET_CHANNEL_MAP_INFO, (void *)channel_map.data(),
                                 int(channel_map.size() * sizeof(int))),
                      SF_TRUE);
        }
        // Integer files get integer samples at full scale 2^31: writing floats
        // would scale them by 2^(bits-1) - 1 and lose the exact values.
        const bool is_float = (sf_format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
        // Both buffers are filled whatever the file's type, and one of them is written.
        std::vector<float> fbuf(size_t(frames) * channels);
        std::vector<int> ibuf(fbuf.size());
        for (size_t i = 0; i < fbuf.size(); i++) {
            // The index is split back into frame and channel: with two channels, i = 5 is frame 2,
            // channel 1.
            fbuf[i] = sample(uint32_t(i / channels), uint32_t(i % channels));
            // 0.5 becomes 2^30, of which a 16-bit file keeps the top half, 0x4000. Samples have to
            // stay below 1.0, also for float files because this line runs for them too: 1.0 would
            // give 2^31, one more than an int holds.
            ibuf[i] = int(std::lrint(double(fbuf[i]) * 2147483648.0));
        }
        // The writef calls count frames, not single samples, so the result is compared with
        // `frames`.
        sf_count_t written = is_float ? sf_writef_float(sf, fbuf.data(), frames)
                                      : sf_writef_int(sf, ibuf.data(), frames);
        EXPECT_EQ(written, sf_count_t(frames));
        // Closing completes the file on disk, so it has to happen before a source opens the path.
        sf_close(sf);
        return path;
    }

    // Opens a file source, failing the test with the reason when it cannot.
    static source_ptr play(const ox_playback_format &fmt, const std::string &path) {
        // Starts empty so that the message below prints a valid string even if no reason was
        // written.
        char why[256] = "";
        source_ptr src(ox_playback_source_new_file(&fmt, path.c_str(), why, sizeof(why)));
        // Not fatal, for the same reason as in write(): a null source can be returned, so callers
        // use ASSERT_TRUE(src) before they touch it.
        EXPECT_TRUE(src) << path << ": " << why;
        return src;
    }

    // Plays `path` to its end into an F32 sink of `channels` unpositioned
    // channels at `rate`: the samples it gave go to *out.
    static source_ptr play_f32(const std::string &path, uint32_t rate, uint32_t channels,
                               std::vector<float> *out) {
        source_ptr src = play(unpositioned(FMT_F32LE, rate, channels), path);
        // drain() is given the size of a frame in bytes, here four per float channel. When the
        // file can't be opened, *out keeps what it held.
        if (src) *out = as_floats(drain(src.get(), channels * 4));
        return src;
    }
};

// A pattern that 16-bit files hold exactly (multiples of 1/256), different
// in every channel and frame.
float pattern(uint32_t n, uint32_t c) {
    // Stays within -100/256 and 100/256. Frame 0 gives -100/256 in channel 0 and -47/256 in
    // channel 1. As 7 shares no factor with 201, a channel runs through 201 frames before it
    // repeats, so a lost or doubled frame or a swapped channel shows up at once.
    return float(int((n * 7 + c * 53) % 201) - 100) / 256.0f;
}

// With equal rates nothing has to be interpolated, so the samples are compared with == and no
// tolerance, through files of 16, 24 and 32 bits alike.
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
        // Two fifths of a second plus 17 frames: 19217 at 48000 Hz, 17657 at 44100 Hz. Neither is
        // a multiple of the 1000 passed to drain(), so the end of the file falls inside a fill.
        const uint32_t ch = uint32_t(c.positions.size()), frames = c.rate * 2 / 5 + 17;
        std::string path = write(c.name, c.sf_format, c.rate, ch, frames, pattern);
        ox_playback_format fmt = make_format(FMT_F32LE, c.rate, c.positions);
        source_ptr src = play(fmt, path);
        ASSERT_TRUE(src);
        std::vector<float> out = as_floats(drain(src.get(), ch * 4, 1000));
        ASSERT_EQ(out.size(), size_t(frames) * ch);
        for (uint32_t n = 0; n < frames; n++)
            for (uint32_t k = 0; k < ch; k++)
                ASSERT_EQ(out[n * ch + k], pattern(n, k)) << "frame " << n << " channel " << k;

        // After the end: silence and no real frames, and that is no underrun.
        std::vector<float> after(256 * ch, 1.0f);
        // The buffer went in full of 1.0, so the zeros found afterwards show that fill wrote
        // silence and did not just leave the memory alone.
        EXPECT_EQ(ox_playback_source_fill(src.get(), after.data(), 256), 0u);
        EXPECT_EQ(after, std::vector<float>(256 * ch, 0.0f));
        EXPECT_TRUE(ox_playback_source_finished(src.get()));
        // A null buffer of size 0 asks for the state without the reason.
        EXPECT_FALSE(ox_playback_source_failed(src.get(), nullptr, 0));
        EXPECT_EQ(ox_playback_source_underruns(src.get()), 0u);
        EXPECT_EQ(ox_playback_source_length(src.get()), frames);
        // The fill past the end added 256 frames of silence, and the position must not have moved
        // with them.
        EXPECT_EQ(ox_playback_source_position(src.get()), frames);
    }
}

// A file at the sink's rate reaches every sink format with every bit the
// format holds: each sample the sink gets reads back as the file's own value
// (libsndfile's exact doubles), floats beyond full scale included.
TEST_F(PlaybackFile, EverySinkFormatGetsTheFilesSamplesExactly) {
    // Each sink format is paired with a file type whose values it can hold, so converting back has
    // to give equal doubles. 262 is left out because the source refuses it for having no sample
    // size.
    const struct {
        uint32_t format; // the sink's
        int subtype;     // the file's, of the same values
    } cases[] = {
        {257, SF_FORMAT_PCM_U8}, {258, SF_FORMAT_PCM_U8}, {259, SF_FORMAT_PCM_16},
        {260, SF_FORMAT_PCM_16}, {261, SF_FORMAT_PCM_16}, {263, SF_FORMAT_PCM_24},
        {264, SF_FORMAT_PCM_24}, {267, SF_FORMAT_PCM_32}, {268, SF_FORMAT_PCM_32},
        {269, SF_FORMAT_PCM_32}, {270, SF_FORMAT_PCM_32}, {271, SF_FORMAT_PCM_24},
        {272, SF_FORMAT_PCM_24}, {273, SF_FORMAT_PCM_24}, {283, SF_FORMAT_FLOAT},
        {284, SF_FORMAT_FLOAT},  {285, SF_FORMAT_DOUBLE}, {286, SF_FORMAT_DOUBLE},
        {287, SF_FORMAT_ULAW},   {288, SF_FORMAT_ALAW},
    };
    const uint32_t channels = 2, frames = 5000;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "sink format " << c.format);
        const std::string path = dir + "/exact.wav";
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = int(channels);
        info.format = SF_FORMAT_WAV | c.subtype;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        // A xorshift generator with a fixed seed: the cases get the same sequence on every run, so
        // a failure can be repeated. The seed must not be zero, or the generator would give
        // nothing but zeros.
        uint64_t x = 0x9e3779b97f4a7c15ull;
        std::vector<double> v(size_t(frames) * channels);
        // For integer files the top 32 bits, taken as signed and divided by 2^31, give a value in
        // [-1, 1). For float files the top 53 bits give [0, 1), which is stretched to [-3.5, 3.5):
        // 0.5 becomes 0 and 0.75 becomes 1.75.
        for (double &d : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // every code of a 32-bit file; floats up to +-3.5
            d = c.subtype == SF_FORMAT_FLOAT || c.subtype == SF_FORMAT_DOUBLE
                    ? (double(x >> 11) / double(1ull << 53) * 2 - 1) * 3.5
                    : double(int32_t(uint32_t(x >> 32))) / 2147483648.0;
        }
        // With normalisation on, libsndfile takes +-1.0 as full scale when it turns doubles into
        // integer samples.
        sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
        ASSERT_EQ(sf_writef_double(sf, v.data(), frames), sf_count_t(frames));
        sf_close(sf);
        // what the file holds, at full precision
        sf = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        // The written values are replaced by the ones read back. Writing rounds them to the codes
        // of the file's type, so what the file holds, not what was generated, is what the source
        // has to reproduce.
        ASSERT_EQ(sf_readf_double(sf, v.data(), frames), sf_count_t(frames));
        sf_close(sf);

        source_ptr src = play(make_format(c.format, 48000, {FL, FR}), path);
        ASSERT_TRUE(src);
        // The frame size depends on the format here, and the format's own load function turns a
        // sink sample back into a double for the comparison.
        const uint32_t size = ox_playback_sample_size(c.format);
        const ox_playback_sample_info *sample = ox_playback_sample_info_find(c.format);
        std::vector<uint8_t> out = drain(src.get(), channels * size);
        ASSERT_EQ(out.size(), v.size() * size);
        // Differences are counted, so a broken format reports one number instead of up to 10000
        // failures, and the formats after it are still tried.
        size_t differ = 0;
        for (size_t i = 0; i < v.size(); i++)
            if (sample->load(out.data() + i * size) != v[i]) differ++;
        EXPECT_EQ(differ, 0u);
    }
}

TEST_F(PlaybackFile, StreamsALongFileThroughTheFeederWithoutLosingFrames) {
    // Much longer than the ring: the feeder has to keep refilling it.
    const uint32_t rate = 48000, frames = rate * 4 + 123;
    // The period of 509 divides neither the 4096 passed to drain() nor a ring of 65536 frames.
    // Losing or repeating such a block shifts the values by 24 or 384 steps and can't go
    // unnoticed.
    auto value = [](uint32_t n, uint32_t) { return float(int(n % 509) - 254) / 256.0f; };
    std::string path = write("long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, frames, value);
    ox_playback_format fmt = make_format(FMT_S16LE, rate, {MONO});
    source_ptr src = play(fmt, path);
    ASSERT_TRUE(src);
    // Nothing has been taken yet, so the source can't be finished, however far the feeder has read
    // ahead.
    EXPECT_FALSE(ox_playback_source_finished(src.get()));

    EXPECT_EQ(ox_playback_source_length(src.get()), frames);
    std::vector<uint8_t> out = drain(src.get(), 2, 4096);
    ASSERT_EQ(out.size(), size_t(frames) * 2);
    EXPECT_EQ(ox_playback_source_position(src.get()), frames);
    for (uint32_t n = 0; n < frames; n++) {
        // Joins the bytes low one first, whatever the host's order: 0x00 and 0xc0 give 0xc000,
        // which is -16384 as an int16_t.
        int16_t v = int16_t(out[2 * n] | out[2 * n + 1] << 8);
        // The values are multiples of 1/256, so scaling gives whole multiples of 128 and lrint has
        // nothing to round: frame 0 is -254/256, or -32512.
        ASSERT_EQ(v, int16_t(std::lrint(value(n, 0) * 32768))) << "frame " << n;
    }
}

TEST_F(PlaybackFile, AnUnderrunGivesSilenceAndIsCounted) {
    // Three seconds are 144000 frames, more than twice a ring of 65536.
    const uint32_t rate = 48000, frames = rate * 3;
    std::string path = write("under.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, frames,
                             [](uint32_t, uint32_t) { return 0.5f; });
    // U8: silence is 0x80, not zero bytes.
    ox_playback_format fmt = make_format(FMT_U8, rate, {MONO});
    source_ptr src = play(fmt, path);
    ASSERT_TRUE(src);

    // Ask for more than the ring holds at once: the real frames come first.
    std::vector<uint8_t> buf(frames);
    // How much comes back depends on the ring and on how far the feeder has got, so n is only held
    // between its bounds and the checks below work with whatever it is.
    uint32_t n = ox_playback_source_fill(src.get(), buf.data(), frames);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, frames);
    // 0.5 in unsigned 8-bit is 128 + 64 = 0xc0. Real frames have to form one run at the start,
    // with silence filling the buffer after them.
    for (uint32_t i = 0; i < frames; i++)
        ASSERT_EQ(buf[i], i < n ? 0xc0 : 0x80) << "frame " << i;
    // A fill that comes up short counts as one underrun, however many frames it lacked.
    EXPECT_EQ(ox_playback_source_underruns(src.get()), 1u);
    EXPECT_EQ(ox_playback_source_position(src.get()), n); // not the silence after

    // Nothing was lost: the rest arrives once the feeder catches up.
    std::vector<uint8_t> rest = drain(src.get(), 1);
    // The two parts must add up to the whole file, so the frames that came too late for the first
    // fill are delivered later and not skipped. The check below also demands that no 0x80 got in
    // between them.
    EXPECT_EQ(n + rest.size(), frames);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0xc0; }));
}

// A file's length at the sink's rate: frames * sink / file, rounded.
uint64_t resampled_length(uint64_t frames, uint32_t file_rate, uint32_t sink_rate) {
    // Ten frames from 44100 to 48000 Hz are 10.88, so 11; one frame from 22050 to 96000 Hz is
    // 4.35, so 4. An empty file stays at 0.
    return uint64_t(std::llround(double(frames) * sink_rate / file_rate));
}

// Frequency from the positive-going zero crossings, interpolated.
double measure_frequency(const std::vector<float> &x, uint32_t channels, uint32_t rate,
                         size_t skip) {
    // -1 means that no crossing has been seen. The first crossing only sets the start, so `count`
    // is the number of whole periods between `first` and `last`.
    double first = -1, last = -1;
    int count = 0;
    // Looks at the first channel only and leaves out `skip` frames at both ends, where a
    // resampler's edges would disturb the sine.
    for (size_t n = skip + 1; n + skip < x.size() / channels; n++) {
        float a = x[(n - 1) * channels], b = x[n * channels];
        // A sample of exactly 0 ends a crossing but can't start one, so it is not counted twice.
        if (a < 0 && b >= 0) {
            // Places the crossing on the straight line between the two samples: a = -0.1 and b =
            // 0.3 give 0.25, a quarter of a frame after n - 1.
            double t = double(n - 1) + a / (a - b);
            if (first < 0)
                first = t;
            else
                count++;
            last = t;
        }
    }
    // At 48000 Hz a 1000 Hz tone crosses every 48 frames, so ten periods give 10 * 48000 / 480 =
    // 1000. With fewer than two crossings there is no period to measure and the result is 0.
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
        // 66150 frames at 44100 Hz become 72000 at 48000 Hz, and the other way round for the FLAC
        // case. Both counts exceed 65536, so the resampler has to carry its state across refills.
        const uint32_t frames = c.file_rate * 3 / 2; // longer than the ring
        std::string path =
            write(c.name, c.sf_format, c.file_rate, c.channels, frames, [&](uint32_t n, uint32_t) {
                return float(0.5 * std::sin(2 * std::numbers::pi * freq * n / c.file_rate));
            });
        std::vector<float> out;
        source_ptr src = play_f32(path, c.sink_rate, c.channels, &out);
        ASSERT_TRUE(src);

        const uint64_t expect_frames = resampled_length(frames, c.file_rate, c.sink_rate);
        EXPECT_EQ(out.size() / c.channels, expect_frames);
        EXPECT_EQ(ox_playback_source_length(src.get()), expect_frames);
        EXPECT_NEAR(measure_frequency(out, c.channels, c.sink_rate, 1000), freq, 0.5);
        // Away from the edges the sine keeps its amplitude and phase.
        const size_t total = out.size() / c.channels;
        // The expected sine is computed from the sink's frame number with no allowance for delay.
        // Near a zero crossing it moves by about 0.065 per frame at 48000 Hz, so being off by a
        // single frame would break the 0.01 tolerance.
        for (size_t n = 1000; n + 1000 < total; n++) {
            double want = 0.5 * std::sin(2 * std::numbers::pi * freq * double(n) / c.sink_rate);
            ASSERT_NEAR(out[n * c.channels], want, 0.01) << "frame " << n;
            // The file holds the same value in all its channels, so the last must equal the first
            // exactly. For mono this compares a sample with itself.
            ASSERT_EQ(out[n * c.channels + c.channels - 1], out[n * c.channels]);
        }
    }
}

TEST_F(PlaybackFile, GivesExactlyItsLengthOverAllFills) {
    // Resampled lengths follow the ratio even when the file is shorter than
    // the resampler's own delay (whose count can come out a frame short); an
    // empty file is finished from the start. Every case fits in the ring, so
    // it is all decoded before the source is returned: each fill but the last
    // is whole, the last gives exactly what is left, the ones after nothing.
    const uint32_t sizes[] = {0, 1, 10, 1023, 1024, 1025, 15000, 48000};
    const uint64_t ring_frames = 65536; // the ring at these rates
    const struct {
        uint32_t file_rate, sink_rate;
    } rates[] = {{48000, 48000}, {44100, 48000}, {48000, 44100}, {22050, 96000}};
    // The sizes 1023, 1024 and 1025 lie around this chunk, so at equal rates the file ends just
    // before, on and just after the end of a fill.
    const uint32_t chunk = 1024;
    for (const auto &r : rates) {
        for (uint32_t frames : sizes) {
            const uint64_t want = resampled_length(frames, r.file_rate, r.sink_rate);
            // Leaves out what the ring can't hold at once, since whole fills are then no longer
            // certain. From 22050 to 96000 Hz, 15000 frames become 65306 and just fit, while 48000
            // become 208980 and are skipped.
            if (want > ring_frames) continue;
            SCOPED_TRACE(testing::Message()
                         << frames << " frames " << r.file_rate << " -> " << r.sink_rate);
            std::string path = write("short.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, r.file_rate, 1,
                                     frames, [](uint32_t, uint32_t) { return 0.5f; });
            ox_playback_format fmt = make_format(FMT_F32LE, r.sink_rate, {FL, FR});
            source_ptr src = play(fmt, path);
            ASSERT_TRUE(src);
            EXPECT_EQ(ox_playback_source_length(src.get()), want);

            std::vector<float> buf(size_t(chunk) * 2);
            uint64_t total = 0;
            // Runs until two fills have come up short. 1025 frames give 1024, 1 and 0; 1024 give
            // 1024, 0 and 0; an empty file gives 0 and 0.
            for (int extra = 0; extra < 2;) {
                // Can't wrap below zero: the check on n stops the test before `total` could pass
                // `want`.
                const uint64_t left = want - total;
                const uint32_t n = ox_playback_source_fill(src.get(), buf.data(), chunk);
                ASSERT_EQ(n, left < chunk ? uint32_t(left) : chunk) << "after " << total;
                total += n;
                EXPECT_EQ(ox_playback_source_position(src.get()), total);
                if (n < chunk) extra++;
            }
            EXPECT_EQ(total, want);
            EXPECT_TRUE(ox_playback_source_finished(src.get()));
            EXPECT_FALSE(ox_playback_source_failed(src.get(), nullptr, 0));
            // The short fills at the end happened because the file was over, which must not count
            // as an underrun.
            EXPECT_EQ(ox_playback_source_underruns(src.get()), 0u);
        }
    }
}

TEST_F(PlaybackFile, ServesTheEdgesOfTheRateRange) {
    // The highest sink rate with the most channels and the largest ratio the
    // resampler takes, and the lowest rate played as it is.
    const struct {
        // The top rate is 768000 Hz, as the refusal messages in a later test show, and 768000 /
        // 3000 is 256, the largest ratio taken. So 100 frames grow to 25600 in the first case, and
        // 25600 shrink to 100 in the second.
        uint32_t file_rate, sink_rate, channels, frames;
    } cases[] = {
        {3000, ox_playback_max_rate, 64, 100},
        {ox_playback_max_rate, 3000, 64, 25600},
        {ox_playback_max_rate, ox_playback_max_rate, 64, 70000},
        {1, 1, 1, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file_rate << " -> " << c.sink_rate);
        std::string path = write("edge.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.file_rate,
                                 c.channels, c.frames, [](uint32_t, uint32_t) { return 0.25f; });
        ox_playback_format fmt = unpositioned(FMT_F32LE, c.sink_rate, c.channels);
        source_ptr src = play(fmt, path);
        ASSERT_TRUE(src);
        const uint64_t want = resampled_length(c.frames, c.file_rate, c.sink_rate);
        EXPECT_EQ(ox_playback_source_length(src.get()), want);
        // Only the amount of data is checked, which is why the file can hold one constant.
        EXPECT_EQ(drain(src.get(), c.channels * 4, 4096).size(), want * c.channels * 4);
        EXPECT_FALSE(ox_playback_source_failed(src.get(), nullptr, 0));
    }
}

TEST_F(PlaybackFile, AResampledFileKeepsItsTimingFromFirstFrameToLast) {
    // An impulse on the file's first frame and one on its last frame that
    // falls on a whole frame at the sink's rate (the very last one when the
    // ratio is whole), in every channel at a level of its own: after
    // resampling each one peaks on that frame, well above the ringing, so
    // neither end is cut off, delayed or replaced by silence.
    const struct {
        uint32_t file_rate, sink_rate, channels;
    } cases[] = {
        {24000, 48000, 1}, {24000, 48000, 2}, {44100, 48000, 1}, {48000, 44100, 2},
        {8000, 96000, 1},  {96000, 8000, 1},  {96000, 8000, 6},  {22050, 192000, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.file_rate << " -> " << c.sink_rate << ", " << c.channels << " channels");
        const uint32_t frames = c.file_rate; // a second: longer than a read, shorter than the ring
        // The smallest number of file frames that lasts a whole number of sink frames. From 44100
        // to 48000 Hz the common divisor is 300, so 147 file frames match 160 sink frames.
        const uint32_t step = c.file_rate / std::gcd(c.file_rate, c.sink_rate);
        // Rounds the last frame down to a multiple of `step`. From 44100 to 48000 Hz, 44099
        // becomes 299 * 147 = 43953, which lands on sink frame 299 * 160 = 47840. From 24000 to
        // 48000 Hz the step is 1 and the very last frame, 23999, is kept.
        const uint32_t at[2] = {0, (frames - 1) / step * step};
        std::string path = write("impulses.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.file_rate,
                                 c.channels, frames, [&](uint32_t n, uint32_t ch) {
                                     // Levels run from 1/8 up to 6/8 in the six-channel case.
                                     return n == at[0] || n == at[1] ? float(ch + 1) / 8.0f : 0.0f;
                                 });
        std::vector<float> out;
        source_ptr src = play_f32(path, c.sink_rate, c.channels, &out);
        ASSERT_TRUE(src);
        const uint64_t want = resampled_length(frames, c.file_rate, c.sink_rate);
        ASSERT_EQ(out.size() / c.channels, want);
        EXPECT_EQ(ox_playback_source_position(src.get()), want);

        const double ratio = double(c.sink_rate) / c.file_rate;
        for (uint32_t ch = 0; ch < c.channels; ch++) {
            // Each half holds one impulse; its peak is within a frame of its time.
            for (int half = 0; half < 2; half++) {
                size_t peak = 0;
                float top = 0;
                // Half 0 covers [0, want / 2) and half 1 covers the rest, so no frame is left out
                // even if `want` is odd. Only a strictly larger value moves the peak, so the
                // earliest of equal ones wins.
                for (size_t n = half * want / 2; n < (half + 1) * want / 2; n++) {
                    float v = std::fabs(out[n * c.channels + ch]);
                    if (v > top) {
                        top = v;
                        peak = n;
                    }
                }
                // The division leaves no remainder because at[half] is a multiple of `step`, so
                // the peak is expected on one exact frame.
                EXPECT_EQ(peak, uint64_t(at[half]) * c.sink_rate / c.file_rate) << "channel " << ch;
                // Going down in rate spreads an impulse and lowers its peak by about the ratio.
                // From 96000 to 8000 Hz the limit for channel 0 is 0.6 * 0.125 / 12 = 0.00625.
                // Going up, std::min holds the factor at 1.
                EXPECT_GT(top, 0.6f * (ch + 1) / 8.0f * std::min(1.0, ratio)) << "channel " << ch;
            }
        }
    }
}

// Every file channel holds a constant: (index + 1) / 8.
float channel_level(uint32_t, uint32_t c) {
    // A sample found at the sink thus names the file channel it came from: 0.375 is channel 2.
    // Eighths are exact in 16-bit, 24-bit and float files, so the mapping tests can compare with
    // ==.
    return float(c + 1) / 8.0f;
}

std::vector<float> first_frame(ox_playback_source *src, uint32_t channels) {
    // -9 can't come from channel_level(), so a channel that fill leaves unwritten is told apart
    // from one it made silent.
    std::vector<float> frame(channels, -9.0f);
    // Takes one frame from the source, which moves its position on by one.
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
    // A WAVEX header stores its speakers as a bit mask, which fixes their order, so a map with the
    // centre first is put into a CAF file.
    const std::string centre_first =
        write("map.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 3, 64, channel_level,
              {SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT});
    // Seven channels have no usual layout: by index.
    const std::string seven =
        write("7.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 7, 64, channel_level);

    // The rule behind the table: a sink channel takes the file channel of the same position,
    // wherever that sits in the file, and is silent if there is none. MONO is special on both
    // sides. A MONO sink channel gets the mean of front left and right, (1/8 + 2/8) / 2 = 0.1875,
    // and a mono file feeds FL, FR, FC and MONO but not LFE or RL.
    const struct {
        const char *what;
        // A reference, so the strings above have to outlive the table.
        const std::string &path;
        // Without positions on either side the mapping goes by index. That is why the
        // seven-channel file puts its fifth channel on SL although the sink has named positions.
        ox_playback_format fmt;
        // In the order of the sink's channels, not the file's.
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
        source_ptr src = play(c.fmt, c.path);
        ASSERT_TRUE(src);
        EXPECT_EQ(first_frame(src.get(), c.fmt.channels), c.want);
    }
}

TEST_F(PlaybackFile, MapsAllSixtyFourSinkChannels) {
    const std::string six =
        write("6.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 6, 16, channel_level);
    // The six speakers come last, after 58 AUX channels. A mapping by index would put the file
    // into channels 0 to 5, so only a search by position over all 64 passes: channel 58 gets 1/8
    // and channel 63 gets 6/8.
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < 64; i++)
        positions.push_back(i < 58 ? AUX0 + i
                                   : std::vector<uint32_t>{FL, FR, FC, LFE, RL, RR}[i - 58]);
    ox_playback_format fmt = make_format(FMT_F32LE, 48000, positions);
    source_ptr src = play(fmt, six);
    ASSERT_TRUE(src);
    std::vector<float> frame = first_frame(src.get(), 64);
    for (uint32_t i = 0; i < 64; i++)
        EXPECT_EQ(frame[i], i < 58 ? 0.0f : float(i - 58 + 1) / 8.0f) << i;
}

// What libsndfile itself says when it refuses `path`.
std::string sndfile_refusal(const std::string &path) {
    // For reading, libsndfile wants the format field zero and fills in the rest itself.
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    // A failed open leaves no handle, so the error is asked for with a null one. Taking the text
    // from the library keeps the expected reasons right whichever release is installed.
    if (sf == nullptr) return sf_strerror(nullptr);
    sf_close(sf);
    return "(libsndfile reads it)";
}

// Overwrites `len` bytes at `offset` with a pattern that is no valid data.
void scribble(const std::string &path, std::streamoff offset, size_t len) {
    // Opening for both reading and writing keeps the file's content and length; writing alone
    // would empty it. The file has to exist already.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    for (size_t i = 0; i < len; i++)
        f.put(char(i * 37 + 11));
    // A fatal failure here returns from this function only; the calling test goes on.
    ASSERT_TRUE(f.good()) << path;
}

TEST_F(PlaybackFile, ReportsFilesItCannotPlayAndWhy) {
    const std::string text = dir + "/notes.wav";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(text) << "this is not a sound file, only some words of text\n";
    const std::string empty = dir + "/empty.wav";
    // Braces matter: with parentheses this would declare a stream named `empty` instead of
    // creating the file.
    std::ofstream{empty};
    const std::string good =
        write("ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 100, pattern);
    // RIFF and WAVE intact, the format chunk after them garbage.
    const std::string bad_header =
        write("header.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 100, pattern);
    // The RIFF tag, the size and the WAVE tag take the first 12 bytes. The next 24 are the 8-byte
    // head of the format chunk and its 16 bytes of PCM fields.
    scribble(bad_header, 12, 24);
    const std::string wide = write("wide.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 200, 10,
                                   [](uint32_t, uint32_t) { return 0.0f; });
    const std::string slow = write("slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, 10,
                                   [](uint32_t, uint32_t) { return 0.0f; });
    const ox_playback_format stereo = make_format(FMT_S16LE, 48000, {FL, FR});
    ox_playback_format too_wide = unpositioned(FMT_S16LE, 48000, 64);
    // The format is first built for 64 channels, the most that are served, and then only its count
    // is raised by one.
    too_wide.channels = 65;

    // `err` is the errno expected beside the null result. Cases about the sink's format use a file
    // that plays, so the refusal can only come from the format.
    const struct {
        const char *what;
        std::string path;
        ox_playback_format fmt;
        int err;
        std::string why;
    } cases[] = {
        {"missing", dir + "/missing.wav", stereo, ENOENT, "No such file or directory"},
        {"empty path", "", stereo, ENOENT, "No such file or directory"},
        {"directory", dir, stereo, EISDIR, "Is a directory"},
        {"text named .wav", text, stereo, EINVAL, sndfile_refusal(text)},
        {"empty file", empty, stereo, EINVAL, sndfile_refusal(empty)},
        {"corrupt header", bad_header, stereo, EINVAL, sndfile_refusal(bad_header)},
        {"200 channels", wide, stereo, EINVAL, "the file has 200 channels (at most 64 are served)"},
        {"1 Hz into 48000 Hz", slow, stereo, EINVAL,
         "the file's rate 1 Hz is too far from the sink's 48000 Hz (at most 256 times)"},
        {"sink format without size", good, make_format(262, 48000, {FL, FR}), EINVAL,
         "sample format 262 is not served (it has no sample size)"},
        {"sink without rate", good, make_format(FMT_S16LE, 0, {FL, FR}), EINVAL,
         "rate 0 Hz is not served (1 to 768000)"},
        {"sink rate too high", good, make_format(FMT_S16LE, 4294967295u, {FL, FR}), EINVAL,
         "rate 4294967295 Hz is not served (1 to 768000)"},
        {"sink without channels", good, make_format(FMT_S16LE, 48000, {}), EINVAL,
         "0 channels are not served (1 to 64)"},
        {"sink with 65 channels", good, too_wide, EINVAL, "65 channels are not served (1 to 64)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled beforehand, so a refusal that writes no reason shows up as "unchanged" in the
        // comparison.
        char why[256] = "unchanged";
        // Cleared so that a value left by the case before can't pass for this one's.
        errno = 0;
        EXPECT_EQ(ox_playback_source_new_file(&c.fmt, c.path.c_str(), why, sizeof(why)), nullptr);
        EXPECT_EQ(errno, c.err) << strerror(errno);
        EXPECT_EQ(why, c.why);
        errno = 0;
        // The reason is optional: with no buffer the call has to fail in the same way, with the
        // same errno.
        EXPECT_EQ(ox_playback_source_new_file(&c.fmt, c.path.c_str(), nullptr, 0), nullptr);
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    char why[64] = "";
    // No path at all differs from an empty one: null gives EINVAL and a reason of its own, while
    // "" is looked up and gives ENOENT.
    EXPECT_EQ(ox_playback_source_new_file(&stereo, nullptr, why, sizeof(why)), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(why, "no file given");
}

TEST_F(PlaybackFile, ReportsAFileItMayNotRead) {
    const std::string path =
        write("locked.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 100, pattern);
    // Mode 0 shuts out the owner as well, so a user without root can test this without switching
    // to another one.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const ox_playback_format fmt = make_format(FMT_S16LE, 48000, {FL, FR});
    // root may read any file: the attempt is then made by a child that has
    // given up root for the unprivileged "nobody"
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // A failed EXPECT in the child would not reach the parent's results, so the child reports
    // through its exit code. It leaves with _exit, which skips destructors and exit handlers and
    // so keeps the child from cleaning up what the parent still uses.
    if (child == 0) {
        // The group is given up first, because after setuid the process would lack the right to
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        char why[256] = "";
        errno = 0;
        ox_playback_source *src = ox_playback_source_new_file(&fmt, path.c_str(), why, sizeof(why));
        if (src != nullptr) _exit(11);
        if (errno != EACCES) _exit(12);
        _exit(strcmp(why, "Permission denied") == 0 ? 0 : 13);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0)
        << "10: can't drop root, 11: opened, 12: not EACCES, 13: wrong reason";
}

// libsndfile's verdict on reading the whole of `path`: its error text when a
// read stops short with an error, else empty.
std::string sndfile_read_error(const std::string &path) {
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) return "(not opened)";
    std::vector<float> buf(size_t(1024) * info.channels);
    // Stops at the first read of fewer than 1024 frames, which is either the end of the file or an
    // error; sf_error below tells them apart.
    while (sf_readf_float(sf, buf.data(), 1024) == 1024) {
    }
    // Copied into a string before sf_close, because the handle is gone after that.
    std::string err = sf_error(sf) != SF_ERR_NO_ERROR ? sf_strerror(sf) : "";
    sf_close(sf);
    return err;
}

TEST_F(PlaybackFile, AFileThatFailsMidwayPlaysWhatCameBeforeThenFinishesAndSaysWhy) {
    // FLAC frames garbled or cut off after the first third: the decoder
    // loses sync, which libsndfile reports as a read error.
    const struct {
        const char *what;
        uint32_t sink_rate;
        bool truncate;
    } cases[] = {
        {"garbled", 48000, false},
        {"garbled, resampled", 44100, false},
        {"cut off", 48000, true},
        {"cut off, resampled", 96000, true},
    };
    const uint32_t rate = 48000, frames = rate * 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            write("broken.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, rate, 2, frames,
                  [](uint32_t n, uint32_t) { return float(0.5 * std::sin(n * 0.05)); });
        // Compressed size does not follow from the frame count, so the place to damage is taken
        // from the finished file.
        const auto size = std::filesystem::file_size(path);
        if (c.truncate)
            std::filesystem::resize_file(path, size / 3);
        else
            scribble(path, std::streamoff(size / 3), 4000);
        // Read after the damage is done, so this is the error the source itself should run into.
        const std::string want = sndfile_read_error(path);
        // If libsndfile read the damaged file to its end without complaint, the checks on the
        // reason below would have nothing to compare with.
        ASSERT_NE(want, "") << "libsndfile reads the broken file without an error";

        ox_playback_format fmt = make_format(FMT_F32LE, c.sink_rate, {FL, FR});
        source_ptr src = play(fmt, path);
        ASSERT_TRUE(src);
        const uint64_t length = resampled_length(frames, rate, c.sink_rate);
        // The length is still that of the whole file, 144000 frames at 48000 Hz or 132300 at 44100
        // Hz, although fewer will come: the stream's header, which gives the total, lies before
        // the damage.
        EXPECT_EQ(ox_playback_source_length(src.get()), length);

        // Asked from this thread while the feeder runs: once it says failed,
        // its reason is whole.
        std::vector<float> buf(2 * 1024);
        uint64_t real = 0;
        // Turns a source that never finishes into a failed test instead of a hang. The steady
        // clock is not moved by changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ox_playback_source_finished(src.get())) {
            uint32_t n = ox_playback_source_fill(src.get(), buf.data(), 1024);
            real += n;
            char why[128] = "";
            // The feeder may meet the damage while good frames still wait in the ring, so failed
            // can be true some fills before finished is.
            if (ox_playback_source_failed(src.get(), why, sizeof(why))) {
                ASSERT_EQ(why, want);
            }
            // A short fill means that the ring ran dry; the pause lets the feeder work instead of
            // spinning here.
            if (n < 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "source never finished";
        }
        char why[128] = "";
        EXPECT_TRUE(ox_playback_source_failed(src.get(), why, sizeof(why)));
        EXPECT_EQ(why, want);
        // The position counts the real frames handed out and none of the silence that short fills
        // added.
        EXPECT_EQ(ox_playback_source_position(src.get()), real);
        EXPECT_GT(real, 0u);
        // The damage begins at a third of the bytes, which is only roughly a third of the frames,
        // hence the wide limit. For the garbled cases it also shows that the source stops at the
        // error and does not go on with the intact frames behind it.
        EXPECT_LT(real, length * 2 / 3);
        // Finished for good: silence after the last real frame.
        EXPECT_EQ(ox_playback_source_fill(src.get(), buf.data(), 1024), 0u);
    }
}

TEST_F(PlaybackFile, FreeStopsAFeederInTheMiddleOfAFile) {
    const std::string path =
        write("stop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100 * 5, pattern);
    ox_playback_format fmt = make_format(FMT_S16LE, 48000, {FL, FR});
    for (int round = 0; round < 3; round++) {
        // Held as a raw pointer because the explicit free below is the step under test.
        ox_playback_source *src = ox_playback_source_new_file(&fmt, path.c_str(), nullptr, 0);
        ASSERT_NE(src, nullptr) << strerror(errno);
        std::vector<uint8_t> buf(4096 * 4);
        // One, eleven and twenty-one fills, so the feeder is stopped at different points. Even the
        // last round takes at most 21 * 4096 = 86016 of the 240000 resampled frames, which leaves
        // more than a ring of 65536 can hold, so the file is not yet read to its end.
        for (int i = 0; i <= round * 10; i++)
            ox_playback_source_fill(src, buf.data(), 4096);
        // Has to return although the feeder still has work left; if it waited for the end of the
        // file or for room in the ring, the test would hang here.
        ox_playback_source_free(src);
    }
}

} // namespace
