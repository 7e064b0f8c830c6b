// ombrix-validate run as a command on modules with one planted fault each:
// exactly the check meant for the fault fails, and the real modules pass
// every check. Where the real-time sanitizer run is built (VALIDATE_RTSAN_RUN)
// the realtime check's findings include its report as well.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "command_runner.h"

namespace {

struct check_report {
    std::string status;
    bool sanitizer = false;
    std::string line; // the check's whole JSON object
};

struct validator_run {
    int exit_code = -1;
    std::string out;
    std::map<std::string, check_report> checks;
};

// The words of `text`, split at spaces.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> w;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

// Runs the validator with `args`, its standard error into its output.
cmdtest::result run_command(std::vector<std::string> args, const std::string &validator = VALIDATOR,
                            std::vector<std::string> env = {}) {
    cmdtest::command c;
    c.argv = std::move(args);
    c.env = std::move(env);
    c.argv.insert(c.argv.begin(), validator);
    c.err = cmdtest::sink::to_out;
    c.timeout_s = 280;
    return cmdtest::run(c);
}

std::string temp_dir() {
    char tmpl[] = "/tmp/validate-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

// Runs the validator with `options` on `module` and reads its JSON report:
// the report writes one check object per line, name and status first.
validator_run run_validator(const std::string &options, const std::string &module,
                            const std::string &args = "", const std::string &validator = VALIDATOR,
                            const std::vector<std::string> &env = {}) {
    validator_run r;
    std::string dir = temp_dir();
    std::string json = dir + "/report.json";
    std::vector<std::string> argv = {"--json", json};
    for (auto &w : words(options))
        argv.push_back(w);
    argv.push_back(module);
    if (!args.empty()) argv.push_back(args);
    cmdtest::result run = run_command(argv, validator, env);
    r.out = run.out;
    r.exit_code = run.signal != 0 ? -1 : run.status;
    std::ifstream in(json);
    std::string line;
    static const std::regex entry(R"re(\{"name": "([a-z-]+)", "status": "([A-Z]+)")re");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, entry)) continue;
        check_report c{m[2], line.find("\"sanitizer\": true") != std::string::npos, line};
        r.checks[m[1]] = c;
    }
    std::remove(json.c_str());
    rmdir(dir.c_str());
    return r;
}

const std::vector<std::string> all_checks = {"exports",  "init",     "load-unload", "failing-host",
                                             "teardown", "realtime", "threads",     "arguments",
                                             "quiet",    "remote"};

// What a module without the fault gets from `name` at level 1: the remote
// check starts daemons, and runs from level 2 only.
std::string level_one_pass(const std::string &name) {
    return name == "remote" ? "SKIP" : "PASS";
}

std::string fixture(const std::string &name) {
    return std::string(FIXTURE_DIR) + "/libombrix-module-" + name + ".so";
}

#if defined(VALIDATE_RTSAN_RUN)
constexpr bool rtsan_run = true;
#else
constexpr bool rtsan_run = false;
#endif

// What the realtime check says of its real-time sanitizer run on a module
// that passes: that it ran every cycle unreported, or that it is missing.
const std::regex rtsan_passed(rtsan_run ? "real-time sanitizer: 1000 cycles, [1-9][0-9]* process "
                                          "callbacks in [0-9.]+ s, nothing reported"
                                        : "real-time sanitizer: not installed");

void expect_all_pass(const validator_run &r) {
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(r.checks.size(), all_checks.size()) << r.out;
    for (auto &name : all_checks)
        EXPECT_EQ(r.checks.at(name).status, level_one_pass(name)) << name << "\n"
                                                                  << r.checks.at(name).line;
    EXPECT_TRUE(std::regex_search(r.checks.at("realtime").line, rtsan_passed))
        << r.checks.at("realtime").line;
}

// --- modules that must pass ---------------------------------------------------

struct passing_case {
    const char *label;
    std::string path;
    const char *args;
};

class ValidatePasses : public ::testing::TestWithParam<passing_case> {};

TEST_P(ValidatePasses, EveryCheckPassesAtLevelOne) {
    expect_all_pass(run_validator("--level 1", GetParam().path, GetParam().args));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ValidatePasses,
    ::testing::Values(passing_case{"ostrel_sink", OSTREL_SINK_PATH, ""},
                      passing_case{"ostrel_sink_f32", OSTREL_SINK_PATH,
                                   "stream.props={ audio.format=F32 audio.rate=44100 }"},
                      passing_case{"frame_counter", FRAME_COUNTER_PATH, ""},
                      passing_case{"fixture_without_fault", fixture("fault-none"), ""}),
    [](const auto &info) { return std::string(info.param.label); });

// --- one planted fault, one failing check -----------------------------------------

