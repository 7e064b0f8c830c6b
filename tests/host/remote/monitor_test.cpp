// `ombrix record --monitor`: a real daemon process, the real ostrel sink in
// it or in a client process, and a real recorder process, over sockets in a
// runtime directory of the test's own. The monitor's file is held against
// the daemon's own --record of the same sink.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "daemon_process.h"
#include "played_file.h"
#include "sound_files.h"

using remotetest::count_of;
using remotetest::number_after;
using remotetest::number_before;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;
using remotetest::sound_file;
using remotetest::taken;
using remotetest::taken_of;
using soundtest::read_sound;

namespace {

// The list is taken by value, so the caller's own stays unchanged. The sink's path and its
// argument string go on as one adjacent pair, after whatever options the caller has already put
// in.
std::vector<std::string> with_sink(std::vector<std::string> v, const std::string &args) {
    v.push_back(OSTREL_SINK_PATH);
    v.push_back(args);
    return v;
}

// The four rows below are half of the eight possible combinations, yet any two of the three flags
// still meet in all four of their pairings.
struct monitor_case {
    const char *name;
    bool play;        // the daemon plays a file, else its tone
    bool f32;         // the sink's format: F32, else S16
    bool remote_sink; // the sink runs in a client, else in the daemon
};

// The remote sinks leave while the recorder runs (it ends by itself); the
// recorder of a sink in the daemon is ended by a signal.
const monitor_case monitor_cases[] = {
    {"tone S16, sink in the daemon", false, false, false},
    {"tone F32, sink in a client", false, true, true},
    {"file S16, sink in a client", true, false, true},
    {"file F32, sink in the daemon", true, true, false},
};

} // namespace

