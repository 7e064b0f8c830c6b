// `ombrix serve` and `ombrix --remote`: a real daemon process and real
// client processes running the ostrel sink, over sockets in a runtime
// directory of the test's own.
#include <cmath>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "daemon_process.h"
#include "played_file.h"
#include "sound_files.h"

using remotetest::count_of;
using remotetest::number_before;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;
using remotetest::sound_file;
using remotetest::summary_of;
using soundtest::read_sound;

namespace {

std::vector<std::string> sink(const std::vector<std::string> &before, const char *args = "") {
    std::vector<std::string> v = before;
    v.push_back(OSTREL_SINK_PATH);
    v.push_back(args);
    return v;
}

} // namespace

TEST(Daemon, RemoteSinksGetExactlyTheFramesOfALocalOneSeveralAtOnce) {
    runtime_dir dir;
    std::string file = sound_file(dir, 96000); // 2 s
    process daemon;
    ASSERT_TRUE(daemon.start({"serve", "--play", file}));
    ASSERT_TRUE(serving());
    const int rates[] = {8000, 44100, 48000, 96000};
    process clients[4];
    for (int k = 0; k < 4; k++) {
        std::string args = "audio.rate=" + std::to_string(rates[k]);
        ASSERT_TRUE(
            clients[k].start(sink({"--remote", "ombrix-0", "--duration", "3"}, args.c_str())));
    }
    process local;
    ASSERT_TRUE(local.start(sink({"--play", file}, "audio.rate=44100")));
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(rates[k]);
        EXPECT_EQ(clients[k].wait_end(15), 0) << clients[k].all();
        long long frames = number_before(clients[k].out(), " frames,");
        EXPECT_EQ(frames, 2LL * rates[k]) << clients[k].out();
        EXPECT_EQ(count_of(clients[k].out(), " linked to playback source (file "), 1u);
    }
    EXPECT_EQ(local.wait_end(15), 0);
    EXPECT_EQ(number_before(local.out(), " frames,"), 88200);
    // the daemon said each node's line as it left, while it still runs
    EXPECT_TRUE(daemon.wait_text(" frames,", 5, 4)) << daemon.all();
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
}

TEST(Daemon, RecordingARemoteSinkIsBitExact) {
    runtime_dir dir;
    std::string file = sound_file(dir, 48000 + 123);
    std::string rec = dir.path + "/received.wav";
    process daemon;
    ASSERT_TRUE(daemon.start({"serve", "--play", file, "--record", rec}));
    ASSERT_TRUE(serving());
    process client;
    ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0", "--duration", "2"})));
    EXPECT_EQ(client.wait_end(15), 0) << client.all();
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
    std::vector<double> sent = read_sound(file).samples, got = read_sound(rec).samples;
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST(Daemon, SinksGetSilenceUnlessAToneOrFileIsGiven) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}));
    ASSERT_TRUE(serving());
    process client;
    ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0", "--duration", "0.5"})));
    EXPECT_EQ(client.wait_end(15), 0) << client.all();
    EXPECT_NE(client.out().find("linked to playback source (silence)"), std::string::npos);
    EXPECT_NE(client.out().find("peak -inf -inf dBFS"), std::string::npos) << client.out();
    EXPECT_GT(number_before(client.out(), " frames,"), 0);
}

namespace {

// The names of a process's threads, one a line.
std::string thread_names(pid_t pid) {
    std::string names;
    std::string cmd = "cat /proc/" + std::to_string(pid) + "/task/*/comm 2>/dev/null";
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), f) != nullptr)
            names += buf;
        pclose(f);
    }
    return names;
}

} // namespace

// A client has no graph of its own: the file is played and the sink tapped
// in the daemon, and no such thread runs in the client.
TEST(Daemon, AClientRunsNoPlaybackSourceOrTapOfItsOwn) {
    runtime_dir dir;
    std::string file = sound_file(dir, 96000);
    process daemon;
    ASSERT_TRUE(daemon.start({"serve", "--play", file}));
    ASSERT_TRUE(serving());
    process client;
    ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0"})));
    ASSERT_TRUE(client.wait_text(" linked to playback source (file "));
    std::string in_daemon = thread_names(daemon.pid()), in_client = thread_names(client.pid());
    EXPECT_EQ(count_of(in_daemon, "ox-playback\n"), 1u) << in_daemon;
    EXPECT_EQ(count_of(in_daemon, "ox-tap\n"), 1u) << in_daemon;
    EXPECT_EQ(count_of(in_client, "ox-"), 0u) << in_client;
    client.signal(SIGINT);
    EXPECT_EQ(client.wait_end(), 0) << client.all();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0);
}

