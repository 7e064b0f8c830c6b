// The ombrix command, run as a child process.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "command_runner.h"
#include "sound_files.h"

namespace {

using cmdtest::count_of;
using run_result = cmdtest::result;

// Runs ombrix with `args` on the fixtures' modules; `on_output` may act on
// the output seen so far and returns true once it has acted (it is then not
// called again).
run_result run(const std::vector<std::string> &args,
               const std::function<bool(pid_t, const run_result &)> &on_output = nullptr,
               const char *debug = "2", double timeout_s = 20) {
    // Only the fields that matter here are set. Both output streams keep their default of being
    // captured, and standard input is the empty `input`, so the child reads end of file at once.
    cmdtest::command c;
    c.argv = {OMBRIX_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // The runner strips the OMBRIX_ variables before it applies `env`, so these two are what the
    // child sees whatever the developer has set. `debug` is joined to a std::string and so must
    // not be null.
    c.env = {std::string("OMBRIX_MODULE_DIR=") + FIXTURE_DIR, std::string("OMBRIX_DEBUG=") + debug};
    // A null `on_output` becomes an empty std::function here, which stands for a run that nothing
    // interferes with.
    c.on_output = on_output;
    c.timeout_s = timeout_s;
    return cmdtest::run(c);
}

// A file name of this process's own, so that test runs of several build
// trees at once keep out of each other's way.
std::string scratch_path(const std::string &name) {
    // `name` goes last so that the path keeps its extension and still ends in the name: cases
    // below look for "text.wav: " in a message that holds the whole path. Two uses of one name
    // within this process share one file, so a name must not be in use twice at the same time.
    return testing::TempDir() + "ombrix-command-" + std::to_string(getpid()) + "-" + name;
}

// Sound files for the tests, written with libsndfile: a sine of
// `amplitude` full scale in every channel.
std::string sound_file(const std::string &name, uint32_t frames, int channels = 2, int rate = 48000,
                       int subtype = SF_FORMAT_PCM_16, double amplitude = 0.5) {
    // Returns the path, or an empty string when the file could not be opened for writing. With
    // `frames` 0 the loop writes nothing and a valid WAV file without samples remains.
    std::string path = scratch_path(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) return "";
    // One interleaved frame, refilled for each step of time: one float per channel.
    std::vector<float> frame(static_cast<size_t>(channels));
    for (uint32_t i = 0; i < frames; i++) {
        // Each channel is shifted by its index in radians, so the channels differ and swapped or
        // merged ones would not compare equal. At frame 0 with amplitude 0.5, channel 0 is 0 and
        // channel 1 is 0.5 * sin(1), about 0.42.
        for (int c = 0; c < channels; c++)
            frame[size_t(c)] = float(amplitude * std::sin(2 * M_PI * 440.0 * i / rate + c));
        // The count is in frames, not samples: 1 takes `channels` floats from the buffer.
        sf_writef_float(sf, frame.data(), 1);
    }
    // Closing completes the header and flushes the samples, so it has to come before the path is
    // given to a child.
    sf_close(sf);
    return path;
}

TEST(Command, HelpListsEveryOptionAndVersionNamesTheLibrary) {
    run_result h = run({"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char *opt : {"--help", "--version", "--play FILE", "--tone HZ", "--quantum N",
                            "--no-core", "-v", "-q", "--duration SECONDS", "MODULE [ARGS]"})
        EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
    // The version is spelled out below and has to be changed together with the command's own.
    run_result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("0.3.0"), std::string::npos);
}

TEST(Command, RefusesBadCommandLines) {
    // Each entry is a whole command line. The empty one runs ombrix without any argument, which is
    // why the message below tests for it before it reads args[0].
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--no-such-option", "fixture-sink"},
        {"--duration"},
        {"--duration", "soon", "fixture-sink"},
        {"--quantum", "7", "fixture-sink"},
        {"--tone", "-5", "fixture-sink"},
        {"--no-core=yes", "fixture-sink"},
    };
    for (const auto &args : bad) {
        run_result r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
        // Counting line ends checks that a usage error says exactly one line and does not print
        // the help text as well.
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    }
}