// The recorder's own output says at which frame of the sink it joined and how many frames it took.
// That span is cut out of the daemon's recording and must equal the monitor's file sample for
// sample, with no tolerance.
TEST(Monitor, RecordsExactlyWhatTheDaemonRecordsOfTheSinkFromWhereItJoined) {
    for (const auto &c : monitor_cases) {
        SCOPED_TRACE(c.name);
        runtime_dir dir;
        std::string rec = dir.path + "/daemon.wav", mon = dir.path + "/monitor.wav";
        std::string sink_args =
            std::string("node.name=snk") + (c.f32 ? " stream.props={ audio.format=F32 }" : "");
        std::vector<std::string> daemon_args = {"serve", "--record", rec};
        if (c.play) {
            daemon_args.push_back("--play");
            daemon_args.push_back(sound_file(dir, 48000 * 6));
        } else {
            daemon_args.push_back("--tone");
            daemon_args.push_back("440");
        }
        if (!c.remote_sink) daemon_args = with_sink(daemon_args, sink_args);
        // Declared after dir, so these are destroyed before the directory that holds their sockets
        // and files.
        process daemon, client, recorder;
        ASSERT_TRUE(daemon.start(daemon_args));
        ASSERT_TRUE(serving());
        if (c.remote_sink) {
            // The duration makes the client end by itself, which takes the sink out of the graph
            // while the recorder is still linked to it.
            ASSERT_TRUE(
                client.start(with_sink({"--remote", "ombrix-0", "--duration", "2"}, sink_args)));
        }
        // The recorder may only start once the sink is announced: a name that matches no sink ends
        // it with status 1 instead of making it wait.
        ASSERT_TRUE(daemon.wait_text("\"snk\" Audio/Sink")) << daemon.all();
        ASSERT_TRUE(recorder.start({"record", "--monitor", "snk", mon}));
        ASSERT_TRUE(recorder.wait_text("linked to monitor of node")) << recorder.all();
        EXPECT_NE(recorder.out().find(c.f32 ? " F32LE 48000 Hz 2 ch" : " S16LE 48000 Hz 2 ch"),
                  std::string::npos)
            << recorder.out();
        // A sink that leaves is a normal end for the recorder, status 0 without any signal, unlike
        // a daemon that dies under it, which gives status 1.
        if (c.remote_sink) {
            EXPECT_EQ(client.wait_end(15), 0) << client.all();
            EXPECT_EQ(recorder.wait_end(10), 0) << recorder.all();
            EXPECT_NE(recorder.err().find("the monitored node"), std::string::npos);
            EXPECT_NE(recorder.err().find("\"snk\" left the graph; " + mon + " is finished"),
                      std::string::npos)
                << recorder.err();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            // The file row ends the recorder with SIGHUP and the tone row with SIGINT. Both must
            // finish the file and exit with 0, as SIGTERM must in the next test.
            recorder.signal(c.play ? SIGHUP : SIGINT);
            EXPECT_EQ(recorder.wait_end(10), 0) << recorder.all();
        }
        // The daemon has to end before its recording is read, since only then is that file
        // complete.
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();

        taken t = taken_of(recorder.out());
        ASSERT_GT(t.frames, 0) << recorder.out();
        EXPECT_EQ(t.delay, 0) << recorder.out();
        EXPECT_EQ(t.lost, 0) << recorder.out();
        soundtest::sound monitored = read_sound(mon);
        // The & belongs to got alone, which refers into monitored; all is a vector of its own and
        // so outlives the temporary it is taken from.
        std::vector<double> &got = monitored.samples, all = read_sound(rec).samples;
        EXPECT_EQ(monitored.info.format & SF_FORMAT_SUBMASK,
                  c.f32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
        ASSERT_EQ(got.size(), size_t(t.frames) * 2);
        // Asserted, not just expected, because the slice below would otherwise run past the end of
        // the daemon's samples.
        ASSERT_LE(size_t(t.first + t.frames) * 2, all.size());
        // Frames become samples by the factor 2 for stereo: joined at frame 1024 with 48000 frames
        // taken, the slice is samples 2048 up to, but not including, 98048.
        std::vector<double> same(all.begin() + t.first * 2, all.begin() + (t.first + t.frames) * 2);
        EXPECT_TRUE(got == same);
        // Two silent files would also compare equal. The maximum exists because frames was
        // asserted to be above zero.
        EXPECT_GT(*std::max_element(got.begin(), got.end()), 0.1); // not silence
    }
}

TEST(Monitor, ItsDelayBehindTheSinkStaysTheSameOverThousandsOfCycles) {
    runtime_dir dir;
    std::string mon = dir.path + "/monitor.flac";
    process daemon, recorder;
    // 1500 cycles a second
    ASSERT_TRUE(
        daemon.start(with_sink({"serve", "--quantum", "32", "--tone", "300"}, "node.name=snk")));
    ASSERT_TRUE(serving());
    ASSERT_TRUE(daemon.wait_text("\"snk\" Audio/Sink")) << daemon.all();
    // by the sink's id
    long long id = number_after(daemon.out(), "node ");
    ASSERT_GT(id, 0);
    // and says so every second while it runs
    ASSERT_TRUE(recorder.start({"record", "--every", "1", "--monitor", std::to_string(id), mon}));
    ASSERT_TRUE(recorder.wait_text("linked to monitor of node")) << recorder.all();
    ASSERT_TRUE(recorder.wait_text("after 2 s: ", 10)) << recorder.all();
    // With the two seconds already reported this makes about 3.2 s, nominally 4800 cycles at 1500
    // a second, which leaves room above the 3000 demanded below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    recorder.signal(SIGTERM);
    EXPECT_EQ(recorder.wait_end(10), 0) << recorder.all();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
    // one delay for every cycle, whatever the machine's load did to them
    std::string took = recorder.out().substr(recorder.out().rfind(" took "));
    long long cycles = number_after(took, " in each of ");
    EXPECT_GE(cycles, 3000) << recorder.out();
    // The cycles that share the one delay must be as many as all the buffers taken, so not a
    // single buffer came with another delay.
    EXPECT_EQ(cycles, number_before(recorder.out(), " buffers,"));
    EXPECT_NE(took.find("delay 0 frames (0 cycles) in each of "), std::string::npos)
        << recorder.out();
    EXPECT_GE(count_of(recorder.out(), "after "), 2u);
    // Each periodic report carries the delay text once and the closing summary once more: three
    // reports make four occurrences.
    EXPECT_EQ(count_of(recorder.out(), "after "),
              count_of(recorder.out(), "delay 0 frames (0 cycles)") - 1);
    taken t = taken_of(recorder.out());
    EXPECT_EQ(read_sound(mon).samples.size(), size_t(2 * t.frames));
}

TEST(Monitor, ARecorderThatStallsLosesOnlyWhatItCouldNotTakeAndSaysHowMuch) {
    runtime_dir dir;
    std::string rec = dir.path + "/daemon.wav", mon = dir.path + "/monitor.wav";
    process daemon, recorder;
    ASSERT_TRUE(daemon.start(
        with_sink({"serve", "--quantum", "256", "--tone", "440", "--record", rec}, "node.name=snk"),
        "3"));
    ASSERT_TRUE(serving());
    ASSERT_TRUE(daemon.wait_text("\"snk\" Audio/Sink")) << daemon.all();
    ASSERT_TRUE(recorder.start({"record", "--monitor", "snk", mon}));
    ASSERT_TRUE(recorder.wait_text("linked to monitor of node")) << recorder.all();
    // counted in the graph's cycles, which a loaded machine runs later than
    // the wall clock says: 100 cycles of the sink while the recorder can't
    // answer
    ASSERT_TRUE(remotetest::wait_cycles(56)) << daemon.all();
    recorder.signal(SIGSTOP);
    ASSERT_TRUE(remotetest::wait_cycles(100)) << daemon.all();
    recorder.signal(SIGCONT);
    // Cycles after the stall are needed too: without them the file would end at the hole and leave
    // no tail to compare.
    ASSERT_TRUE(remotetest::wait_cycles(56)) << daemon.all();
    recorder.signal(SIGINT);
    EXPECT_EQ(recorder.wait_end(10), 0) << recorder.all();
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();

    taken t = taken_of(recorder.out());
    // the buffers it held carried the first cycles of the stall; the rest is
    // lost, whole cycles of it, and the daemon counts the same
    EXPECT_GT(t.lost, 0) << recorder.out();
    // At a quantum of 256 frames, a loss of whole cycles is a multiple of 256.
    EXPECT_EQ(t.lost % 256, 0);
    EXPECT_NE(daemon.err().find(std::to_string(t.lost) + " frames of its sink were lost"),
              std::string::npos)
        << daemon.err();
    EXPECT_EQ(t.delay, 0);
    // the sink lost no cycle to it
    size_t line = daemon.out().find("\"snk\": ");
    ASSERT_NE(line, std::string::npos) << daemon.out();
    // The search starts at the sink's own line, so the number can't come from text printed before
    // it.
    EXPECT_EQ(number_before(daemon.out().substr(line), " cycles without a buffer"), 0);
    // what came is the daemon's recording, but for the hole
    std::vector<double> got = read_sound(mon).samples, all = read_sound(rec).samples;
    ASSERT_EQ(got.size(), size_t(t.frames) * 2);
    // The recorder's span in the daemon's file is longer than its own file by the lost frames.
    ASSERT_LE(size_t(t.first + t.frames + t.lost) * 2, all.size());
    // Counts the samples that agree from the joining point on, so k ends as the position of the
    // hole in the monitor's file. It must fall on a cycle boundary, 256 frames of 2 channels being
    // 512 samples.
    size_t k = 0;
    while (k < got.size() && got[k] == all[t.first * 2 + k])
        k++;
    ASSERT_LT(k, got.size()) << "no hole";
    ASSERT_EQ(k % 512, 0u);
    // Skips the lost frames and takes the rest, which is as long as what got has left after k.
    // Joined at 0 with k 30720 and 24064 frames lost, it begins at sample 78848. The tail matches
    // only if the whole loss lies in this one hole.
    std::vector<double> after(all.begin() + t.first * 2 + k + t.lost * 2,
                              all.begin() + (t.first + t.frames + t.lost) * 2);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), got.begin() + k));
}