// --duration D hands each sink exactly round(D * rate) frames of its own
// rate, counted on the daemon's data thread: the daemon's duration for its
// own sinks and its clients', a client's for its own nodes. Each run ends
// once its sinks have had their frames.
TEST(Daemon, DurationsHandEachSinkItsExactFrames) {
    runtime_dir dir;
    {
        SCOPED_TRACE("the daemon's duration");
        process daemon;
        ASSERT_TRUE(daemon.start(sink({"serve", "--duration", "0.5"}, "audio.rate=44100")));
        ASSERT_TRUE(serving());
        process client;
        ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0"}, "audio.rate=96000")));
        EXPECT_EQ(daemon.wait_end(15), 0) << daemon.all();
        EXPECT_EQ(count_of(daemon.out(), ": "), 2u) << daemon.out();
        EXPECT_EQ(count_of(daemon.out(), " 22050 frames,"), 1u) << daemon.out();
        EXPECT_EQ(count_of(daemon.out(), " 48000 frames,"), 1u) << daemon.out();
        // the client's run ended with its sink's frames, not with a lost daemon
        EXPECT_EQ(client.wait_end(5), 0) << client.all();
        EXPECT_EQ(number_before(client.out(), " frames,"), 48000) << client.out();
    }
    {
        SCOPED_TRACE("a client's duration");
        process daemon;
        ASSERT_TRUE(daemon.start({"serve"}));
        ASSERT_TRUE(serving());
        process clients[2];
        ASSERT_TRUE(clients[0].start(
            sink({"--remote", "ombrix-0", "--duration", "0.3001"}, "audio.rate=8000")));
        ASSERT_TRUE(clients[1].start(
            sink({"--remote", "ombrix-0", "--duration", "0.25"}, "audio.rate=44100")));
        EXPECT_EQ(clients[0].wait_end(15), 0) << clients[0].all();
        EXPECT_EQ(number_before(clients[0].out(), " frames,"), 2401) << clients[0].out();
        EXPECT_EQ(clients[1].wait_end(15), 0) << clients[1].all();
        EXPECT_EQ(number_before(clients[1].out(), " frames,"), 11025) << clients[1].out();
        // a client's shorter run does not end the daemon's
        EXPECT_TRUE(daemon.running());
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
    }
}

TEST(Daemon, AKilledDaemonEndsItsClientsOnceAndItsNameServesAgain) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}));
    ASSERT_TRUE(serving());
    process client;
    ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0"})));
    ASSERT_TRUE(client.wait_text(" linked to ")) << client.all();
    daemon.signal(SIGKILL);
    daemon.wait_end();
    EXPECT_EQ(client.wait_end(5), 1) << client.all();
    // the module's own line, and the command's naming the remote
    EXPECT_EQ(count_of(client.err(), "res:-32 (Broken pipe): connection to ombrix-0 lost"), 1u)
        << client.err();
    EXPECT_EQ(count_of(client.err(), "ombrix: connection to ombrix-0 lost\n"), 1u) << client.err();
    EXPECT_EQ(count_of(client.err(), "\n"), 2u) << client.err();

    // the socket it left is stale: a new daemon takes the name at once
    process again;
    ASSERT_TRUE(again.start({"serve"}, "3"));
    ASSERT_TRUE(serving()) << again.all();
    EXPECT_TRUE(again.wait_text("replacing the stale socket"));
    process next;
    ASSERT_TRUE(next.start(sink({"--remote", "ombrix-0", "--duration", "0.3"})));
    EXPECT_EQ(next.wait_end(10), 0) << next.all();
    EXPECT_GT(number_before(next.out(), " frames,"), 0);
}