struct fault_case {
    const char *fixture;
    const char *check;
    // What the failing check's report must hold: plain text, except that
    // "[0-9]+", "[0-9.]+" and "[0-9]" stand for digits, "[^)]*" for any text
    // up to a parenthesis.
    const char *finding;
    // A memory error: under a sanitizer build other checks may report it too.
    bool memory_error;
    // The real-time sanitizer run reports the same call (its interceptors
    // hold fewer calls than the probe, and it runs no rare path).
    bool sanitizer_sees = false;
};

// Whether `line` holds `pattern`, read as described at fault_case::finding.
bool holds(const std::string &line, const std::string &pattern) {
    std::string re;
    for (size_t i = 0; i < pattern.size(); i++) {
        bool digits = false;
        for (const char *d : {"[0-9]+", "[0-9.]+", "[0-9]", "[^)]*"}) {
            if (pattern.compare(i, strlen(d), d) == 0) {
                re += d;
                i += strlen(d) - 1;
                digits = true;
                break;
            }
        }
        if (digits) continue;
        if (strchr("\\^$.|?*+()[]{}", pattern[i]) != nullptr) re += '\\';
        re += pattern[i];
    }
    return std::regex_search(line, std::regex(re));
}

// A fixture's name as a test's: "fault-hang" is fault_hang.
std::string test_name(std::string fixture) {
    for (char &ch : fixture)
        if (ch == '-') ch = '_';
    return fixture;
}

class ValidateCatches : public ::testing::TestWithParam<fault_case> {};

// Its own check finds it when run alone at the next level, as a module author
// reproducing it would.
TEST_P(ValidateCatches, ItsCheckAloneFindsItAtLevelTwo) {
    const fault_case &c = GetParam();
    if (std::string(c.check) == "arguments") GTEST_SKIP() << "the same inputs, for longer";
    validator_run r = run_validator("--level 2 --only " + std::string(c.check), fixture(c.fixture));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    ASSERT_EQ(r.checks.size(), 1u) << r.out;
    const check_report &rep = r.checks.at(c.check);
    EXPECT_EQ(rep.status, "FAIL") << rep.line;
#if defined(VALIDATE_SANITIZED)
    if (rep.sanitizer) return;
#endif
    EXPECT_TRUE(holds(rep.line, c.finding)) << rep.line;
}