TEST(Command, ModuleThatFailsGivesOneLineAndAFailedStatus) {
    struct failing {
        std::vector<std::string> args;
        const char *line;
    };
    // Module names and their argument strings alternate on the command line. The "" in the last
    // case is the first module's empty argument string; without it the second "fixture-sink" would
    // stand in that place.
    const failing cases[] = {
        {{"no-such-module"}, "can't find"},
        {{"fixture-noentry"}, "has no entry point"},
        {{"fixture-sink", "fail=13"}, "initialisation failed: Permission denied"},
        {{"fixture-sink", "", "fixture-sink", "fail=5"}, "initialisation failed"},
    };
    for (const auto &c : cases) {
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 3);
        // "[ox." marks a line of the host's log. A failure reported both where it happens and
        // again by its caller would count 2.
        EXPECT_EQ(count_of(r.err, "[ox."), 1u) << r.err; // the host says why, once
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // what was loaded before the failure was destroyed again
        EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), c.args.size() > 2 ? 1u : 0u);
    }
}

TEST(Command, RunsForTheDurationShowingEachNodeThenDestroysEveryModule) {
    // The same module is loaded twice, once with an empty argument string and once with
    // "connect=true", and both must be linked and reach streaming.
    run_result r = run({"--duration", "0.3", "--tone", "880", "--quantum", "256", "fixture-sink",
                        "", "fixture-sink", "connect=true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "\"fixture-sink\" Audio/Sink S16LE 48000 Hz 2 ch [ FL FR ] "
                              "linked to playback source (tone 880 Hz)"),
              2u)
        << r.out;
    EXPECT_EQ(count_of(r.err, "fixture-sink: state streaming"), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 2u) << r.err;
    // Two instances share one loaded module: each is destroyed, but the unloading happens once.
    EXPECT_EQ(count_of(r.err, "fixture-sink: unloaded"), 1u) << r.err;
}

TEST(Command, RunEndsWhenTheLastModuleHasDestroyedItself) {
    // no --duration: only the modules' own ends can stop this run
    run_result r = run({"fixture-sink", "schedule=true", "fixture-sink", "schedule=true"});
    // If the modules did not end the run, the runner would kill it after its 20 s and the status
    // would be 128 + 9 = 137, so this fails instead of hanging.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "fixture-sink: unloaded"), 1u) << r.err;
}

TEST(Command, InterruptEndsCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        // `seen` holds all output so far, and the callback returns false until the link line is in
        // it. Signalling earlier could hit the child before it is ready to handle the signal, and
        // would not test the teardown of a linked module.
        run_result r = run({"fixture-sink"}, [sig](pid_t pid, const run_result &seen) {
            if (seen.out.find("linked to") == std::string::npos) return false;
            kill(pid, sig);
            return true;
        });
        // Status 0 means that the command caught the signal and left by itself. Had the signal
        // killed it, the runner would report 130 for SIGINT (128 + 2) or 143 for SIGTERM (128 +
        // 15).
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, "fixture-sink: unloaded"), 1u) << r.err;
    }
}

