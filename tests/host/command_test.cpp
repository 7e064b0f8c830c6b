// The ombrix command, run as a child process.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// Runs ombrix with `args`; `on_output` may act on the output seen so far and
// returns true once it has acted (it is then not called again).
run_result run(const std::vector<std::string> &args,
               const std::function<bool(pid_t, const run_result &)> &on_output = nullptr,
               const char *debug = "2", double timeout_s = 20) {
    run_result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s = {OMBRIX_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {std::string("OMBRIX_MODULE_DIR=") + FIXTURE_DIR,
                                      std::string("OMBRIX_DEBUG=") + debug};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "OMBRIX_", 7) != 0) env_s.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int sp = posix_spawn(&pid, OMBRIX_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (sp != 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    bool acted = on_output == nullptr;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd pf[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(pf, 2, 100) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (!(pf[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(pf[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, size_t(n));
        }
        if (!acted) acted = on_output(pid, r);
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// A 16-bit stereo WAV file of `frames` frames of silence.
std::string write_wav(uint32_t frames) {
    std::string path = testing::TempDir() + "ombrix-command-test.wav";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    uint32_t data = frames * 4;
    fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16), u16(1), u16(2), u32(48000), u32(48000 * 4), u16(4), u16(16);
    fwrite("data", 1, 4, f);
    u32(data);
    std::vector<uint8_t> zeros(data, 0);
    fwrite(zeros.data(), 1, zeros.size(), f);
    fclose(f);
    return path;
}

TEST(Command, HelpListsEveryOptionAndVersionNamesTheLibrary) {
    run_result h = run({"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char *opt : {"--help", "--version", "--play FILE", "--tone HZ", "--quantum N",
                            "--no-core", "-v", "-q", "--duration SECONDS", "MODULE [ARGS]"})
        EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
    run_result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("0.3.0"), std::string::npos);
}

TEST(Command, RefusesBadCommandLines) {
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
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    }
}

TEST(Command, ModuleThatFailsGivesOneLineAndAFailedStatus) {
    struct failing {
        std::vector<std::string> args;
        const char *line;
    };
    const failing cases[] = {
        {{"no-such-module"}, "can't find"},
        {{"fixture-noentry"}, "has no entry point"},
        {{"fixture-sink", "fail=13"}, "initialisation failed: Permission denied"},
        {{"fixture-sink", "", "fixture-sink", "fail=5"}, "initialisation failed"},
    };
    for (const auto &c : cases) {
        run_result r = run(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(count_of(r.err, "[ox."), 1u) << r.err; // the host says why, once
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // what was loaded before the failure was destroyed again
        EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), c.args.size() > 2 ? 1u : 0u);
    }
}

TEST(Command, RunsForTheDurationShowingEachNodeThenDestroysEveryModule) {
    run_result r = run({"--duration", "0.3", "--tone", "880", "--quantum", "256", "fixture-sink",
                        "", "fixture-sink", "connect=true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "\"fixture-sink\" Audio/Sink S16LE 48000 Hz 2 ch [ FL FR ] "
                              "linked to playback source (tone 880 Hz)"),
              2u)
        << r.out;
    EXPECT_EQ(count_of(r.err, "fixture-sink: state streaming"), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "fixture-sink: unloaded"), 1u) << r.err;
}

TEST(Command, RunEndsWhenTheLastModuleHasDestroyedItself) {
    // no --duration: only the modules' own ends can stop this run
    run_result r = run({"fixture-sink", "schedule=true", "fixture-sink", "schedule=true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "fixture-sink: unloaded"), 1u) << r.err;
}

TEST(Command, InterruptEndsCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        run_result r = run({"fixture-sink"}, [sig](pid_t pid, const run_result &seen) {
            if (seen.out.find("linked to") == std::string::npos) return false;
            kill(pid, sig);
            return true;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, "fixture-sink: unloaded"), 1u) << r.err;
    }
}

TEST(Command, PlayedFileEndsTheRun) {
    std::string wav = write_wav(4800); // 0.1 s
    ASSERT_FALSE(wav.empty());
    run_result r = run({"--play", wav, "fixture-sink"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("linked to playback source (file " + wav + ")"), std::string::npos)
        << r.out;
    EXPECT_EQ(count_of(r.err, "fixture-sink: destroy"), 1u) << r.err;
    // a file that cannot be played fails the stream, which ends its module
    run_result bad = run({"--play", "/nonexistent.wav", "--duration", "2", "fixture-sink"});
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_NE(bad.err.find("can't start the playback source"), std::string::npos) << bad.err;
    EXPECT_EQ(count_of(bad.err, "fixture-sink: destroy"), 1u) << bad.err;
    remove(wav.c_str());
}

TEST(Command, VerboseAndQuietMoveTheGlobalLevel) {
    // the environment sets WARN (2): -v shows INFO, -q -q hides even errors
    run_result v = run({"-v", "--duration", "0.1", "fixture-sink", "no-stream=true"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(count_of(v.err, "I "), 1u) << v.err;
    EXPECT_NE(v.err.find("module fixture-sink: loaded from"), std::string::npos) << v.err;
    run_result q = run({"-q", "-q", "no-such-module"});
    EXPECT_NE(q.status, 0);
    EXPECT_EQ(q.err.find("[ox."), std::string::npos) << q.err;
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
