// The ombrix command with modules that break the rules of teardown: one that
// destroys its stream inside its error state event, one whose entry returns
// a positive value.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    std::string err;
};

std::string slurp(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

// Runs ombrix with `args` and the fixtures' module directory; stderr is kept.
run_result run(const std::vector<std::string> &args) {
    run_result r;
    std::string err_path = testing::TempDir() + "ombrix-teardown-" + std::to_string(getpid());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s = {OMBRIX_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {std::string("OMBRIX_MODULE_DIR=") + FIXTURE_DIR,
                                      "OMBRIX_DEBUG=2"};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "OMBRIX_", 7) != 0) env_s.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int sp = posix_spawn(&pid, OMBRIX_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (sp == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.err = slurp(err_path);
    unlink(err_path.c_str());
    return r;
}

TEST(CommandTeardown, ModuleDestroyingItsStreamWhenItFailsEndsTheRunCleanly) {
    // the test tone cannot be made at 99 Hz: the stream fails as it is linked
    run_result r =
        run({"--duration", "0.5", "fixture-destroyer", "destroy=stream on=error rate=99"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("can't start the playback source"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fixture-destroyer: destroyed stream in error"), std::string::npos)
        << r.err;
}

TEST(CommandTeardown, EntryReturningAPositiveValueIsAModuleFailure) {
    run_result r = run({"--duration", "0.5", "fixture-sink", "return=1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("module fixture-sink: entry returned 1, which is neither 0 nor a "
                         "negative errno value"),
              std::string::npos)
        << r.err;
    size_t destroy = r.err.find("fixture-sink: destroy"),
           unload = r.err.find("fixture-sink: unloaded");
    EXPECT_TRUE(destroy != std::string::npos && unload != std::string::npos && destroy < unload)
        << r.err;
}

} // namespace
