// Recordings made by the real ombrix, read back with libsndfile: every
// container the installed libsndfile writes, the file a signal or a kill
// leaves, and a disk that fills up during the run.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "command_runner.h"
#include "sound_files.h"

namespace {

using soundtest::read_sound;
using soundtest::sound;
using ::testing::HasSubstr;

using run_result = cmdtest::result;

// Runs `args` (the program first) with the ombrix environment; `on_output`
// may act on the output seen so far and returns true once it has acted.
run_result spawn(const std::vector<std::string> &args,
                 const std::function<bool(pid_t, const run_result &)> &on_output = nullptr,
                 double timeout_s = 30) {
    cmdtest::command c;
    c.argv = args;
    c.env = {std::string("OMBRIX_MODULE_DIR=") + FIXTURE_DIR, "OMBRIX_DEBUG=2"};
    c.on_output = on_output;
    c.timeout_s = timeout_s;
    return cmdtest::run(c);
}

std::vector<std::string> ombrix(std::vector<std::string> args) {
    args.insert(args.begin(), OMBRIX_BIN);
    return args;
}

// A sine of amplitude 0.5 in every channel, written with libsndfile.
void sound_file(const std::string &path, uint32_t frames, int channels = 2, int rate = 48000) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    std::vector<short> frame(static_cast<size_t>(channels));
    for (uint32_t i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++)
            frame[size_t(c)] = short(16384 * std::sin(2 * M_PI * 440.0 * i / rate + c));
        sf_writef_short(sf, frame.data(), 1);
    }
    sf_close(sf);
}

// The lengths a WAV file's header states, and where its data starts.
struct wav_header {
    bool ok = false;
    uint64_t file_size = 0, riff_size = 0, data_offset = 0, data_size = 0;
};

wav_header read_wav_header(const std::string &path) {
    wav_header h;
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        return uint64_t(uint8_t(bytes[at])) | uint64_t(uint8_t(bytes[at + 1])) << 8 |
               uint64_t(uint8_t(bytes[at + 2])) << 16 | uint64_t(uint8_t(bytes[at + 3])) << 24;
    };
    h.file_size = bytes.size();
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return h;
    h.riff_size = u32(4);
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint64_t size = u32(at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            h.data_offset = at + 8;
            h.data_size = size;
            h.ok = true;
            break;
        }
        at += 8 + size + (size & 1);
    }
    return h;
}

// The frames of the first summary line.
uint64_t summary_frames(const std::string &out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(" buffers, ([0-9]+) frames, "))) return 0;
    return std::stoull(m[1]);
}

// Runs until the node line is there and `after` has passed, then sends `sig`.
std::function<bool(pid_t, const run_result &)> signal_after_link(int sig, int after_ms) {
    return [sig, after_ms](pid_t pid, const run_result &seen) {
        if (seen.out.find("linked to") == std::string::npos) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        kill(pid, sig);
        return true;
    };
}

// Files of the test, in a directory of its own.
using Recording = soundtest::ScratchDir;