TEST(Command, PlayedFileEndsTheRun) {
    std::string wav = sound_file("test.wav", 4800); // 0.1 s
    ASSERT_FALSE(wav.empty());
    // There is no --duration, so the end of the file is what has to stop this run.
    run_result r = run({"--play", wav, "fixture-sink"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("linked to playback source (file " + wav + ")"), std::string::npos)
        << r.out;
    EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 1u) << r.err;
    // a file that cannot be played fails the stream, which ends its module
    run_result bad = run({"--play", "/nonexistent.wav", "--duration", "2", "fixture-sink"});
    // Status 1 is a failure during the run, unlike 2 for a bad command line and 3 for a module
    // that does not load or initialise.
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_NE(bad.err.find("can't play /nonexistent.wav: No such file or directory"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(count_of(bad.err, "fixture-sink: destroy"), 1u) << bad.err;
    remove(wav.c_str());
}

TEST(Command, VerboseAndQuietMoveTheGlobalLevel) {
    // the environment sets WARN (2): -v shows INFO, -q -q hides even errors
    run_result v = run({"-v", "--duration", "0.1", "fixture-sink", "no-stream=true"});
    EXPECT_EQ(v.status, 0);
    // Exactly one INFO line is expected, the loader's, so another INFO message on this path would
    // break the count.
    EXPECT_EQ(count_of(v.err, "I "), 1u) << v.err;
    EXPECT_NE(v.err.find("module fixture-sink: loaded from"), std::string::npos) << v.err;
    // Each -q lowers the level by one, from 2 to 1 to 0. The status still tells of the failure
    // when nothing is logged.
    run_result q = run({"-q", "-q", "no-such-module"});
    EXPECT_EQ(q.status, 3);
    EXPECT_EQ(q.err.find("[ox."), std::string::npos) << q.err;
    // The control run: without -v the line is absent, so it was the option that showed it above.
    run_result plain = run({"--duration", "0.1", "fixture-sink", "no-stream=true"});
    EXPECT_EQ(plain.err.find("loaded from"), std::string::npos) << plain.err;
}

TEST(Command, DebugVariableSetsGlobalAndTopicLevels) {
    // the global level stays at errors; the loader's topic shows INFO
    run_result r =
        run({"--duration", "0.1", "fixture-sink", "no-stream=true"}, nullptr, "1,ox.mod*:3");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("I "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("module fixture-sink: loaded from"), std::string::npos) << r.err;
    run_result bad =
        run({"--duration", "0.1", "fixture-sink", "no-stream=true"}, nullptr, "mod.*:9");
    // A setting that does not parse is reported but does not stop the run.
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.err.find("OMBRIX_DEBUG=\"mod.*:9\" does not parse"), std::string::npos)
        << bad.err;
}

TEST(Command, NoCoreMakesModulesConnectThemselves) {
    run_result r = run({"--no-core", "--duration", "0.2", "fixture-sink"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("linked to playback source"), std::string::npos) << r.out;
}

} // namespace

namespace {

// Writes `content` byte for byte, in binary mode and by its size, so it may hold NUL bytes. The
// corrupt file below depends on this, and is built with an explicit length of 20 because a plain C
// string would end at its first NUL. Returns an empty string when the file cannot be opened.
std::string text_file(const std::string &name, const std::string &content) {
    std::string path = scratch_path(name);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
}

// Replaces "@NAME@" in each argument by its file.
std::vector<std::string> with_files(std::vector<std::string> args,
                                    const std::vector<std::pair<std::string, std::string>> &files) {
    // `args` is a copy, so the table of cases keeps its keys. The search starts again at the front
    // after each replacement and stops when the key is gone, so a path must not contain its own
    // key.
    for (auto &a : args)
        for (const auto &[key, path] : files)
            for (size_t p; (p = a.find(key)) != std::string::npos;)
                a.replace(p, key.size(), path);
    return args;
}

const std::string ostrel = OSTREL_SINK_PATH;

// What a user types, the exit status, and a fragment of what must be said.
struct command_case {
    std::vector<std::string> args;
    int status;
    const char *says; // in stderr or stdout
    // Rows that leave this out run at level 2; those that look for a module's INFO lines raise its
    // topic here.
    const char *debug = "2";
};

} // namespace

TEST(Command, ExitStatusAndMessageForWhatUsersType) {
    // The files are made once, before the first case, and shared by all rows, so no case may
    // change or remove them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"@TWO@", sound_file("two.wav", 96000)},
        {"@SHORT@", sound_file("short.wav", 4800)},
        {"@ONE@", sound_file("one.wav", 1)},
        {"@EMPTY@", sound_file("empty.wav", 0)},
        {"@TEXT@", text_file("text.wav", "this is not a sound file\n")},
        {"@CORRUPT@", text_file("corrupt.wav", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20) +
                                                   std::string(8, '\xff'))},
        {"@DIR@", testing::TempDir()},
    };
    // Some expected numbers are derived. A tone must lie below half the rate, so 4000 Hz at rate
    // 8000 is just refused. One stereo 16-bit frame is 2 * 2 = 4 bytes, the buffer size for the
    // one-frame file. For 4800 frames the size 2816 is 704 frames, what remains after 4096 have
    // gone out in whole buffers. A sine of amplitude 0.5 peaks at 20 * log10(0.5), about -6.0
    // dBFS, in both channels.
    const command_case cases[] = {
        // usage errors: nothing is loaded
        {{}, 2, "no module given"},
        {{""}, 2, "empty module name"},
        {{"--play", "", "fixture-sink"}, 2, "--play wants a file name"},
        {{"--play", "@SHORT@", "--play", "@SHORT@", "fixture-sink"}, 2, "--play is given twice"},
        {{"fixture-sink", "--duration", "1"}, 2, "options go before the first module"},
        {{"-vx", "fixture-sink"}, 2, "unknown option -x in -vx"},
        {{"--duration", "1e17", "fixture-sink"}, 2, "--duration wants seconds"},
        {{"--duration", "inf", "fixture-sink"}, 2, "--duration wants a number"},
        {{"--duration", "0", "fixture-sink"}, 2, "--duration wants seconds"},
        {{"--rate", "1e20", "fixture-sink"},
         2,
         "--rate wants a whole number of Hz from 1 to 768000"},
        {{"--rate", "0", "fixture-sink"}, 2, "--rate wants"},
        {{"--rate", "44100.5", "fixture-sink"}, 2, "--rate wants"},
        {{"--tone", "30000", "fixture-sink"}, 2, "--tone 30000 Hz is not below half"},
        {{"--rate", "8000", "--tone", "4000", "fixture-sink"}, 2, "not below half"},
        {{"--quantum", "1e9", "fixture-sink"}, 2, "--quantum wants a whole number from 32 to 8192"},
        {{"--record", "out.xyz", "fixture-sink"}, 2, "--record out.xyz"},
        {{"--play", "@DIR@", "fixture-sink"}, 2, "is a directory, not a regular file"},
        // a module that can't be loaded or initialised
        {{"no-such-module"}, 3, "can't find"},
        {{ostrel, "stream.props={ audio.rate=44100"}, 3, "at byte"},
        // failures during the run name the file and the node
        {{"--play", "/nonexistent.wav", "fixture-sink"},
         1,
         "\"fixture-sink\": can't play /nonexistent.wav: No such file or directory"},
        {{"--play", "@TEXT@", "fixture-sink"}, 1, "text.wav: "},
        {{"--play", "@CORRUPT@", "fixture-sink"}, 1, "corrupt.wav: "},
        {{ostrel, "audio.rate=4294967295"}, 1, "rate 4294967295 Hz is not served (1 to 768000 Hz)"},
        {{ostrel, "audio.rate=10000000"}, 1, "rate 10000000 Hz is not served"},
        {{ostrel, "audio.rate=100"}, 1, "tone 440 Hz is not below half"},
        // with two sinks, the one that failed is named
        {{"--duration", "0.3", "fixture-sink", "", ostrel,
          "node.name=second audio.rate=2147483647"},
         1,
         "\"second\": rate 2147483647 Hz is not served"},
        // runs that succeed
        {{"--duration", "0.1", "fixture-sink"}, 0, "linked to playback source (tone 440 Hz)"},
        {{"-vv", "--duration", "0.1", ostrel}, 0, "D 20"},
        {{"-v", "-v", "--duration", "0.1", ostrel}, 0, "D 20"},
        {{"--duration", "0.1", "fixture-sink", "no-stream=true"},
         0,
         "OMBRIX_DEBUG=\"mod.*:4:5\" does not parse",
         "mod.*:4:5"},
        {{"--play", "@EMPTY@", ostrel}, 0, " 0 buffers, 0 frames, 0.000 s"},
        {{"--play", "@ONE@", ostrel}, 0, "got buffer of size 4 and", "2,mod.ostrel-sink:3"},
        {{"--play", "@SHORT@", ostrel}, 0, "got buffer of size 2816 and", "2,mod.ostrel-sink:3"},
        {{"--play", "@SHORT@", ostrel}, 0, "4800 frames, 0.100 s, 0 cycles without a buffer"},
        {{"--play", "@SHORT@", ostrel}, 0, "peak -6.0 -6.0 dBFS"},
        // --duration and --play: whichever ends first
        {{"--duration", "0.2", "--play", "@TWO@", "fixture-sink"}, 0, "frames"},
        {{"--duration", "100", "--play", "@SHORT@", "fixture-sink"}, 0, "4800 frames"},
    };
    for (const auto &c : cases) {
        auto args = with_files(c.args, files);
        std::string line;
        for (const auto &a : args)
            line += "'" + a + "' ";
        // The trace lasts for this pass of the loop and adds the command line, with the real file
        // names, to each failure below.
        SCOPED_TRACE(line);
        run_result r = run(args, nullptr, c.debug);
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        // The text may be on either stream: errors and log lines go to stderr, the link line and
        // the summary to stdout.
        EXPECT_TRUE(r.err.find(c.says) != std::string::npos ||
                    r.out.find(c.says) != std::string::npos)
            << c.says << "\n--- stderr\n"
            << r.err << "--- stdout\n"
            << r.out;
        // The undefined behaviour sanitizer by default prints its report and carries on, so the
        // exit status alone would not show it.
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err; // no UB report
        if (c.status == 2) {
            EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        }
    }
    // "@DIR@" stands for the shared temporary directory, not a file made here, and `remove` would
    // delete a directory too if it were empty.
    for (const auto &f : files)
        if (f.first != "@DIR@") remove(f.second.c_str());
}