TEST(Daemon, SignalsEndTheDaemonCleanly) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        runtime_dir dir;
        process daemon;
        ASSERT_TRUE(daemon.start({"serve", "--name", "studio"}));
        ASSERT_TRUE(serving("studio"));
        process client;
        ASSERT_TRUE(client.start(sink({"--remote", "studio"})));
        ASSERT_TRUE(client.wait_text(" linked to ")) << client.all();
        daemon.signal(sig);
        EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
        EXPECT_EQ(access(dir.socket("studio").c_str(), F_OK), -1);
        // the client's node left the graph: its line came from the daemon
        EXPECT_EQ(count_of(daemon.out(), " frames,"), 1u) << daemon.all();
        EXPECT_EQ(client.wait_end(5), 1);
        EXPECT_EQ(count_of(client.err(), "ombrix: connection to studio lost"), 1u);
    }
}

TEST(Daemon, ClientKilledMidStreamLeavesNothingBehind) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}, "3"));
    ASSERT_TRUE(serving());
    process steady;
    ASSERT_TRUE(steady.start(sink({"--remote", "ombrix-0"})));
    ASSERT_TRUE(steady.wait_text(" linked to "));
    ox_remote_stats base{}, with{}, after{};
    ASSERT_EQ(ox_remote_get_stats("ombrix-0", &base), 0);
    process victim;
    ASSERT_TRUE(victim.start(sink({"--remote", "ombrix-0"})));
    ASSERT_TRUE(victim.wait_text(" linked to "));
    ASSERT_EQ(ox_remote_get_stats("ombrix-0", &with), 0);
    EXPECT_EQ(with.nodes, base.nodes + 1);
    EXPECT_EQ(with.regions, base.regions + 1);
    EXPECT_GT(with.descriptors, base.descriptors);
    pid_t victim_pid = victim.pid();
    victim.signal(SIGKILL);
    victim.wait_end();
    std::string gone = "client pid " + std::to_string(victim_pid) + " gone";
    ASSERT_TRUE(daemon.wait_text(gone, 2)) << daemon.all();
    EXPECT_EQ(count_of(daemon.err(), gone), 1u);
    ASSERT_EQ(ox_remote_get_stats("ombrix-0", &after), 0);
    remotetest::expect_same_records(after, base);
    // the daemon woke the dead node in vain at most twice before it let go:
    // each such cycle counts late for it
    std::string line = summary_of(daemon.out(), victim_pid);
    ASSERT_NE(line, "") << daemon.out();
    EXPECT_LE(number_before(line, " late cycles"), 2) << line;
    // the other client lost no cycle, before or after (a late one under a
    // loaded machine's sanitizer keeps its buffers: no frame goes missing)
    usleep(300000);
    steady.signal(SIGINT);
    EXPECT_EQ(steady.wait_end(), 0) << steady.all();
    EXPECT_NE(steady.out().find(" 0 cycles without a buffer,"), std::string::npos) << steady.out();
    long long cycles = number_before(steady.out(), " cycles,");
    EXPECT_GE(cycles, 10);
    EXPECT_EQ(number_before(steady.out(), " frames,"), cycles * 1024);
}