// A NODE of digits is looked up as an id and anything else as a name, in which case matters: "Snk"
// does not find "snk".
TEST(Monitor, ANodeThatIsNoSinkOfTheDaemonFailsNamingIt) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start(with_sink({"serve", "--tone", "440"}, "node.name=snk")));
    ASSERT_TRUE(serving());
    ASSERT_TRUE(daemon.wait_text("\"snk\" Audio/Sink")) << daemon.all();
    const struct {
        const char *node, *says;
    } cases[] = {
        {"nosuch", "no sink is named \"nosuch\""},
        {"4711", "no sink is node 4711"},
        {"Snk", "no sink is named \"Snk\""},
    };
    for (const auto &[node, says] : cases) {
        SCOPED_TRACE(node);
        process recorder;
        std::string mon = dir.path + "/m.wav";
        ASSERT_TRUE(recorder.start({"record", "--monitor", node, mon}));
        EXPECT_EQ(recorder.wait_end(10), 1) << recorder.all();
        EXPECT_NE(recorder.err().find("ombrix record: can't record " + std::string(node) +
                                      ": nothing to monitor: " + says),
                  std::string::npos)
            << recorder.err();
        // The path is the same for each case, so a file left by one would fail the later ones as
        // well.
        EXPECT_NE(access(mon.c_str(), F_OK), 0) << "a file was left";
    }
    // One daemon serves all the cases, and its clean exit shows that the refused recorders did not
    // bring it down.
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
}

