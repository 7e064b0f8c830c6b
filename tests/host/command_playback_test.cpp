// What the ombrix command hands a sink, run as a user runs it: played files
// arrive sample for sample, and --duration gives each sink exactly its frames.
// The recording (--record) is what the sink was handed, so it is the witness.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "command_runner.h"

namespace {

using run_result = cmdtest::result;

// A file name of this process's own, so that runs of several build trees at
// once keep out of each other's way.
std::string scratch_path(const std::string &name) {
    return testing::TempDir() + "ombrix-playback-" + std::to_string(getpid()) + "-" + name;
}

// Runs the built ombrix with `args`; killed after a minute.
run_result run(const std::vector<std::string> &args) {
    cmdtest::command c;
    c.argv = {OMBRIX_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"OMBRIX_DEBUG=2"};
    c.timeout_s = 60;
    return cmdtest::run(c);
}

// The frame counts of the run's summary lines, in order.
std::vector<uint64_t> summary_frames(const std::string &out) {
    std::vector<uint64_t> frames;
    static const std::regex line(R"(buffers, (\d+) frames, )");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        frames.push_back(std::stoull((*it)[1]));
    return frames;
}

// Every sample of a sound file, read at full precision: integer files as
// ints (libsndfile's 32-bit scale), float files as doubles.
struct samples {
    SF_INFO info{};
    std::vector<int> ints;
    std::vector<double> reals;
};

samples read_all(const std::string &path) {
    samples s;
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &s.info);
    if (sf == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return s;
    }
    const size_t n = size_t(s.info.frames) * size_t(s.info.channels);
    const int sub = s.info.format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
        s.reals.resize(n);
        EXPECT_EQ(sf_readf_double(sf, s.reals.data(), s.info.frames), s.info.frames);
    } else {
        s.ints.resize(n);
        EXPECT_EQ(sf_readf_int(sf, s.ints.data(), s.info.frames), s.info.frames);
    }
    sf_close(sf);
    return s;
}

// Values that use every bit a format has: a fixed pseudo-random sequence.
struct bits {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Writes `frames` frames of `channels` at 48000 Hz in `subtype`: integer
// files from 32-bit codes (the full scale included), float files from
// doubles up to `peak` (which is reached exactly, both signs).
std::string write_file(const std::string &name, int subtype, int channels, uint32_t frames,
                       double peak) {
    std::string path = scratch_path(name);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return path;
    }
    const size_t n = size_t(frames) * size_t(channels);
    bits b;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        std::vector<double> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = (double(b.next() >> 11) / double(1ull << 53) * 2 - 1) * peak;
        v[0] = peak;
        v[n - 1] = -peak;
        if (subtype == SF_FORMAT_FLOAT)
            for (double &x : v)
                x = double(float(x));
        EXPECT_EQ(sf_writef_double(sf, v.data(), frames), sf_count_t(frames));
    } else {
        std::vector<int> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = int(uint32_t(b.next() >> 32));
        v[0] = std::numeric_limits<int>::max();
        v[n - 1] = std::numeric_limits<int>::min();
        EXPECT_EQ(sf_writef_int(sf, v.data(), frames), sf_count_t(frames));
    }
    sf_close(sf);
    return path;
}

// A file at the sink's rate reaches the sink bit for bit in its own format,
// floats beyond full scale too, whatever channel routing takes it there; a
// wider sink format keeps every value of a narrower file.
TEST(CommandPlayback, AFileAtTheSinkRateArrivesBitForBit) {
    const struct {
        const char *what;
        int subtype, channels;
        double peak;            // float files only
        const char *sink;       // the ostrel sink's arguments
        std::vector<int> route; // sink channel -> file channel
    } cases[] = {
        {"S32", SF_FORMAT_PCM_32, 2, 0, "stream.props={ audio.format=S32 }", {0, 1}},
        {"S32, channels swapped",
         SF_FORMAT_PCM_32,
         2,
         0,
         "stream.props={ audio.format=S32 audio.position=[ FR FL ] }",
         {1, 0}},
        {"S24", SF_FORMAT_PCM_24, 2, 0, "stream.props={ audio.format=S24 }", {0, 1}},
        {"F64", SF_FORMAT_DOUBLE, 2, 1.0, "stream.props={ audio.format=F64 }", {0, 1}},
        {"F64 mono into the fronts",
         SF_FORMAT_DOUBLE,
         1,
         1.0,
         "stream.props={ audio.format=F64 audio.channels=3 audio.position=[ FL FR FC ] }",
         {0, 0, 0}},
        {"F32 up to 3.5", SF_FORMAT_FLOAT, 2, 3.5, "stream.props={ audio.format=F32 }", {0, 1}},
        {"F32 up to 3.5 into F64",
         SF_FORMAT_FLOAT,
         2,
         3.5,
         "stream.props={ audio.format=F64 }",
         {0, 1}},
        {"S16 into S32", SF_FORMAT_PCM_16, 2, 0, "stream.props={ audio.format=S32 }", {0, 1}},
    };
    const uint32_t frames = 24000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = write_file("exact-in.wav", c.subtype, c.channels, frames, c.peak);
        const std::string out = scratch_path("exact-out.wav");
        remove(out.c_str());
        run_result r = run({"--play", in, "--record", out, OSTREL_SINK_PATH, c.sink});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(summary_frames(r.out), std::vector<uint64_t>{frames}) << r.out;
        samples a = read_all(in), b = read_all(out);
        ASSERT_EQ(b.info.frames, sf_count_t(frames));
        ASSERT_EQ(size_t(b.info.channels), c.route.size());
        EXPECT_EQ(b.info.samplerate, 48000);
        size_t differ = 0;
        for (uint32_t n = 0; n < frames; n++) {
            for (size_t k = 0; k < c.route.size(); k++) {
                const size_t i = n * c.route.size() + k, j = n * size_t(c.channels) + c.route[k];
                // a narrower file's codes sit in the top bits of libsndfile's ints
                const bool same =
                    a.ints.empty() ? a.reals[j] == b.reals[i] : a.ints[j] == b.ints[i];
                if (!same) differ++;
            }
        }
        EXPECT_EQ(differ, 0u);
        remove(in.c_str());
        remove(out.c_str());
    }
}