// Played into a sink of the file's own format, a lossless container gives
// back the file sample for sample; a lossy one the same sound.
TEST_F(Recording, EveryContainerTheLibraryWritesIsRecorded) {
    const uint32_t frames = 12000;
    sound_file(at("stereo.wav"), frames, 2);
    sound_file(at("mono.wav"), frames, 1);
    sound_file(at("mono16k.wav"), frames, 1, 16000);
    const std::string mono = "audio.channels=1 audio.position=[ MONO ]";
    const struct {
        const char *ext;
        bool mono; // the container takes one channel only
        int major;
        bool lossy;
        int rate = 48000;
    } cases[] = {
        {"wav", false, SF_FORMAT_WAV, false},       {"w64", false, SF_FORMAT_W64, false},
        {"rf64", false, SF_FORMAT_RF64, false},     {"aiff", false, SF_FORMAT_AIFF, false},
        {"aif", false, SF_FORMAT_AIFF, false},      {"aifc", false, SF_FORMAT_AIFF, false},
        {"caf", false, SF_FORMAT_CAF, false},       {"au", false, SF_FORMAT_AU, false},
        {"snd", false, SF_FORMAT_AU, false},        {"flac", false, SF_FORMAT_FLAC, false},
        {"raw", false, SF_FORMAT_RAW, false},       {"sf", false, SF_FORMAT_IRCAM, false},
        {"voc", false, SF_FORMAT_VOC, false},       {"paf", false, SF_FORMAT_PAF, false},
        {"mat", false, SF_FORMAT_MAT4, false},      {"avr", false, SF_FORMAT_AVR, false},
        {"pvf", false, SF_FORMAT_PVF, false},       {"mpc", false, SF_FORMAT_MPC2K, false},
        {"htk", true, SF_FORMAT_HTK, false, 16000}, {"iff", true, SF_FORMAT_SVX, false},
        {"sds", true, SF_FORMAT_SDS, false},        {"ogg", false, SF_FORMAT_OGG, true},
        {"oga", true, SF_FORMAT_OGG, true},         {"opus", false, SF_FORMAT_OGG, true},
        {"mp3", false, SF_FORMAT_MPEG, true},       {"m1a", true, SF_FORMAT_MPEG, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string in = at(c.rate != 48000 ? "mono16k.wav"
                                  : c.mono        ? "mono.wav"
                                                  : "stereo.wav");
        const std::string out = at(std::string("out.") + c.ext);
        std::vector<std::string> args = {"--play", in, "--record", out, OSTREL_SINK_PATH};
        if (c.mono) args.push_back(mono + " audio.rate=" + std::to_string(c.rate));
        run_result r = spawn(ombrix(args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_frames(r.out), frames) << r.out;

        const int channels = c.mono ? 1 : 2;
        SF_INFO raw{};
        raw.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16;
        raw.samplerate = c.rate;
        raw.channels = channels;
        sound a = read_sound(in), b = read_sound(out, c.major == SF_FORMAT_RAW ? &raw : nullptr);
        EXPECT_EQ(b.info.format & SF_FORMAT_TYPEMASK, c.major);
        EXPECT_EQ(b.info.samplerate, c.rate);
        ASSERT_EQ(b.info.channels, channels);
        ASSERT_EQ(b.samples.size(), a.samples.size());
        if (!c.lossy) {
            EXPECT_TRUE(a.samples == b.samples);
            continue;
        }
        // Lossy: not bit-exact, but the same sound away from the ends.
        double sum = 0;
        size_t n = 0;
        for (size_t i = a.samples.size() / 10; i < a.samples.size() * 9 / 10; i++, n++)
            sum += (a.samples[i] - b.samples[i]) * (a.samples[i] - b.samples[i]);
        EXPECT_LT(std::sqrt(sum / double(n)), 0.05);
        EXPECT_FALSE(a.samples == b.samples);
    }
}

// An encoder that cannot take the sink's rate or channels is refused before
// the sink runs, saying what it takes; nothing is created.
TEST_F(Recording, ALossyEncoderRefusesWhatItCannotTake) {
    const struct {
        const char *ext;
        const char *sink;
        const char *says;
    } cases[] = {
        {"opus", "audio.rate=44100",
         "Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz"},
        {"mp3", "audio.rate=96000",
         "MPEG layer III takes 8000, 11025, 12000, 16000, 22050, 24000, "
         "32000, 44100 or 48000 Hz, not 96000 Hz"},
        {"mp3", "audio.channels=6 audio.position=[ FL FR FC LFE RL RR ]",
         "MPEG layer III takes at most 2 channels, not 6"},
        {"ogg", "audio.rate=384000", "Vorbis takes 1 to 255999 Hz, not 384000 Hz"},
        {"htk", "audio.channels=1 audio.position=[ MONO ]",
         "htk takes rates of a whole number of 100 ns periods, not 48000 Hz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sink);
        const std::string out = at(std::string("refused.") + c.ext);
        run_result r =
            spawn(ombrix({"--duration", "5", "--record", out, OSTREL_SINK_PATH, c.sink}));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr("can't record: " + out + ": " + c.says));
        EXPECT_LT(r.seconds, 4.0); // the run did not wait for its duration
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0);
    }
}

// A signal that ends the run finishes the file: its header states exactly
// the frames the summary counts, and they are the played file's first ones.
TEST_F(Recording, EachHandledSignalLeavesAFinishedFile) {
    const uint32_t total = 48000 * 20;
    sound_file(at("long.wav"), total);
    const sound played = read_sound(at("long.wav"));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string out = at("signalled.wav");
        run_result r = spawn(ombrix({"--play", at("long.wav"), "--record", out, OSTREL_SINK_PATH}),
                             signal_after_link(sig, 300));
        EXPECT_EQ(r.status, 0) << r.err;
        const uint64_t frames = summary_frames(r.out);
        EXPECT_GT(frames, 0u) << r.out;
        EXPECT_LT(frames, total) << r.out;
        wav_header h = read_wav_header(out);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.riff_size + 8, h.file_size);
        EXPECT_EQ(h.data_size, frames * 4);
        EXPECT_EQ(h.data_offset + h.data_size, h.file_size);
        sound s = read_sound(out);
        EXPECT_EQ(uint64_t(s.info.frames), frames);
        EXPECT_TRUE(std::equal(s.samples.begin(), s.samples.end(), played.samples.begin()));
    }
}

// A process killed outright finalises nothing, but the header it kept
// current says (nearly) all the frames the file holds.
TEST_F(Recording, AKilledRunLeavesAFileThatReadsUpToWhatWasWritten) {
    // The most the header may lag: its interval (50 ms) and a chunk of the
    // reader's, at 4 bytes a frame.
    const uint64_t lag_bytes = (48000 / 20 + 1024) * 4;
    for (const char *ext : {"wav", "aiff", "caf", "au", "w64"}) {
        SCOPED_TRACE(ext);
        const std::string out = at(std::string("killed.") + ext);
        run_result r =
            spawn(ombrix({"--record", out, OSTREL_SINK_PATH}), signal_after_link(SIGKILL, 700));
        EXPECT_EQ(r.status, 128 + SIGKILL);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        sound s = read_sound(out);
        const uint64_t bytes = uint64_t(s.info.frames) * 4;
        EXPECT_GT(s.info.frames, 48000 / 4); // a quarter of a second, at least
        EXPECT_LE(bytes, uint64_t(st.st_size));
        EXPECT_LT(uint64_t(st.st_size) - bytes, lag_bytes + 8192); // a header's room
        if (strcmp(ext, "wav") == 0) {
            // The header itself, not a lenient reader's guess.
            wav_header h = read_wav_header(out);
            ASSERT_TRUE(h.ok);
            EXPECT_GT(h.data_size, 0u);
            EXPECT_LE(h.data_offset + h.data_size, h.file_size);
            EXPECT_LT(h.file_size - h.data_offset - h.data_size, lag_bytes);
        }
    }
}