// No daemon runs here at all. The bad command lines must still give status 2, so they are refused
// before a connection is tried; the well-formed one at the end gets as far as connecting and gives
// status 1.
TEST(Monitor, CommandLinesThatDoNotFitAreUsageErrorsAndNoDaemonIsARunError) {
    runtime_dir dir;
    std::string mon = dir.path + "/m.wav";
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"record", mon}, "--monitor NODE is missing"},
        {{"record", "--monitor", "snk"}, "no FILE to record to"},
        {{"record", "--monitor", "snk", mon, "x.wav"}, "one FILE only"},
        {{"record", "--monitor", "snk", dir.path + "/m.nosuchcontainer"}, "m.nosuchcontainer"},
        {{"record", "--remote", "a/b", "--monitor", "snk", mon}, "--remote"},
        {{"record", "--frob", "--monitor", "snk", mon}, "unknown option --frob"},
        {{"record", "--every", "0.5", "--monitor", "snk", mon}, "--every wants whole seconds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        process p;
        ASSERT_TRUE(p.start(c.args));
        EXPECT_EQ(p.wait_end(10), 2) << p.all();
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    }
    process p;
    ASSERT_TRUE(p.start({"record", "--monitor", "snk", mon}));
    EXPECT_EQ(p.wait_end(10), 1) << p.all();
    EXPECT_NE(p.err().find("can't reach the daemon"), std::string::npos) << p.err();
}

TEST(Monitor, TheDaemonGoingFinishesTheFileAndFailsTheRun) {
    runtime_dir dir;
    std::string mon = dir.path + "/monitor.wav";
    process daemon, recorder;
    ASSERT_TRUE(daemon.start(with_sink({"serve", "--tone", "440"}, "node.name=snk")));
    ASSERT_TRUE(serving());
    ASSERT_TRUE(daemon.wait_text("\"snk\" Audio/Sink")) << daemon.all();
    ASSERT_TRUE(recorder.start({"record", "--monitor", "snk", mon}));
    ASSERT_TRUE(recorder.wait_text("linked to monitor of node")) << recorder.all();
    // Gives the recorder time to take some sound, so that the file it finishes is not empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // SIGKILL leaves the daemon no chance to say goodbye, so the recorder learns of it only from
    // the lost connection.
    daemon.signal(SIGKILL);
    daemon.wait_end();
    EXPECT_EQ(recorder.wait_end(10), 1) << recorder.all();
    EXPECT_NE(recorder.err().find("ombrix: connection to ombrix-0 lost"), std::string::npos)
        << recorder.err();
    // what came before is in a file with a header that says so
    EXPECT_GT(read_sound(mon).samples.size(), 0u);
}