// A client that stops answering (stopped by a signal) is late alone: the
// daemon waits for it no longer than each cycle's deadline, it keeps its
// buffers meanwhile, the other client's node loses nothing, and once it
// answers again it is served again.
TEST(Daemon, AStoppedClientIsLateAloneAndServedAgain) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}));
    ASSERT_TRUE(serving());
    process steady, stopped;
    ASSERT_TRUE(steady.start(sink({"--remote", "ombrix-0"})));
    ASSERT_TRUE(stopped.start(sink({"--remote", "ombrix-0"})));
    ASSERT_TRUE(steady.wait_text(" linked to ") && stopped.wait_text(" linked to "));
    // counted in the graph's cycles, which a loaded machine runs later than
    // the wall clock says
    ASSERT_TRUE(remotetest::wait_cycles(5)) << daemon.all();
    stopped.signal(SIGSTOP);
    ASSERT_TRUE(remotetest::wait_cycles(19)) << daemon.all();
    stopped.signal(SIGCONT);
    ASSERT_TRUE(remotetest::wait_cycles(14)) << daemon.all();
    stopped.signal(SIGINT);
    steady.signal(SIGINT);
    EXPECT_EQ(stopped.wait_end(), 0) << stopped.all();
    EXPECT_EQ(steady.wait_end(), 0) << steady.all();
    long long late = number_before(stopped.out(), " late cycles");
    EXPECT_GE(late, 10) << stopped.out();
    // served again after it: more cycles than it was late for; while it held
    // every buffer its cycles went without one, and counted so
    long long cycles = number_before(stopped.out(), " cycles,");
    long long without = number_before(stopped.out(), " cycles without a buffer");
    EXPECT_GT(cycles, late + 5) << stopped.out();
    EXPECT_GT(without, 0) << stopped.out();
    EXPECT_LE(without, late) << stopped.out();
    EXPECT_EQ(number_before(stopped.out(), " frames,"), (cycles - without) * 1024) << stopped.out();
    // the other one lost nothing, and was not late with it: had the daemon
    // waited for the stopped client, each of those cycles would be late for
    // both (a few late cycles of its own on a loaded machine are its own)
    EXPECT_NE(steady.out().find(" 0 cycles without a buffer,"), std::string::npos) << steady.out();
    EXPECT_LE(number_before(steady.out(), " late cycles"), late / 2) << steady.out();
    EXPECT_EQ(number_before(steady.out(), " frames,"),
              number_before(steady.out(), " cycles,") * 1024)
        << steady.out();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0);
}

TEST(Daemon, ASecondDaemonOnALiveNameNamesThePidThatHoldsIt) {
    runtime_dir dir;
    process first;
    ASSERT_TRUE(first.start({"serve"}));
    ASSERT_TRUE(serving());
    process second;
    ASSERT_TRUE(second.start({"serve"}));
    EXPECT_EQ(second.wait_end(5), 1);
    EXPECT_NE(second.err().find("\"ombrix-0\" is served by pid " + std::to_string(first.pid())),
              std::string::npos)
        << second.err();
    EXPECT_TRUE(first.running());
}

TEST(Daemon, OfTwoDaemonsStartingAtOnceOnAStaleSocketOneServes) {
    runtime_dir dir;
    // a socket nobody answers on, as a killed daemon leaves it
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = dir.socket();
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    close(fd);
    process a, b;
    ASSERT_TRUE(a.start({"serve"}));
    ASSERT_TRUE(b.start({"serve"}));
    ASSERT_TRUE(serving());
    // one of them ends at once, naming the other
    process *loser = nullptr;
    for (int k = 0; k < 250 && loser == nullptr; k++) {
        if (!a.running())
            loser = &a;
        else if (!b.running())
            loser = &b;
        else
            usleep(20000);
    }
    ASSERT_NE(loser, nullptr);
    process *winner = loser == &a ? &b : &a;
    EXPECT_EQ(loser->status(), 1);
    EXPECT_NE(loser->err().find("is served by pid " + std::to_string(winner->pid())),
              std::string::npos)
        << loser->err();
    process client;
    ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0", "--duration", "0.3"})));
    EXPECT_EQ(client.wait_end(10), 0) << client.all();
    winner->signal(SIGTERM);
    EXPECT_EQ(winner->wait_end(), 0);
}

TEST(Daemon, APeerOfAnotherUidIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: no other uid to run the daemon as";
    runtime_dir dir;
    const uid_t nobody = 65534;
    ASSERT_EQ(chown(dir.path.c_str(), nobody, nobody), 0);
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}, "2", nobody));
    ASSERT_TRUE(daemon.wait_text("no real-time priority", 5) ||
                access(dir.socket().c_str(), F_OK) == 0);
    for (int k = 0; k < 250 && access(dir.socket().c_str(), F_OK) != 0; k++)
        usleep(20000);
    // the socket's mode does not stop root: the daemon's uid check does
    process client;
    ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0"})));
    EXPECT_EQ(client.wait_end(10), 3) << client.all();
    EXPECT_NE(client.err().find("can't connect to ombrix-0"), std::string::npos) << client.err();
    EXPECT_TRUE(daemon.wait_text("refused a client of uid 0", 5)) << daemon.all();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0);
}

