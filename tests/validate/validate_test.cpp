// ombrix-validate run as a command on modules with one planted fault each:
// exactly the check meant for the fault fails, and the real modules pass
// every check. Where the real-time sanitizer run is built (VALIDATE_RTSAN_RUN)
// the realtime check's findings include its report as well.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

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

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Everything `p` gives until its end.
std::string read_all(FILE *p) {
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    return out;
}

std::string temp_dir() {
    char tmpl[] = "/tmp/validate-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

// Runs the validator with `options` on `module` and reads its JSON report:
// the report writes one check object per line, name and status first.
validator_run run_validator(const std::string &options, const std::string &module,
                            const std::string &args = "",
                            const std::string &validator = VALIDATOR) {
    validator_run r;
    std::string dir = temp_dir();
    std::string json = dir + "/report.json";
    std::string cmd = validator + " --json " + json + " " + options + " " + quote(module) +
                      (args.empty() ? "" : " " + quote(args)) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    r.out = read_all(p);
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

const std::vector<std::string> all_checks = {"exports",      "init",      "load-unload",
                                             "failing-host", "teardown",  "realtime",
                                             "threads",      "arguments", "quiet"};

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
        EXPECT_EQ(r.checks.at(name).status, "PASS") << name << "\n" << r.checks.at(name).line;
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
    const char *finding; // text the failing check's report must hold
    // A memory error: under a sanitizer build other checks may report it too.
    bool memory_error;
};

class ValidateCatches : public ::testing::TestWithParam<fault_case> {};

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
            EXPECT_NE(rep.line.find(c.finding), std::string::npos) << rep.line;
            EXPECT_NE(rep.line.find("\"reproduce\": \"ombrix-validate --only"), std::string::npos)
                << rep.line;
            // The sanitizer run reports the same call from the same function.
            if (rtsan_run && name == "realtime") {
                EXPECT_NE(rep.line.find("real-time sanitizer: " + std::string(c.finding)),
                          std::string::npos)
                    << rep.line;
            }
            continue;
        }
#if defined(VALIDATE_SANITIZED)
        if (c.memory_error && rep.status == "FAIL" && rep.sanitizer) continue;
#endif
        EXPECT_EQ(rep.status, "PASS") << name << "\n" << rep.line;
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
                   false},
        fault_case{"fault-mutex", "realtime", "pthread_mutex_lock() inside the process callback",
                   false},
        fault_case{"fault-main-thread-call", "threads",
                   "ombrix: ox_impl_module_schedule_destroy() is a main-thread call and was made "
                   "on the data thread",
                   false},
        fault_case{"fault-deep-nesting", "arguments", "input #11 (1202 bytes", false},
        fault_case{"fault-hang", "arguments", "node.latency=1/0", false},
        fault_case{"fault-use-after-free", "teardown", "straight after initialisation", true},
        fault_case{"fault-log-per-cycle", "quiet", "line(s) logged in 1000 cycles at WARN", false}),
    [](const auto &info) {
        std::string n = info.param.fixture;
        for (char &ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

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
        EXPECT_EQ(r.checks.at(name).status, "PASS") << r.checks.at(name).line;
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

// --- the command line ---------------------------------------------------------------

TEST(ValidateCommandLine, UsageErrorsExitTwo) {
    const char *bad[] = {
        "",                            // no module
        "--level 4 " OSTREL_SINK_PATH, // out of range
        "--level x " OSTREL_SINK_PATH,
        "--seed -1 " OSTREL_SINK_PATH,
        "--only nosuch " OSTREL_SINK_PATH,
        "--bogus " OSTREL_SINK_PATH,
        "/nonexistent/libombrix-module-x.so", // no such module
        "--json",                             // option without its value
    };
    for (const char *args : bad) {
        std::string cmd = std::string(VALIDATOR) + " " + args + " >/dev/null 2>&1";
        int status = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
    }
}

TEST(ValidateCommandLine, ListNamesEveryCheck) {
    FILE *p = popen(VALIDATOR " --list", "r");
    ASSERT_NE(p, nullptr);
    std::string out = read_all(p);
    EXPECT_EQ(pclose(p), 0);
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

} // namespace
