// ombrix-validate: the command. Parses the options, runs every selected
// check in a child of its own (fork and exec of this program with the hidden
// "--run-check NAME"), kills a child that outlives its time, and prints one
// table, an optional JSON report and the inputs that broke a check. The
// realtime check has a second child where the real-time sanitizer run
// (ombrix-validate-rtsan) lies beside the validator.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ombrix/daemon.h"
#include "rtsan-report.h"
#include "validate.h"

// Sanitizers slow every child several times over.
#ifndef OMBRIX_VALIDATE_TIME_SCALE
#define OMBRIX_VALIDATE_TIME_SCALE 1
#endif

using namespace validate;

namespace {

constexpr int exit_pass = 0, exit_fail = 1, exit_usage = 2;
constexpr size_t tail_lines = 12;
constexpr const char *rtsan_run_name = "ombrix-validate-rtsan";

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "ombrix-validate";
    buf[n] = '\0';
    return buf;
}

// The real-time sanitizer run beside this program, or empty.
std::string rtsan_run_path() {
    std::string self = self_path();
    size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    std::string path = self.substr(0, slash + 1) + rtsan_run_name;
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

std::string shell_quote(const std::string &s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@") == std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char b[8];
                snprintf(b, sizeof(b), "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// --- a child ------------------------------------------------------------------

struct child_outcome {
    bool exited = false;
    int code = 0;
    int signal = 0;
    bool timed_out = false;
    std::vector<std::string> tail; // last lines of its stderr
};

// Reads what `fd` has into `buf` and hands on each whole line. False at the
// end of the stream.
template <class F>
bool read_lines(int fd, std::string &buf, F &&on_line) {
    char chunk[4096];
    ssize_t r = read(fd, chunk, sizeof(chunk));
    if (r > 0) buf.append(chunk, static_cast<size_t>(r));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        on_line(line);
    }
    return r > 0;
}

// Called for each line of findings with the kind, the rest, and the current
// deadline, which it may move (ms on CLOCK_MONOTONIC).
using line_handler = std::function<void(const std::string &, const std::string &, int64_t &)>;

// Runs `exe` with `argv`; findings come from its result_fd.
child_outcome run_child(const std::string &exe, const std::vector<std::string> &argv,
                        int64_t deadline_ms, const line_handler &on_line) {
    child_outcome out;
    int res_pipe[2], err_pipe[2];
    if (pipe2(res_pipe, O_CLOEXEC) != 0) return out;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(res_pipe[0]);
        close(res_pipe[1]);
        return out;
    }
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // its own group, so that a timeout takes its helpers too
        dup2(res_pipe[1], result_fd);
        dup2(err_pipe[1], STDERR_FILENO);
        dup2(err_pipe[1], STDOUT_FILENO);
        execv(exe.c_str(), args.data());
        _exit(127);
    }
    close(res_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(res_pipe[0]);
        close(err_pipe[0]);
        return out;
    }
    std::string res_buf, err_buf;
    bool res_open = true, err_open = true;
    while (res_open || err_open) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) {
            out.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{res_open ? res_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(left < 200 ? left : 200));
        if (n < 0 && errno != EINTR) break;
        if (res_open && (fds[0].revents & (POLLIN | POLLHUP)))
            res_open = read_lines(res_pipe[0], res_buf, [&](const std::string &line) {
                size_t sp = line.find(' ');
                on_line(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1),
                        deadline_ms);
            });
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP)))
            err_open = read_lines(err_pipe[0], err_buf, [&](const std::string &line) {
                out.tail.push_back(line);
                if (out.tail.size() > 200) out.tail.erase(out.tail.begin(), out.tail.begin() + 100);
            });
    }
    if (!err_buf.empty()) out.tail.push_back(err_buf);
    close(res_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// --- results --------------------------------------------------------------------

struct failing_input {
    uint64_t index;
    std::string input;
    std::string reason;
    std::string file; // where it was saved, or empty
};

struct check_result {
    const check_info *check;
    std::string status = "FAIL"; // PASS, FAIL or SKIP
    double seconds = 0;
    std::vector<std::string> findings; // fail lines
    std::vector<std::string> info;
    std::string summary;
    std::string signal;
    bool timed_out = false;
    bool sanitizer = false;
    std::string reproduce;
    std::vector<std::string> log;
    std::vector<failing_input> inputs;
};

struct run_config {
    options opts;
    std::string module_arg; // as given on the command line
    std::string json_file;
    std::string save_dir;
    std::string args_file;
};

std::vector<std::string> child_argv(const run_config &cfg, const char *check) {
    return {"ombrix-validate",
            "--run-check",
            check,
            "--level",
            std::to_string(cfg.opts.level),
            "--seed",
            std::to_string(cfg.opts.seed),
            cfg.opts.module_path,
            cfg.opts.args};
}

std::string reproducer(const run_config &cfg, const char *check) {
    std::string cmd = "ombrix-validate --only " + std::string(check) + " --level " +
                      std::to_string(cfg.opts.level) + " --seed " + std::to_string(cfg.opts.seed);
    if (!cfg.args_file.empty())
        return cmd + " --args-file " + shell_quote(cfg.args_file) + " " +
               shell_quote(cfg.opts.module_path);
    cmd += " " + shell_quote(cfg.opts.module_path);
    if (!cfg.opts.args.empty()) cmd += " " + shell_quote(cfg.opts.args);
    return cmd;
}

// What a check's child said besides its info and findings.
struct child_lines {
    std::string step; // the last one begun
    std::string skip; // why it skipped
    bool passed = false, skipped = false;
};

// Collects a check child's lines: "info" into r.info, "fail" into r.findings
// after `fail_prefix`, the rest into `lines`.
line_handler collect_into(check_result &r, child_lines &lines,
                          const std::string &fail_prefix = {}) {
    return [&r, &lines, fail_prefix](const std::string &kind, const std::string &text, int64_t &) {
        if (kind == "step") {
            lines.step = text;
        } else if (kind == "info") {
            r.info.push_back(text);
        } else if (kind == "fail") {
            r.findings.push_back(fail_prefix + text);
        } else if (kind == "skip") {
            lines.skipped = true;
            lines.skip = text;
        } else if (kind == "pass") {
            lines.passed = true;
        }
    };
}

// Seconds a check's child may take in this build.
double child_limit(const run_config &cfg, const check_info *c) {
    return c->time_limit(cfg.opts.level) * OMBRIX_VALIDATE_TIME_SCALE;
}

// A crash, timeout or sanitizer report turned into findings.
void judge_outcome(check_result &r, const child_outcome &o, const child_lines &lines,
                   double limit) {
    size_t from = o.tail.size() > tail_lines ? o.tail.size() - tail_lines : 0;
    r.log.assign(o.tail.begin() + static_cast<long>(from), o.tail.end());
    std::string special;
    for (auto &l : o.tail) {
        if (l.find("Sanitizer") != std::string::npos ||
            l.find("runtime error:") != std::string::npos) {
            r.sanitizer = true;
            if (special.empty()) special = l;
        }
        if (l.find("is a main-thread call and was made on the data thread") != std::string::npos)
            special = l;
    }
    std::string where = lines.step.empty() ? "" : " during \"" + lines.step + "\"";
    if (o.timed_out) {
        r.timed_out = true;
        char b[64];
        snprintf(b, sizeof(b), "%.1f s", limit);
        r.findings.push_back("timed out after " + std::string(b) + where + " (killed)");
    } else if (o.signal != 0) {
        r.signal = sigabbrev_np(o.signal) ? std::string("SIG") + sigabbrev_np(o.signal) : "?";
        r.findings.push_back("killed by " + r.signal + where +
                             (special.empty() ? "" : ": " + special));
    } else if (o.exited && o.code != 0) {
        r.findings.push_back("exited with status " + std::to_string(o.code) + where +
                             (special.empty() ? "" : ": " + special));
    } else if (!lines.passed && !lines.skipped && r.findings.empty()) {
        r.findings.push_back("ended without a result" + where);
    }
    if (!r.findings.empty())
        r.status = "FAIL";
    else if (lines.skipped)
        r.status = "SKIP";
    else
        r.status = "PASS";
}

check_result run_check(const run_config &cfg, const check_info *c) {
    check_result r;
    r.check = c;
    r.reproduce = reproducer(cfg, c->name);
    int64_t t0 = monotonic_ms();
    child_lines lines;
    double limit = child_limit(cfg, c);
    child_outcome o = run_child(self_path(), child_argv(cfg, c->name),
                                t0 + static_cast<int64_t>(limit * 1000), collect_into(r, lines));
    r.summary = lines.skip;
    judge_outcome(r, o, lines, limit);
    r.seconds = static_cast<double>(monotonic_ms() - t0) / 1000.0;
    return r;
}

// The realtime check: the probe's child, then the same cycles in the real-time
// sanitizer run, whose report (the call and the stack into the module) is a
// finding of its own. A probe run that timed out is not repeated.
check_result run_realtime(const run_config &cfg, const check_info *c) {
    check_result r = run_check(cfg, c);
    std::string exe = rtsan_run_path();
    if (exe.empty()) {
        r.info.push_back("real-time sanitizer: not installed");
        return r;
    }
    if (r.timed_out) return r;
    int64_t t0 = monotonic_ms();
    check_result run;
    run.check = c;
    child_lines lines;
    double limit = child_limit(cfg, c);
    // Frames stay unsymbolized, each naming its object, so that the module's
    // part of the stack can be told and named from the object itself.
    unsetenv("RTSAN_SYMBOLIZER_PATH");
    child_outcome o = run_child(exe,
                                {rtsan_run_name, "--level", std::to_string(cfg.opts.level),
                                 cfg.opts.module_path, cfg.opts.args},
                                t0 + static_cast<int64_t>(limit * 1000),
                                collect_into(run, lines, "real-time sanitizer run: "));
    if (lines.skipped) run.info.push_back("real-time sanitizer: " + lines.skip);
    rtsan_report report;
    if (find_rtsan_report(o.tail, cfg.opts.module_path, &report)) {
        r.sanitizer = true;
        r.findings.push_back("real-time sanitizer: " + report.call +
                             "() inside the process callback" +
                             (report.caller.empty() ? "" : ", called from " + report.caller));
        r.info.push_back("real-time sanitizer report: " + report.text);
    } else {
        judge_outcome(run, o, lines, limit);
        for (auto &f : run.findings)
            r.findings.push_back(
                f.rfind("real-time sanitizer", 0) == 0 ? f : "real-time sanitizer run " + f);
        if (!run.findings.empty()) {
            r.sanitizer = r.sanitizer || run.sanitizer;
            if (r.signal.empty()) r.signal = run.signal;
            if (r.log.empty()) r.log = run.log;
        }
    }
    r.info.insert(r.info.end(), run.info.begin(), run.info.end());
    if (!r.findings.empty()) r.status = "FAIL";
    r.seconds += static_cast<double>(monotonic_ms() - t0) / 1000.0;
    return r;
}

// The arguments check: children in turn, each from the input after the last
// one that broke a child, until the time is spent.
check_result run_arguments(const run_config &cfg, const check_info *c) {
    check_result r;
    r.check = c;
    r.reproduce = reproducer(cfg, c->name);
    int64_t t0 = monotonic_ms();
    int64_t end = t0 + static_cast<int64_t>(argument_budget(cfg.opts.level) * 1000 *
                                            OMBRIX_VALIDATE_TIME_SCALE);
    int64_t per_input = static_cast<int64_t>(argument_input_limit(cfg.opts.level) * 1000 *
                                             OMBRIX_VALIDATE_TIME_SCALE);
    uint64_t next = 0, inputs = 0;
    int children = 0;
    while (monotonic_ms() < end || inputs == 0) {
        int64_t until = end > monotonic_ms() ? end : monotonic_ms() + per_input;
        std::vector<std::string> argv = child_argv(cfg, c->name);
        argv.insert(argv.end() - 2,
                    {"--from", std::to_string(next), "--until-ms", std::to_string(until)});
        int64_t current = -1;
        bool passed = false;
        auto collect = [&](const std::string &kind, const std::string &text, int64_t &deadline) {
            if (kind == "input") {
                current = static_cast<int64_t>(strtoull(text.c_str(), nullptr, 10));
                deadline = monotonic_ms() + per_input;
            } else if (kind == "ok") {
                inputs++;
                current = -1;
                deadline = until + per_input;
            } else if (kind == "bad") {
                size_t sp = text.find(' ');
                uint64_t k = strtoull(text.c_str(), nullptr, 10);
                r.inputs.push_back({k, argument_input(cfg.opts.seed, k, cfg.opts.args),
                                    sp == std::string::npos ? "" : text.substr(sp + 1), ""});
            } else if (kind == "pass") {
                passed = true;
            }
        };
        child_outcome o = run_child(self_path(), argv, until + per_input, collect);
        children++;
        if (passed && o.exited && o.code == 0) break;
        // The child died or hung inside `current`.
        check_result tmp;
        judge_outcome(tmp, o, {}, static_cast<double>(per_input) / 1000.0);
        std::string why = tmp.findings.empty() ? "ended without a result" : tmp.findings[0];
        if (current >= 0) {
            uint64_t k = static_cast<uint64_t>(current);
            r.inputs.push_back({k, argument_input(cfg.opts.seed, k, cfg.opts.args), why, ""});
            if (r.log.empty()) r.log = tmp.log;
            if (r.signal.empty()) r.signal = tmp.signal;
            r.sanitizer = r.sanitizer || tmp.sanitizer;
            next = k + 1;
        } else {
            r.findings.push_back("a child " + why + " between inputs");
            r.log = tmp.log;
            r.signal = tmp.signal;
            r.sanitizer = r.sanitizer || tmp.sanitizer;
            break;
        }
        if (r.inputs.size() >= 20) break;
    }
    for (auto &in : r.inputs) {
        std::string shown = in.input.size() > 80 ? in.input.substr(0, 80) + "..." : in.input;
        r.findings.push_back("input #" + std::to_string(in.index) + " (" +
                             std::to_string(in.input.size()) + " bytes, " + json_string(shown) +
                             "): " + in.reason);
    }
    r.info.push_back(std::to_string(inputs) + " inputs in " + std::to_string(children) +
                     " child(ren), seed " + std::to_string(cfg.opts.seed));
    r.status = r.findings.empty() ? "PASS" : "FAIL";
    r.seconds = static_cast<double>(monotonic_ms() - t0) / 1000.0;
    return r;
}

// Writes each failing input to DIR/CHECK-N.args (DIR created if needed) and
// points the reproducer at the first one.
void save_failures(const run_config &cfg, check_result &r) {
    if (r.inputs.empty()) return;
    std::string dir = cfg.save_dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/ombrix-validate-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
    } else {
        mkdir(dir.c_str(), 0777);
    }
    for (auto &in : r.inputs) {
        std::string path = dir + "/" + r.check->name + "-" + std::to_string(in.index) + ".args";
        if (FILE *f = fopen(path.c_str(), "we")) {
            fwrite(in.input.data(), 1, in.input.size(), f);
            fclose(f);
            in.file = path;
        }
    }
    if (!r.inputs[0].file.empty())
        r.reproduce = "ombrix-validate --only init --args-file " + shell_quote(r.inputs[0].file) +
                      " " + shell_quote(cfg.opts.module_path);
}