// Without XDG_RUNTIME_DIR the socket lives in ombrix-UID of $TMPDIR: made
// 0700 when missing, refused by the daemon and by a client when anyone but
// the user could enter or replace it.
TEST(Daemon, WithoutARuntimeDirectoryTheSocketGetsADirectoryOfItsOwn) {
    runtime_dir tmp;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp.path.c_str(), 1);
    const std::string own = tmp.path + "/ombrix-" + std::to_string(geteuid());
    {
        SCOPED_TRACE("made when missing");
        process daemon;
        ASSERT_TRUE(daemon.start({"serve"}));
        ASSERT_TRUE(serving()) << daemon.all();
        struct stat st {};
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_EQ(lstat((own + "/ombrix-0").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        process client;
        ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0", "--duration", "0.2"})));
        EXPECT_EQ(client.wait_end(10), 0) << client.all();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
    }
    // each makes what lies at `dir` (in `base`)
    struct refusal {
        const char *what;
        bool needs_root;
        void (*make)(const std::string &dir, const std::string &base);
    };
    const refusal refused[] = {
        {"a mode others may enter", false,
         [](const std::string &dir, const std::string &) {
             mkdir(dir.c_str(), 0700);
             chmod(dir.c_str(), 0755);
         }},
        {"a symbolic link to a directory of the user's", false,
         [](const std::string &dir, const std::string &base) {
             std::string real = base + "/elsewhere";
             mkdir(real.c_str(), 0700);
             (void)!symlink(real.c_str(), dir.c_str());
         }},
        {"another owner", true,
         [](const std::string &dir, const std::string &) {
             mkdir(dir.c_str(), 0700);
             (void)!chown(dir.c_str(), 65534, 65534);
         }},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        if (r.needs_root && geteuid() != 0) {
            printf("skipped \"%s\": not root, no other owner to give the directory\n", r.what);
            continue;
        }
        std::string cmd = "rm -rf '" + own + "' '" + tmp.path + "/elsewhere'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        r.make(own, tmp.path);
        process daemon;
        ASSERT_TRUE(daemon.start({"serve"}));
        EXPECT_EQ(daemon.wait_end(5), 1) << daemon.all();
        EXPECT_NE(daemon.err().find(own + " is not a directory of this user's own with mode 0700"),
                  std::string::npos)
            << daemon.err();
        process client;
        ASSERT_TRUE(client.start(sink({"--remote", "ombrix-0"})));
        EXPECT_EQ(client.wait_end(10), 3) << client.all();
    }
    unsetenv("TMPDIR");
}

TEST(Daemon, CommandLinesThatDoNotFitAreUsageErrors) {
    runtime_dir dir;
    const std::vector<std::vector<std::string>> bad = {
        {"--remote", "ombrix-0", "--play", "x.wav", OSTREL_SINK_PATH},
        {"--remote", "ombrix-0", "--tone", "300", OSTREL_SINK_PATH},
        {"--remote", "ombrix-0", "--rate", "44100", OSTREL_SINK_PATH},
        {"--remote", "ombrix-0", "--quantum", "256", OSTREL_SINK_PATH},
        {"--remote", "ombrix-0", "--record", "x.wav", OSTREL_SINK_PATH},
        {"--remote", "a/b", OSTREL_SINK_PATH},
        {"serve", "--name", "a/b"},
        {"serve", "--name", std::string(200, 'n')},
        {"serve", "--remote", "x"},
        {"--name", "x", OSTREL_SINK_PATH},
    };
    for (const auto &args : bad) {
        process p;
        ASSERT_TRUE(p.start(args));
        EXPECT_EQ(p.wait_end(), 2) << args[0] << " " << args[1] << ": " << p.all();
        EXPECT_EQ(count_of(p.err(), "\n"), 1u) << p.err();
    }
}

TEST(Daemon, ANameNobodyServesFailsTheConnection) {
    runtime_dir dir;
    process client;
    ASSERT_TRUE(client.start(sink({"--remote", "nobody-here"})));
    EXPECT_EQ(client.wait_end(), 3);
    EXPECT_NE(client.err().find("can't connect: Connection refused"), std::string::npos)
        << client.err();
}