// The voluntary context switches of the thread of `pid` named `name`: how
// often it went to sleep. -1 when there is no such thread.
long long sleeps_of(pid_t pid, const std::string &name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        if (!std::getline(comm, n) || n != name) continue;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stoll(line.substr(line.find(':') + 1));
    }
    return -1;
}

// The taps' reader sleeps until a cycle hands it frames: its wake-ups follow
// the graph's cycles, whatever their length, and none come between them.
TEST_F(Recording, TheTapReaderWakesWithTheCycles) {
    for (int quantum : {1024, 8192}) {
        SCOPED_TRACE("quantum " + std::to_string(quantum));
        long long slept = -1;
        const double cycles = 48000.0 / quantum; // in the second measured
        run_result r = spawn(ombrix({"--quantum", std::to_string(quantum), "--record",
                                     at("cycles.wav"), "fixture-sink"}),
                             [&](pid_t pid, const run_result &seen) {
                                 if (seen.out.find("linked to") == std::string::npos) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                 long long first = sleeps_of(pid, "ox-tap");
                                 std::this_thread::sleep_for(std::chrono::seconds(1));
                                 long long then = sleeps_of(pid, "ox-tap");
                                 if (first >= 0 && then >= 0) slept = then - first;
                                 kill(pid, SIGINT);
                                 return true;
                             });
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_GE(slept, 0) << "no reader thread";
        // About one sleep a cycle (a write to the file may take one of its own).
        EXPECT_LE(double(slept), 1.5 * cycles + 3);
        EXPECT_GE(double(slept), cycles / 4);
    }
}

// How this process can have a tmpfs of its own: "unshare -m" as root,
// "unshare -rm" in a user namespace; empty when neither works.
std::vector<std::string> namespace_prefix() {
    for (const char *opt : {"-m", "-rm"})
        if (spawn({"unshare", opt, "true"}).status == 0) return {"unshare", opt};
    return {};
}

// A disk that fills up fails the recording when it happens: the run ends at
// once with status 1, and the file keeps what was written, its header valid.
TEST_F(Recording, AFullDiskEndsTheRunAtOnceAndKeepsAValidFile) {
    std::vector<std::string> args = namespace_prefix();
    if (args.empty())
        GTEST_SKIP() << "no tmpfs to fill: neither \"unshare -m\" (root) nor \"unshare -rm\" (user "
                        "namespaces) works here";
    const uint32_t total = 48000 * 10;
    sound_file(at("ten.wav"), total);
    const std::string mnt = at("mnt"), copy = at("copy.wav"), rec = mnt + "/rec.wav";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // 256 KiB hold 1.4 s of S16 stereo at 48000 Hz; the file is copied out
    // before the namespace and its tmpfs go.
    const char *script = "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 99; d=$1 o=$2; "
                         "shift 2; \"$@\"; s=$?; cp \"$d/rec.wav\" \"$o\"; exit $s";
    for (const std::string &a :
         {std::string("sh"), std::string("-c"), std::string(script), std::string("sh"), mnt, copy,
          std::string(OMBRIX_BIN), std::string("--play"), at("ten.wav"), std::string("--record"),
          rec, std::string(OSTREL_SINK_PATH)})
        args.push_back(a);
    run_result r = spawn(args);
    ASSERT_NE(r.status, 99) << "the tmpfs could not be mounted: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("recording failed: " + rec + ": "));
    EXPECT_THAT(r.err, HasSubstr("No space left on device"));
    // Once, when it happened: not again when the sink leaves.
    EXPECT_EQ(r.err.find("recording failed"), r.err.rfind("recording failed")) << r.err;
    // It ended when the disk filled, long before the played file did.
    EXPECT_LT(r.seconds, 6.0);
    const uint64_t frames = summary_frames(r.out);
    EXPECT_GT(frames, 0u) << r.out;
    EXPECT_LT(frames, total / 2) << r.out;

    wav_header h = read_wav_header(copy);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.riff_size + 8, h.file_size);
    EXPECT_EQ(h.data_offset + h.data_size, h.file_size);
    EXPECT_GT(h.data_size, 200000u);
    sound s = read_sound(copy), played = read_sound(at("ten.wav"));
    EXPECT_EQ(uint64_t(s.info.frames), h.data_size / 4);
    EXPECT_TRUE(std::equal(s.samples.begin(), s.samples.end(), played.samples.begin()));
}

} // namespace