void print_table(const std::vector<check_result> &results) {
    printf("%-14s %-6s %9s  %s\n", "check", "result", "time", "details");
    for (auto &r : results) {
        std::string detail = !r.findings.empty()  ? r.findings[0]
                             : !r.summary.empty() ? r.summary
                             : !r.info.empty()    ? r.info[0]
                                                  : "";
        printf("%-14s %-6s %8.2fs  %s\n", r.check->name, r.status.c_str(), r.seconds,
               detail.c_str());
        if (r.status != "FAIL") continue;
        for (size_t i = 1; i < r.findings.size() && i < 10; i++)
            printf("%33s%s\n", "", r.findings[i].c_str());
        for (size_t i = 0; i < r.info.size(); i++)
            printf("%33s%s\n", "", r.info[i].c_str());
        for (auto &in : r.inputs)
            if (!in.file.empty()) printf("%33ssaved: %s\n", "", in.file.c_str());
        if (!r.log.empty()) {
            printf("%33slast log lines:\n", "");
            for (auto &l : r.log)
                printf("%35s%s\n", "", l.c_str());
        }
        printf("%33sreproduce: %s\n", "", r.reproduce.c_str());
    }
}

bool write_json(const run_config &cfg, const std::vector<check_result> &results, bool failed) {
    FILE *f = fopen(cfg.json_file.c_str(), "we");
    if (f == nullptr) return false;
    fprintf(f, "{\"format\": \"ombrix-validate-report\", \"version\": 1,\n");
    fprintf(f, " \"module\": %s, \"args\": %s, \"level\": %d, \"seed\": %" PRIu64 ",\n",
            json_string(cfg.opts.module_path).c_str(), json_string(cfg.opts.args).c_str(),
            cfg.opts.level, cfg.opts.seed);
    fprintf(f, " \"result\": \"%s\",\n \"checks\": [\n", failed ? "FAIL" : "PASS");
    for (size_t i = 0; i < results.size(); i++) {
        const check_result &r = results[i];
        auto list = [&](const std::vector<std::string> &v) {
            std::string s = "[";
            for (size_t j = 0; j < v.size(); j++)
                s += (j ? ", " : "") + json_string(v[j]);
            return s + "]";
        };
        std::string inputs = "[";
        for (size_t j = 0; j < r.inputs.size(); j++) {
            const failing_input &in = r.inputs[j];
            inputs += std::string(j ? ", " : "") + "{\"index\": " + std::to_string(in.index) +
                      ", \"hex\": \"" + hex(in.input) +
                      "\", \"reason\": " + json_string(in.reason) +
                      ", \"file\": " + json_string(in.file) + "}";
        }
        inputs += "]";
        fprintf(f,
                "  {\"name\": \"%s\", \"status\": \"%s\", \"seconds\": %.3f, \"findings\": %s, "
                "\"info\": %s, \"signal\": %s, \"sanitizer\": %s, \"reproduce\": %s, \"log\": %s, "
                "\"failing_inputs\": %s}%s\n",
                r.check->name, r.status.c_str(), r.seconds, list(r.findings).c_str(),
                list(r.info).c_str(), r.signal.empty() ? "null" : json_string(r.signal).c_str(),
                r.sanitizer ? "true" : "false", json_string(r.reproduce).c_str(),
                list(r.log).c_str(), inputs.c_str(), i + 1 < results.size() ? "," : "");
    }
    fprintf(f, " ]}\n");
    return fclose(f) == 0;
}

