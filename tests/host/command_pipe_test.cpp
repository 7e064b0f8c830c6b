// The ombrix command whose stdout or stderr goes away (`ombrix ... | true`):
// the run goes on, the recording is finished, and the exit status is the
// run's own.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "command_runner.h"

namespace {

using run_result = cmdtest::result;
using cmdtest::sink;

run_result run(const std::vector<std::string> &args, sink out, sink err, const char *debug) {
    cmdtest::command c;
    c.argv = {OMBRIX_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {std::string("OMBRIX_DEBUG=") + debug};
    c.out = out;
    c.err = err;
    c.timeout_s = 60;
    return cmdtest::run(c);
}

std::string scratch_path(const std::string &name) {
    return testing::TempDir() + "ombrix-pipe-" + std::to_string(getpid()) + "-" + name;
}

// A stereo 16-bit sine at 48000 Hz, the sink's own format.
std::string sound_file(const std::string &name, uint32_t frames) {
    std::string path = scratch_path(name);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) return "";
    std::vector<short> samples(size_t(frames) * 2);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = short(12000 * std::sin(double(i / 2) * 0.0576));
    sf_writef_short(sf, samples.data(), frames);
    sf_close(sf);
    return path;
}

// Frames in the file's header, or -1 when it does not open.
long long frames_in(const std::string &path) {
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) return -1;
    sf_close(sf);
    return info.frames;
}

TEST(CommandPipe, ARunWhoseOutputIsGoneFinishesItsRecordingAndKeepsItsStatus) {
    constexpr uint32_t frames = 24000; // 0.5 s
    std::string in = sound_file("in.wav", frames);
    ASSERT_FALSE(in.empty());
    struct pipe_case {
        const char *what;
        sink out, err;
        const char *debug; // at 3 the sink logs a line every cycle
        bool bad_play;     // a run that fails: its status is 1 still
    };
    const pipe_case cases[] = {
        {"stdout gone", sink::gone, sink::capture, "2", false},
        {"stderr gone, a line every cycle", sink::capture, sink::gone, "3", false},
        {"both gone", sink::gone, sink::gone, "3", false},
        {"both gone, the run fails", sink::gone, sink::gone, "2", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string rec = scratch_path("rec.wav");
        remove(rec.c_str());
        std::vector<std::string> args = {"--play", c.bad_play ? "/nonexistent.wav" : in, "--record",
                                         rec, OSTREL_SINK_PATH};
        if (c.bad_play) args.insert(args.begin(), {"--duration", "1"});
        run_result r = run(args, c.out, c.err, c.debug);
        EXPECT_EQ(r.status, c.bad_play ? 1 : 0) << r.err;
        if (!c.bad_play) {
            EXPECT_EQ(frames_in(rec), frames);
        }
        if (c.err == sink::capture) {
            EXPECT_EQ(r.err.find("[ox."), std::string::npos) << r.err;
        }
        // what is still read gets all of it: the node line and the summary
        if (c.out == sink::capture) {
            EXPECT_NE(r.out.find("linked to playback source"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(std::to_string(frames) + " frames"), std::string::npos) << r.out;
        }
        remove(rec.c_str());
    }
    remove(in.c_str());
}

} // namespace