// The progress line is for people: on a terminal it is rewritten in place
// while a file plays, and a pipe never sees it.
TEST(Command, ProgressShowsOnATerminalOnly) {
    std::string wav = sound_file("progress.wav", 24000); // 0.5 s
    ASSERT_FALSE(wav.empty());
    run_result piped = run({"--play", wav, "fixture-sink"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    // "\033[K" is the terminal sequence that erases to the end of the line. The progress line uses
    // it for each redraw, so its absence shows that none was written.
    EXPECT_EQ(piped.out.find("\033[K"), std::string::npos) << piped.out;

    // The record is built by hand because the `run` above always captures through a pipe. Here
    // standard output is a pseudo-terminal and stderr is dropped, so log lines cannot mix with the
    // progress line.
    cmdtest::command c;
    c.argv = {OMBRIX_BIN, "--play", wav, "fixture-sink"};
    c.env = {std::string("OMBRIX_MODULE_DIR=") + FIXTURE_DIR};
    c.out = cmdtest::sink::terminal;
    c.err = cmdtest::sink::discard;
    run_result t = cmdtest::run(c);
    EXPECT_EQ(t.status, 0);
    const std::string &out = t.out;
    // The position is matched only up to "0:00.", since the moment of a redraw varies. The file
    // lasts 24000 / 48000 = 0.5 s, so any position before its end begins like this, and the total
    // is fixed at 0:00.5.
    EXPECT_NE(out.find("\r\033[K" + wav + ": 0:00."), std::string::npos) << out;
    EXPECT_NE(out.find(" / 0:00.5"), std::string::npos) << out;
    // the summary comes on a line of its own after the progress is cleared
    EXPECT_NE(out.find("\r\033[Knode "), std::string::npos) << out;
    remove(wav.c_str());
}

namespace {

using soundtest::read_sound;
using soundtest::sound;

} // namespace

// What the sink was handed, recorded: a file already in the sink's format
// comes back sample for sample, and through resampling the length is the
// file's duration at the sink's rate.
TEST(Command, RecordingGivesBackWhatTheSinkReceived) {
    // `subtype` and `channels` describe both the file played and the recording expected, so the
    // `sink` arguments of a row must ask for the same sample format and channel count.
    // `expect_frames` counts at the sink's rate: 24000 frames at 48000 Hz become 24000 * 44100 /
    // 48000 = 22050.
    struct record_case {
        int subtype, channels, file_rate;
        uint32_t frames;
        const char *sink; // the ostrel sink's arguments
        const char *ext;
        uint32_t expect_frames;
    };
    const record_case cases[] = {
        {SF_FORMAT_PCM_16, 2, 48000, 24000, "", "wav", 24000},
        {SF_FORMAT_PCM_16, 1, 48000, 4000, "audio.channels=1 audio.position=[ MONO ]", "wav", 4000},
        {SF_FORMAT_PCM_16, 2, 48000, 300, "", "flac", 300}, // shorter than one buffer
        {SF_FORMAT_PCM_16, 2, 48000, 0, "", "wav", 0},
        {SF_FORMAT_FLOAT, 2, 48000, 9000, "stream.props={ audio.format=F32 }", "wav", 9000},
        {SF_FORMAT_FLOAT, 1, 48000, 700,
         "stream.props={ audio.format=F32 } audio.channels=1 audio.position=[ MONO ]", "wav", 700},
        {SF_FORMAT_FLOAT, 6, 48000, 5000,
         "stream.props={ audio.format=F32 audio.channels=6 audio.position=[ FL FR FC LFE RL RR ] }",
         "wav", 5000},
        // resampled: the frames are the duration at the sink's rate
        {SF_FORMAT_PCM_16, 2, 48000, 24000, "audio.rate=44100", "wav", 22050},
        {SF_FORMAT_PCM_16, 2, 22050, 22050, "audio.rate=96000", "wav", 96000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sink) + " " + std::to_string(c.channels) + " ch, " +
                     std::to_string(c.frames) + " frames");
        std::string in = sound_file("record-in.wav", c.frames, c.channels, c.file_rate, c.subtype);
        std::string out = scratch_path(std::string("record-out.") + c.ext);
        // The rows share their file names. A recording left from before could otherwise be read as
        // this run's result.
        remove(out.c_str());
        std::vector<std::string> args = {"--play", in, "--record", out, ostrel};
        // A row without sink arguments leaves the string off, so the module's path is then the
        // last argument.
        if (*c.sink) args.emplace_back(c.sink);
        run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        // `run` has waited for the child to exit, so the recording is no longer being written when
        // it is read.
        sound a = read_sound(in), b = read_sound(out);
        ASSERT_EQ(b.info.channels, c.channels) << r.err;
        EXPECT_EQ(uint32_t(b.info.frames), c.expect_frames);
        EXPECT_EQ(b.info.format & SF_FORMAT_SUBMASK, c.subtype);
        // Samples are compared only where nothing was resampled: the file is at 48000 Hz and the
        // sink's arguments do not name another rate. WAV and FLAC both keep these samples without
        // loss, so exact equality can be asked for.
        if (c.file_rate == 48000 && strstr(c.sink, "audio.rate") == nullptr) {
            EXPECT_EQ(b.info.samplerate, a.info.samplerate);
            EXPECT_TRUE(a.samples == b.samples);
        }
        remove(in.c_str());
        remove(out.c_str());
    }
}

// A container that cannot hold the sink's samples is refused before the
// sink runs, by name.
TEST(Command, RecordingRefusesWhatTheContainerCannotHold) {
    std::string out = scratch_path("refused.flac");
    // The last check is that no file exists, so one left from before must go first.
    remove(out.c_str());
    run_result r =
        run({"--duration", "1", "--record", out, ostrel, "stream.props={ audio.format=F32 }"});
    // The command line itself is valid, so this counts as a failure of the run (1) and not as a
    // usage error (2).
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("can't record: " + out + ": flac can't hold F32"), std::string::npos)
        << r.err;
    struct stat st;
    // `stat` returns nonzero when the path does not exist, so the refusal must come before the
    // output file is opened.
    EXPECT_NE(stat(out.c_str(), &st), 0); // nothing was created
}