// round(seconds * rate) frames for each sink, the last buffer partial, at
// any graph rate and quantum, sinks at their own rates; the recording holds
// the same frames.
TEST(CommandPlayback, DurationHandsEachSinkExactlyItsFrames) {
    const struct {
        std::vector<std::string> graph; // options before the module
        std::vector<std::string> sinks; // the arguments of each ostrel sink
        std::vector<uint64_t> frames;   // of each sink, the last loaded first (as they leave)
    } cases[] = {
        // shorter than one cycle: its only buffer is partial
        {{"--rate", "1000", "--quantum", "8192", "--duration", "0.3"}, {"audio.rate=1000"}, {300}},
        {{"--duration", "0.75"}, {""}, {36000}},
        {{"--quantum", "256", "--duration", "0.5"}, {"audio.rate=44100"}, {22050}},
        {{"--rate", "44100", "--quantum", "1000", "--duration", "0.25"},
         {"audio.rate=96000"},
         {24000}},
        {{"--quantum", "8192", "--duration", "0.011"}, {"audio.rate=22050"}, {243}},
        // over before the sink has negotiated its format: it still has its share
        {{"--duration", "0.001"}, {""}, {48}},
        // two sinks of one run, each at its own rate
        {{"--quantum", "512", "--duration", "0.4"}, {"", "audio.rate=11025"}, {4410, 19200}},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.graph)
            what += a + " ";
        SCOPED_TRACE(what);
        const std::string out = scratch_path("duration.wav");
        remove(out.c_str());
        std::vector<std::string> args = c.graph;
        args.insert(args.end(), {"--record", out});
        for (const auto &sink : c.sinks)
            args.insert(args.end(), {OSTREL_SINK_PATH, sink});
        run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(summary_frames(r.out), c.frames) << r.out;
        SF_INFO info{};
        SNDFILE *sf = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        sf_close(sf);
        EXPECT_EQ(uint64_t(info.frames), c.frames.back()); // the first sink's file
        remove(out.c_str());
        // the later sinks' files, named after their nodes
        glob_t g{};
        if (glob(scratch_path("duration-*.wav").c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; i++)
                remove(g.gl_pathv[i]);
        globfree(&g);
    }
}

// With a file playing, the duration ends the run when it is the shorter.
TEST(CommandPlayback, DurationCutsAPlayedFileAtItsFrames) {
    const std::string in = write_file("long.wav", SF_FORMAT_PCM_16, 2, 48000, 0);
    run_result r = run({"--play", in, "--duration", "0.2", OSTREL_SINK_PATH, "audio.rate=44100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_frames(r.out), std::vector<uint64_t>{8820}) << r.out;
    remove(in.c_str());
}

// The case of a resampled file that lost its end: a second at 24000 Hz with
// an impulse on its first and its last frame, played into a 48000 Hz sink,
// arrives as round(frames * 48000 / 24000) frames with both impulses where
// their times put them, the last one as high as the first.
TEST(CommandPlayback, AResampledFileArrivesWholeWithItsEndsInPlace) {
    const std::string in = scratch_path("impulses-24k.wav"), out = scratch_path("impulses-48k.wav");
    const uint32_t frames = 24000;
    {
        SF_INFO info{};
        info.samplerate = 24000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *sf = sf_open(in.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << in << ": " << sf_strerror(nullptr);
        std::vector<float> v(frames, 0.0f);
        v.front() = v.back() = 0.5f;
        EXPECT_EQ(sf_writef_float(sf, v.data(), frames), sf_count_t(frames));
        sf_close(sf);
    }
    remove(out.c_str());
    run_result r = run({"--play", in, "--record", out, OSTREL_SINK_PATH,
                        "audio.rate=48000 stream.props={ audio.format=F32 }"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(summary_frames(r.out), std::vector<uint64_t>{48000}) << r.out;
    samples b = read_all(out);
    ASSERT_EQ(b.info.frames, 48000);
    ASSERT_EQ(b.info.samplerate, 48000);
    const size_t ch = size_t(b.info.channels);
    // each half holds one impulse; the resampler's passband takes the same
    // share of both
    double height[2] = {};
    const struct { size_t from, to, at; } halves[] = {{0, 24000, 0}, {24000, 48000, 47998}};
    for (int i = 0; i < 2; i++) {
        const auto &h = halves[i];
        size_t peak = h.from;
        for (size_t n = h.from; n < h.to; n++)
            if (std::fabs(b.reals[n * ch]) > std::fabs(b.reals[peak * ch])) peak = n;
        EXPECT_EQ(peak, h.at);
        height[i] = std::fabs(b.reals[peak * ch]);
    }
    EXPECT_GT(height[0], 0.35);
    EXPECT_NEAR(height[1], height[0], 0.01);
    remove(in.c_str());
    remove(out.c_str());
}

} // namespace