TEST_P(ValidateCatches, ExactlyItsCheckFails) {
    const fault_case &c = GetParam();
    validator_run r = run_validator("--level 1", fixture(c.fixture));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    ASSERT_EQ(r.checks.size(), all_checks.size()) << r.out;
    for (auto &name : all_checks) {
        const check_report &rep = r.checks.at(name);
        if (name == c.check) {
            EXPECT_EQ(rep.status, "FAIL") << rep.line;
#if defined(VALIDATE_SANITIZED)
            // The sanitizer may report it first, in its own words.
            if (rep.sanitizer) continue;
#endif
            EXPECT_TRUE(holds(rep.line, c.finding)) << rep.line;
            EXPECT_NE(rep.line.find("\"reproduce\": \"ombrix-validate --only"), std::string::npos)
                << rep.line;
            // The sanitizer run reports the same call from the same function.
            if (rtsan_run && c.sanitizer_sees) {
                EXPECT_TRUE(holds(rep.line, "real-time sanitizer: " + std::string(c.finding)))
                    << rep.line;
            }
            continue;
        }
#if defined(VALIDATE_SANITIZED)
        if (c.memory_error && rep.status == "FAIL" && rep.sanitizer) continue;
#endif
        EXPECT_EQ(rep.status, level_one_pass(name)) << name << "\n" << rep.line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ValidateCatches,
    ::testing::Values(
        fault_case{"fault-extra-export", "exports", "fixture_fault_frames", false},
        fault_case{"fault-leak-on-failure", "failing-host",
                   "ox_stream_new failed and objects were left: properties", false},
        fault_case{"fault-zero-after-failure", "failing-host",
                   "of ox_stream_connect failed (Input/output error) and the entry still "
                   "returned success",
                   false},
        fault_case{"fault-core-listener", "teardown", "killed by SIGSEGV", true},
        fault_case{"fault-alloc", "realtime",
                   "malloc() inside the process callback, called "
                   "from (anonymous namespace)::on_process",
                   false, true},
        fault_case{"fault-mutex", "realtime", "pthread_mutex_lock() inside the process callback",
                   false, true},
        fault_case{"fault-main-thread-call", "threads",
                   "ombrix: ox_impl_module_schedule_destroy() is a main-thread call and was made "
                   "on the data thread",
                   false},
        // The crash is placed in the module's function.
        fault_case{"fault-deep-nesting", "arguments",
                   "input #11 (1202 bytes, [^)]*): killed by SIGSEGV, in (anonymous "
                   "namespace)::nesting(char const*, int)",
                   false},
        fault_case{"fault-hang", "arguments", "node.latency=1/0", false},
        // One value of one key, and the whole string nested past any stack.
        fault_case{"fault-channels-crash", "arguments",
                   "input #[0-9]+ (key audio.channels = 7; 16 bytes, [^)]*): killed by SIGSEGV",
                   false},
        fault_case{"fault-hang-on-usage-key", "arguments",
                   "input #[0-9]+ (key fixture.wait = 1; 14 bytes, [^)]*): timed out after", false},
        fault_case{"fault-recursive-scan", "arguments",
                   "(the whole string = arrays nested 100000 deep; 200000 bytes, [^)]*): killed by "
                   "SIGSEGV, in (anonymous namespace)::skip_balanced",
                   false},
        fault_case{"fault-use-after-free", "teardown", "straight after initialisation", true},
        // Calls on host objects the module ended in one of their events: the
        // host names the call, and reads no freed memory to do so.
        fault_case{"fault-destroy-twice", "teardown",
                   "killed by SIGABRT during [^)]*: ombrix: ox_stream_destroy on a stream "
                   "already destroyed",
                   false},
        fault_case{"fault-use-destroyed-stream", "teardown",
                   "ombrix: ox_stream_get_state on a stream already destroyed", false},
        fault_case{"fault-disconnect-twice", "teardown",
                   "ombrix: ox_core_disconnect on a core already destroyed", false},
        fault_case{"fault-log-per-cycle", "quiet",
                   "line(s) logged in [0-9]+ cycles and the rare paths", false},
        // Blocking calls besides allocation and locks, each named with the
        // module's function; and what no list of calls holds.
        fault_case{"fault-pipe-write", "realtime",
                   "write() inside the process callback, called from (anonymous "
                   "namespace)::on_process",
                   false},
        fault_case{"fault-fprintf", "realtime",
                   "fprintf() inside the process callback, called from (anonymous "
                   "namespace)::on_process",
                   false},
        fault_case{"fault-raw-sleep", "realtime", "the process callback gave up the processor",
                   false},
        fault_case{"fault-spin", "realtime",
                   "took [0-9.]+ ms of processor time, more than the cycle's period of 5.333 ms",
                   false},
        // Faults on the rare paths: starved, oversized, paused.
        fault_case{"fault-sleep-when-starved", "realtime",
                   "usleep() inside the process callback, called from (anonymous "
                   "namespace)::on_process",
                   false},
        fault_case{"fault-warn-when-starved", "quiet", "on_process(): no buffer", false},
        fault_case{"fault-keep-buffers", "realtime",
                   "the module holds all [0-9]+ of its stream's buffers", false},
        // What a load leaves behind.
        fault_case{"fault-thread-left", "load-unload",
                   "left 1 thread(s) running after the module was unloaded", false},
        fault_case{"fault-process-left", "load-unload",
                   "round 1: left process [0-9]+ (sleep) running", false},
        fault_case{"fault-leak-per-load", "load-unload",
                   "[0-9]+ more after [0-9]+ rounds than after warm-up", false}),
    [](const auto &info) { return test_name(info.param.fixture); });

// Faults on the path of a lost connection, which only the remote check
// takes, from level 2: there it names each; at level 1 every check passes.
class ValidateCatchesRemote : public ::testing::TestWithParam<fault_case> {};

TEST_P(ValidateCatchesRemote, TheRemoteCheckFindsItAtLevelTwo) {
    const fault_case &c = GetParam();
    validator_run r = run_validator("--level 2 --only remote", fixture(c.fixture));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    ASSERT_EQ(r.checks.count("remote"), 1u) << r.out;
    const check_report &rep = r.checks.at("remote");
    EXPECT_EQ(rep.status, "FAIL") << rep.line;
    EXPECT_TRUE(holds(rep.line, c.finding)) << rep.line;
    EXPECT_NE(rep.line.find("\"reproduce\": \"ombrix-validate --only remote --level 2"),
              std::string::npos)
        << rep.line;
}

TEST_P(ValidateCatchesRemote, EveryOtherCheckPassesAtLevelOne) {
    expect_all_pass(run_validator("--level 1", fixture(GetParam().fixture)));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ValidateCatchesRemote,
    ::testing::Values(
        fault_case{"fault-ignore-loss", "remote",
                   "daemon killed after 8 callbacks: the module did not destroy itself within 1 s "
                   "of losing its connection",
                   false},
        fault_case{"fault-disconnect-lost-core", "remote",
                   "the module called the host ox_core_disconnect() on a core already destroyed, "
                   "from (anonymous namespace)::sink_free",
                   false},
        fault_case{"fault-leak-on-loss", "remote",
                   "daemon killed after 32 callbacks: heap [^)]* more after the module's end than "
                   "before it was loaded",
                   false},
        // Its record freed in the core's error event: the host, emitting the
        // stream's next event, follows the listener's poisoned link.
        fault_case{"fault-free-on-loss", "remote",
                   "during [^)]*killing the daemon mid-stream (SIGKILL), every block freed from "
                   "here kept poisoned",
                   true}),
    [](const auto &info) { return test_name(info.param.fixture); });

// As a client of a daemon killed mid-stream each ends itself in a few
// milliseconds, and a client of it killed mid-stream leaves the daemon's
// counts at baseline, in rounds that kill at two points of the stream. The
// daemons live in a runtime directory of the check's own: the caller's
// stays untouched.
TEST_P(ValidatePasses, RemotePassesAtLevelTwo) {
    std::string runtime = temp_dir();
    validator_run r = run_validator("--level 2 --only remote", GetParam().path, GetParam().args,
                                    VALIDATOR, {"XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(r.checks.count("remote"), 1u) << r.out;
    const std::string &line = r.checks.at("remote").line;
    EXPECT_EQ(r.checks.at("remote").status, "PASS") << line;
    for (const char *killed : {"8", "32"}) {
        EXPECT_TRUE(holds(line, "daemon killed after " + std::string(killed) +
                                    " callbacks: the module destroyed itself [0-9]+ ms later"))
            << line;
        EXPECT_TRUE(holds(line, "client killed after " + std::string(killed) +
                                    " callbacks: the daemon's counts back at their baseline"))
            << line;
    }
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
    std::filesystem::remove_all(runtime);
}

// --- the real-time sanitizer run ---------------------------------------------------

// A debug trace written with fwrite() in the process callback, unbuffered so
// that it allocates nothing: the probe sees the call at stdio's entry, and the
// real-time sanitizer run, where it is built, reports it too, naming the call
// and the module's function.
TEST(ValidateRealtime, StdioWriteIsSeenByTheProbeAndTheSanitizerRun) {
    validator_run r = run_validator("--level 1", fixture("fault-stdio-write"));
    ASSERT_EQ(r.checks.size(), all_checks.size()) << r.out;
    for (auto &name : all_checks) {
        if (name == "realtime") continue;
        EXPECT_EQ(r.checks.at(name).status, level_one_pass(name)) << r.checks.at(name).line;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const check_report &rt = r.checks.at("realtime");
    EXPECT_EQ(rt.status, "FAIL") << rt.line;
    EXPECT_NE(rt.line.find("\"findings\": [\"fwrite() inside the process callback, called from "
                           "(anonymous namespace)::on_process(void*)"),
              std::string::npos)
        << rt.line;
    if (!rtsan_run) {
        EXPECT_NE(rt.line.find("real-time sanitizer: not installed"), std::string::npos) << rt.line;
        return;
    }
    EXPECT_TRUE(rt.sanitizer) << rt.line;
    EXPECT_NE(rt.line.find("\"real-time sanitizer: fwrite() inside the process callback, called "
                           "from (anonymous namespace)::on_process(void*)\"]"),
              std::string::npos)
        << rt.line;
    // The report's first lines: the header, then the stack into the module.
    static const std::regex report(
        "real-time sanitizer report: [^\"]*unsafe function `fwrite`[^\"]*; #[0-9]+ [^;\"]*fwrite "
        "\\(ombrix-validate-rtsan\\+0x[0-9a-f]+\\); #[0-9]+ \\(anonymous "
        "namespace\\)::on_process\\(void\\*\\) "
        "\\(libombrix-module-fault-stdio-write\\.so\\+0x[0-9a-f]+\\)\"");
    EXPECT_TRUE(std::regex_search(rt.line, report)) << rt.line;
    // The table leads with the probe's finding.
    static const std::regex table_row("\nrealtime +FAIL +[0-9.]+s  fwrite\\(\\) inside the "
                                      "process callback");
    EXPECT_TRUE(std::regex_search(r.out, table_row)) << r.out;
}

// A validator without the run beside it still checks with its probe.
TEST(ValidateRealtime, WithoutTheSanitizerRunTheProbeStillChecks) {
    namespace fs = std::filesystem;
    fs::path dir = temp_dir();
    fs::path lone = dir / "ombrix-validate";
    fs::copy_file(VALIDATOR, lone);
    validator_run ok = run_validator("--only realtime", OSTREL_SINK_PATH, "", lone.string());
    EXPECT_EQ(ok.exit_code, 0) << ok.out;
    EXPECT_EQ(ok.checks.at("realtime").status, "PASS") << ok.out;
    EXPECT_NE(ok.checks.at("realtime").line.find("real-time sanitizer: not installed"),
              std::string::npos)
        << ok.checks.at("realtime").line;
    validator_run bad = run_validator("--only realtime", fixture("fault-alloc"), "", lone.string());
    EXPECT_EQ(bad.exit_code, 1) << bad.out;
    const std::string &line = bad.checks.at("realtime").line;
    EXPECT_NE(line.find("malloc() inside the process callback"), std::string::npos) << line;
    EXPECT_EQ(line.find("real-time sanitizer report"), std::string::npos) << line;
    fs::remove_all(dir);
}

// --- reproducing a failure --------------------------------------------------------

// The input that crashed the module is saved, and the saved file replays the
// crash on its own through the printed reproducer's options.
TEST(ValidateReproduces, SavedInputReplaysTheCrash) {
    std::string dir = temp_dir();
    validator_run r =
        run_validator("--only arguments --save-failures " + dir, fixture("fault-deep-nesting"));
    ASSERT_EQ(r.exit_code, 1) << r.out;
    std::smatch m;
    static const std::regex file_re(R"re("file": "([^"]+\.args)")re");
    const std::string &line = r.checks.at("arguments").line;
    ASSERT_TRUE(std::regex_search(line, m, file_re)) << line;
    std::ifstream in(m[1].str());
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find(std::string(600, '[')), std::string::npos);

    validator_run replay =
        run_validator("--only init --args-file " + m[1].str(), fixture("fault-deep-nesting"));
    EXPECT_EQ(replay.exit_code, 1) << replay.out;
    EXPECT_EQ(replay.checks.at("init").status, "FAIL") << replay.checks.at("init").line;
    std::remove(m[1].str().c_str());
}

// An input that breaks the module only after earlier ones in the same process
// is reported with the sequence, and the printed reproducer runs it.
TEST(ValidateReproduces, InputThatFailsOnlyAfterOthersGivesItsSequence) {
    validator_run r = run_validator("--only arguments", fixture("fault-state-overflow"));
    ASSERT_EQ(r.exit_code, 1) << r.out;
    const std::string &line = r.checks.at("arguments").line;
    EXPECT_TRUE(holds(line, "input #100 ([^)]*): killed by SIGABRT after inputs #0 to #99 in the "
                            "same process (alone it passes)"))
        << line;
    static const std::regex repro(
        R"re("reproduce": "(ombrix-validate --run-check arguments [^"]+) 3>&1")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, repro)) << line;
    std::string cmd = m[1].str();
    cmd.replace(0, strlen("ombrix-validate"), VALIDATOR);
    // the printed line is for a shell, so a shell runs it
    cmdtest::command c;
    c.argv = {"/bin/sh", "-c", cmd + " 3>&1 2>/dev/null"};
    cmdtest::result run = cmdtest::run(c);
    const std::string &out = run.out;
    EXPECT_NE(run.status, 0) << out;
    EXPECT_NE(out.find("input 100"), std::string::npos) << out;
    EXPECT_EQ(out.find("ok 100"), std::string::npos) << out;
}

// The sweep's finding, the arguments check alone at the next level, names
// the key and value; its printed reproducer, run as printed, fails the same
// way (at level 1, the default, to keep a hang's 30 s reproducer in time).
struct sweep_case {
    const char *fixture;
    // What the finding says, as fault_case::finding: the input, and what
    // broke the module (which a sanitizer build says in its own words).
    const char *input, *fault;
    const char *reproduced; // what the reproducer's row of the table says
};

#if defined(VALIDATE_SANITIZED)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Runs `line`, a command line for a shell with the validator's own name
// first, as a shell does; standard error into the output.
cmdtest::result run_printed(std::string line, double timeout_s = 280) {
    line.replace(0, strlen("ombrix-validate"), VALIDATOR);
    cmdtest::command c;
    c.argv = {"/bin/sh", "-c", line + " 2>&1"};
    c.timeout_s = timeout_s;
    return cmdtest::run(c);
}

class ValidateSweep : public ::testing::TestWithParam<sweep_case> {};

// Runs the arguments check alone at `level` on the case's fixture: the
// check's JSON line, and whether a sanitizer's report stands for the fault.
std::pair<std::string, bool> sweep_finding(const sweep_case &c, int level,
                                           const std::string &save_dir) {
    validator_run r = run_validator("--level " + std::to_string(level) +
                                        " --only arguments --save-failures " + save_dir,
                                    fixture(c.fixture));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    if (r.checks.count("arguments") != 1) return {r.out, false};
    const std::string &line = r.checks.at("arguments").line;
    const bool by_sanitizer = sanitized && r.checks.at("arguments").sanitizer;
    EXPECT_TRUE(holds(line, std::string(c.input) + ": " + (by_sanitizer ? "" : c.fault))) << line;
    return {line, by_sanitizer};
}

TEST_P(ValidateSweep, CaughtAtLevelTwoNamingTheKeyAndValue) {
    std::string dir = temp_dir();
    sweep_finding(GetParam(), 2, dir);
    std::filesystem::remove_all(dir);
}

TEST_P(ValidateSweep, PrintedReproducerFailsTheSameWay) {
    const sweep_case &c = GetParam();
    std::string dir = temp_dir();
    auto [line, by_sanitizer] = sweep_finding(c, 1, dir);
    static const std::regex repro(R"re("reproduce": "(ombrix-validate --only init [^"]+)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, repro)) << line;
    cmdtest::result run = run_printed(m[1].str());
    const std::string &out = run.out;
    EXPECT_EQ(run.status, 1) << out;
    size_t row = out.find("\ninit ");
    ASSERT_NE(row, std::string::npos) << out;
    std::string init_row = out.substr(row + 1, out.find('\n', row + 1) - row - 1);
    EXPECT_NE(init_row.find(" FAIL "), std::string::npos) << out;
    if (by_sanitizer)
        EXPECT_NE(init_row.find("Sanitizer"), std::string::npos) << out;
    else
        EXPECT_TRUE(holds(init_row, c.reproduced)) << out;
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ValidateSweep,
    ::testing::Values(
        sweep_case{"fault-channels-crash", "(key audio.channels = 7; 16 bytes, [^)]*)",
                   "killed by SIGSEGV, in ombrix__module_init",
                   "killed by SIGSEGV during \"initialising\", in ombrix__module_init"},
        // Read through the dictionary view, so only the usage names it.
        sweep_case{"fault-hang-on-usage-key", "(key fixture.wait = 1; 14 bytes, [^)]*)",
                   "timed out after [0-9.]+ s",
                   "timed out after [0-9.]+ s during \"initialising\""},
        sweep_case{"fault-recursive-scan",
                   "(the whole string = arrays nested 100000 deep; 200000 bytes, [^)]*)",
                   "killed by SIGSEGV, in (anonymous namespace)::skip_balanced",
                   "killed by SIGSEGV during \"initialising\", in (anonymous "
                   "namespace)::skip_balanced"}),
    [](const auto &info) { return test_name(info.param.fixture); });

// The keys swept are the module's own, however it came by them, and the
// well-known ones; a stack limit above the common one hides no recursion.
TEST(ValidateSweepKeys, ReadAndNamedKeysAreSweptUnderAnyStackLimit) {
    validator_run sink = run_validator("--only arguments", OSTREL_SINK_PATH);
    EXPECT_EQ(sink.exit_code, 0) << sink.out;
    const std::string &line = sink.checks.at("arguments").line;
    // media.class is neither well-known nor in the sink's usage: only its
    // read shows it.
    EXPECT_TRUE(holds(line, "keys read through ox_properties_get: [^)]*media.class")) << line;
    EXPECT_TRUE(holds(line, "named in module.usage: node.latency, node.name, node.description, "
                            "audio.format, audio.rate, audio.channels, audio.position, "
                            "stream.props"))
        << line;

    validator_run usage =
        run_validator("--only arguments", fixture("fault-hang-on-usage-key"), "fixture.wait=0");
    EXPECT_TRUE(holds(usage.checks.at("arguments").line,
                      "keys read through ox_properties_get: node.latency; named in module.usage: "
                      "fixture.wait"))
        << usage.checks.at("arguments").line;

    cmdtest::command deep;
    deep.argv = {"/bin/sh", "-c",
                 "ulimit -s unlimited 2>/dev/null; exec " VALIDATOR " --only arguments " +
                     fixture("fault-recursive-scan") + " 2>&1"};
    deep.timeout_s = 280;
    cmdtest::result run = cmdtest::run(deep);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(holds(run.out, sanitized ? "stack-overflow"
                                         : "killed by SIGSEGV, in (anonymous "
                                           "namespace)::skip_balanced"))
        << run.out;
    EXPECT_NE(run.out.find("skip_balanced"), std::string::npos) << run.out;
}

// A slow load and a file written at load are warnings, not failures; the file
// goes into the child's own empty directory, not the caller's.
TEST(ValidateInit, SlowLoadAndFilesWrittenAreWarned) {
    std::string before = std::filesystem::current_path();
    validator_run r = run_validator("--only init", fixture("fault-slow-load-with-file"));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string &line = r.checks.at("init").line;
    EXPECT_EQ(r.checks.at("init").status, "PASS") << line;
    EXPECT_TRUE(holds(line, "\"warnings\": [\"initialisation took [0-9.]+ ms: the arguments "
                            "check's 1000 inputs at this level take [0-9]+ s or more\", \"the "
                            "module created 1 file(s) in its working directory: "
                            "fixture-trace.txt\"]"))
        << line;
    EXPECT_FALSE(std::filesystem::exists(before + "/fixture-trace.txt"));
}

// What the module reads of the environment as it loads (here in a
// constructor) is named; what the host library reads is not the module's.
TEST(ValidateInit, EnvironmentReadsAtLoadAreWarned) {
    validator_run r = run_validator("--only init", fixture("fault-env-at-load"));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string &line = r.checks.at("init").line;
    EXPECT_EQ(r.checks.at("init").status, "PASS") << line;
    EXPECT_NE(line.find("\"warnings\": [\"the module read 1 environment variable(s) at load: "
                        "HOME\"]"),
              std::string::npos)
        << line;
    validator_run clean = run_validator("--only init", fixture("fault-none"));
    EXPECT_EQ(clean.checks.at("init").line.find("environment"), std::string::npos)
        << clean.checks.at("init").line;
}

// --- the command line ---------------------------------------------------------------

TEST(ValidateCommandLine, UsageErrorsExitTwoWithTheReason) {
    std::string dir = temp_dir();
    std::string big = dir + "/big.args";
    {
        int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{16} * 1024 * 1024 + 1), 0); // one byte over, sparse
        close(fd);
    }
    mkfifo((dir + "/fifo").c_str(), 0600);
    const struct {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{}, "no module given"},
        {{"--level", "4", OSTREL_SINK_PATH}, "--level takes 1, 2 or 3"},
        {{"--level", "x", OSTREL_SINK_PATH}, "--level takes 1, 2 or 3"},
        {{"--seed", "-1", OSTREL_SINK_PATH}, "--seed takes a whole number"},
        {{"--only", "nosuch", OSTREL_SINK_PATH}, "no check named \"nosuch\""},
        {{"--bogus", OSTREL_SINK_PATH}, "unknown option --bogus"},
        {{"/nonexistent/libombrix-module-x.so"}, "no module"},
        {{"no-such-name"}, "is in none of"},
        {{"--json"}, "option --json needs FILE"},
        {{"--json", "", OSTREL_SINK_PATH}, "--json wants a file name"},
        {{"--json", "/nonexistent/dir/r.json", OSTREL_SINK_PATH}, "can't write the report"},
        {{OSTREL_SINK_PATH, "--level", "2"}, "--level comes after the module"},
        {{"--args-file", "/dev/zero", OSTREL_SINK_PATH}, "is not a regular file"},
        {{"--args-file", dir, OSTREL_SINK_PATH}, "is not a regular file"},
        {{"--args-file", dir + "/fifo", OSTREL_SINK_PATH}, "is not a regular file"},
        {{"--args-file", big, OSTREL_SINK_PATH}, "longer than the 16 MiB cap"},
        {{"--args-file", big, OSTREL_SINK_PATH, "x=1"}, "both ARGS and --args-file"},
        {{"--run-check", "init", "--from", "x", OSTREL_SINK_PATH}, "--from takes an input index"},
        {{"--run-check", "init", "--until-ms", "-3", OSTREL_SINK_PATH}, "--until-ms takes"},
    };
    for (const auto &c : bad) {
        const std::string shown = testing::PrintToString(c.args);
        cmdtest::result r = run_command(c.args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << shown << "\n" << r.out;
    }
    std::filesystem::remove_all(dir);
}

// An argument string far over the kernel's limit on one command-line word
// reaches every check's child whole.
TEST(ValidateCommandLine, LongArgumentStringReachesTheChecks) {
    std::string dir = temp_dir();
    std::string file = dir + "/long.args";
    std::ofstream(file) << "node.description=\"" << std::string(300 * 1024, 'd') << "\"";
    validator_run r =
        run_validator("--only init,realtime,threads --args-file " + file, OSTREL_SINK_PATH);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (auto &[name, rep] : r.checks)
        EXPECT_EQ(rep.status, "PASS") << name << "\n" << rep.line;
    // The reproducer replays it from the file.
    EXPECT_NE(r.checks.at("init").line.find("--args-file " + file), std::string::npos)
        << r.checks.at("init").line;
    std::filesystem::remove_all(dir);
}

// When the module cannot be initialised with the given arguments, init says
// why and what depends on it is skipped, not run to its time limit.
TEST(ValidateInit, FailingInitialisationSkipsItsDependants) {
    validator_run r = run_validator("--level 1", fixture("fault-none"), "node.latency=0/1");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    ASSERT_EQ(r.checks.size(), all_checks.size()) << r.out;
    EXPECT_EQ(r.checks.at("init").status, "FAIL");
    EXPECT_TRUE(holds(r.checks.at("init").line, "initialisation failed: -22 (Invalid argument)"))
        << r.checks.at("init").line;
    for (auto name :
         {"load-unload", "failing-host", "teardown", "realtime", "threads", "quiet", "remote"})
        EXPECT_EQ(r.checks.at(name).status, "SKIP") << r.checks.at(name).line;
    EXPECT_EQ(r.checks.at("exports").status, "PASS");
    EXPECT_EQ(r.checks.at("arguments").status, "PASS");
}

// An entry that returns a positive value has not kept the contract (0 or a
// negative errno value): the host refuses the load, and init says so.
TEST(ValidateInit, PositiveEntryResultFailsInit) {
    validator_run r = run_validator("--only init", fixture("fault-positive-entry"));
    const std::string &line = r.checks.at("init").line;
    if (r.checks.at("init").status == "PASS") GTEST_SKIP() << "this host accepts it: " << line;
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(holds(line, "neither 0 nor a negative errno value")) << line;
}

TEST(ValidateCommandLine, ListNamesEveryCheck) {
    cmdtest::result r = run_command({"--list"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string &out = r.out;
    for (auto &name : all_checks)
        EXPECT_NE(("\n" + out).find("\n" + name + " "), std::string::npos) << name;
}

TEST(ValidateCommandLine, OnlyRunsTheNamedChecks) {
    validator_run r = run_validator("--only exports,quiet", OSTREL_SINK_PATH);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(r.checks.size(), 2u) << r.out;
    EXPECT_EQ(r.checks.at("exports").status, "PASS");
    EXPECT_EQ(r.checks.at("quiet").status, "PASS");
}

// Stopped mid-check, the validator passes the signal on to the check's child,
// waits for it and ends by the same signal; nothing of it is left. The rows
// of the checks that ended before are out already.
TEST(ValidateSignals, StopMidCheckLeavesNothingRunning) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // A hang in initialisation: init waits out its limit unless stopped.
        cmdtest::command c;
        c.argv = {VALIDATOR, "--only", "exports,init",
                  FIXTURE_DIR "/libombrix-module-fault-hang.so", "node.latency=1/0"};
        c.err = cmdtest::sink::inherit;
        cmdtest::process validator;
        ASSERT_TRUE(validator.start(c));
        const pid_t pid = validator.pid();
        // The exports row comes while init still runs.
        ASSERT_TRUE(validator.wait_text("\nexports ", 60)) << validator.out();
        // The init child, found among the validator's children.
        pid_t child = 0;
        for (int i = 0; i < 200 && child == 0; i++) {
            std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                               "/children");
            kids >> child;
            if (child == 0) usleep(10000);
        }
        ASSERT_GT(child, 0);
        usleep(100000);
        auto t0 = std::chrono::steady_clock::now();
        validator.signal(sig);
        validator.wait_end(30);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(s, 5.0);
        EXPECT_EQ(validator.outcome().signal, sig) << validator.status();
        EXPECT_EQ(kill(child, 0), -1) << "the check child outlived the validator";
        EXPECT_EQ(errno, ESRCH);
    }
}

// What a /proc file holds, or empty once its process is gone: a process
// that ends mid-read fails the read with ESRCH, which a stream would throw.
std::string read_proc(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        out.append(chunk, static_cast<size_t>(n));
    close(fd);
    return n < 0 ? std::string() : out;
}

// Every process below `root`, with its command line.
std::map<pid_t, std::string> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    // readdir, not a directory_iterator: processes come and go meanwhile.
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return {};
    while (dirent *e = readdir(proc)) {
        pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0) continue;
        std::string text = read_proc("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
    }
    closedir(proc);
    std::map<pid_t, std::string> out;
    for (auto [pid, ppid] : parent) {
        for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up != root) continue;
            std::string line = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
            for (char &c : line)
                if (c == '\0') c = ' ';
            out[pid] = line;
            break;
        }
    }
    return out;
}

// Whether `pid` has ended (gone, or a zombie its new parent has yet to
// reap), waiting up to 5 s for it.
bool ended(pid_t pid) {
    for (int i = 0; i < 500; i++) {
        if (kill(pid, 0) == -1 && errno == ESRCH) return true;
        std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
        size_t close = text.rfind(')');
        if (close != std::string::npos && text.compare(close, 3, ") Z") == 0) return true;
        usleep(10000);
    }
    return false;
}

// Stopped while the remote check's daemon and client run, the validator
// leaves neither behind.
TEST(ValidateSignals, StopDuringTheRemoteCheckEndsItsDaemons) {
    cmdtest::command c;
    c.argv = {VALIDATOR, "--level", "3", "--only", "remote", OSTREL_SINK_PATH};
    c.out = c.err = cmdtest::sink::discard;
    cmdtest::process validator;
    ASSERT_TRUE(validator.start(c));
    // Until a daemon serves the check's client.
    std::map<pid_t, std::string> seen;
    bool daemon = false, client = false;
    for (auto t0 = std::chrono::steady_clock::now();
         !(daemon && client) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60);) {
        for (auto &[p, cmd] : descendants(validator.pid())) {
            seen[p] = cmd;
            daemon = daemon || cmd.find("--remote-daemon") != std::string::npos;
            client = client || cmd.find("--remote-client") != std::string::npos;
        }
        usleep(10000);
    }
    EXPECT_TRUE(daemon);
    EXPECT_TRUE(client);
    validator.signal(SIGTERM);
    validator.wait_end(30);
    EXPECT_EQ(validator.outcome().signal, SIGTERM) << validator.status();
    for (auto &[p, cmd] : seen)
        EXPECT_TRUE(ended(p)) << "left running: " << p << " " << cmd;
}

} // namespace