void usage(FILE *out) {
    fprintf(out,
            "usage: ombrix-validate [OPTIONS] MODULE [ARGS...]\n"
            "Runs a module through checks, each in a child process of its own.\n"
            "MODULE is a path to the object or a module name (searched for in the\n"
            "directories of OMBRIX_MODULE_DIR, colon-separated, then in the installed\n"
            "ones); ARGS, joined by spaces, is its argument string.\n\n"
            "  --list                 each check's name and what it catches\n"
            "  --only NAME[,NAME...]  run only these checks\n"
            "  --level 1|2|3          repetitions and duration: 1 quick (default), 3 thorough\n"
            "  --seed N               seed of the argument mutations (default 1)\n"
            "  --json FILE            write a machine-readable report\n"
            "  --save-failures DIR    save the argument strings that broke a check\n"
            "  --args-file FILE       read the argument string from FILE instead of ARGS\n"
            "  -h, --help             this text\n\n"
            "Exit status: 0 all checks passed (or skipped), 1 a check failed, 2 usage error.\n");
}

bool parse_number(const char *s, uint64_t *out) {
    if (s == nullptr || *s == '\0' || *s == '-') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// A name is looked up as the host looks it up, on the same search path; a
// FIFO or a device would block the checks that read it, so only a regular
// file is a module. Empty, with the reason in `why`, when there is none.
std::string resolve_module(const std::string &arg, std::string *why) {
    char path[PATH_MAX];
    if (int res = ox_find_module(arg.c_str(), nullptr, path, sizeof(path)); res < 0) {
        *why = strerror(-res);
        return {};
    }
    char buf[PATH_MAX];
    struct stat st {};
    if (realpath(path, buf) == nullptr || stat(buf, &st) != 0) {
        *why = strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        *why = std::string(path) + " is not a regular file";
        return {};
    }
    return buf;
}

bool read_file(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    run_config cfg;
    std::vector<const check_info *> selected;
    const char *run_check_name = nullptr;
    bool list = false;
    int i = 1;
    auto value = [&](const char *opt) -> const char * {
        if (i + 1 >= argc) {
            fprintf(stderr, "ombrix-validate: %s needs a value\n", opt);
            exit(exit_usage);
        }
        return argv[++i];
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a.empty() || a[0] != '-') break;
        uint64_t n = 0;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return exit_pass;
        } else if (a == "--list") {
            list = true;
        } else if (a == "--only") {
            std::string names = value("--only");
            size_t pos = 0;
            while (pos <= names.size()) {
                size_t comma = names.find(',', pos);
                std::string name =
                    names.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                const check_info *c = find_check(name.c_str());
                if (c == nullptr) {
                    fprintf(stderr, "ombrix-validate: no check named \"%s\" (see --list)\n",
                            name.c_str());
                    return exit_usage;
                }
                selected.push_back(c);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        } else if (a == "--level") {
            if (!parse_number(value("--level"), &n) || n < 1 || n > 3) {
                fprintf(stderr, "ombrix-validate: --level takes 1, 2 or 3\n");
                return exit_usage;
            }
            cfg.opts.level = static_cast<int>(n);
        } else if (a == "--seed") {
            if (!parse_number(value("--seed"), &cfg.opts.seed)) {
                fprintf(stderr, "ombrix-validate: --seed takes a number\n");
                return exit_usage;
            }
        } else if (a == "--json") {
            cfg.json_file = value("--json");
        } else if (a == "--save-failures") {
            cfg.save_dir = value("--save-failures");
        } else if (a == "--args-file") {
            cfg.args_file = value("--args-file");
        } else if (a == "--run-check") {
            run_check_name = value("--run-check");
        } else if (a == "--from") {
            if (!parse_number(value("--from"), &cfg.opts.from)) return exit_usage;
        } else if (a == "--until-ms") {
            if (!parse_number(value("--until-ms"), &n)) return exit_usage;
            cfg.opts.until_ms = static_cast<int64_t>(n);
        } else {
            fprintf(stderr, "ombrix-validate: unknown option %s (see --help)\n", a.c_str());
            return exit_usage;
        }
    }
    if (list) {
        for (const check_info *c = checks; c->name != nullptr; c++)
            printf("%-14s %s\n", c->name, c->what);
        return exit_pass;
    }
    if (i >= argc || argv[i][0] == '\0') {
        fprintf(stderr, "ombrix-validate: no module given (see --help)\n");
        return exit_usage;
    }
    cfg.module_arg = argv[i++];
    for (; i < argc; i++)
        cfg.opts.args += (cfg.opts.args.empty() ? "" : " ") + std::string(argv[i]);
    if (!cfg.args_file.empty() && !read_file(cfg.args_file, &cfg.opts.args)) {
        fprintf(stderr, "ombrix-validate: can't read %s: %s\n", cfg.args_file.c_str(),
                strerror(errno));
        return exit_usage;
    }

    if (run_check_name != nullptr) {
        // A child: the module path is already resolved.
        const check_info *c = find_check(run_check_name);
        if (c == nullptr) return exit_usage;
        cfg.opts.module_path = cfg.module_arg;
        ox_init(&argc, &argv);
        c->run(cfg.opts);
        // Skip exit-time work: a faulty module's leftovers must not turn a
        // finding into a crash after it was reported.
        _exit(0);
    }

    std::string why;
    cfg.opts.module_path = resolve_module(cfg.module_arg, &why);
    if (cfg.opts.module_path.empty()) {
        fprintf(stderr, "ombrix-validate: no module %s: %s\n", cfg.module_arg.c_str(), why.c_str());
        return exit_usage;
    }
    if (selected.empty())
        for (const check_info *c = checks; c->name != nullptr; c++)
            selected.push_back(c);

    std::vector<check_result> results;
    bool failed = false;
    for (const check_info *c : selected) {
        check_result r = strcmp(c->name, "arguments") == 0  ? run_arguments(cfg, c)
                         : strcmp(c->name, "realtime") == 0 ? run_realtime(cfg, c)
                                                            : run_check(cfg, c);
        save_failures(cfg, r);
        failed = failed || r.status == "FAIL";
        results.push_back(std::move(r));
    }
    printf("module %s, level %d, seed %" PRIu64 "\n", cfg.opts.module_path.c_str(), cfg.opts.level,
           cfg.opts.seed);
    print_table(results);
    if (!cfg.json_file.empty() && !write_json(cfg, results, failed)) {
        fprintf(stderr, "ombrix-validate: can't write %s: %s\n", cfg.json_file.c_str(),
                strerror(errno));
        return exit_fail;
    }
    return failed ? exit_fail : exit_pass;
}
