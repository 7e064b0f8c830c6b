// See runner.h.
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elf-symbols.h"
#include "key-sweep.h"
#include "report.h"
#include "rtsan-report.h"

// Sanitizers slow every child several times over.
#ifndef OMBRIX_VALIDATE_TIME_SCALE
#define OMBRIX_VALIDATE_TIME_SCALE 1
#endif

namespace validate {

namespace {

constexpr size_t tail_lines = 12;
constexpr const char *rtsan_run_name = "ombrix-validate-rtsan";
// How long a child may take to end after a signal was passed on to it.
constexpr int64_t stop_grace_ms = 2000;
// The stack limit every child runs with.
constexpr rlim_t child_stack = 8 * 1024 * 1024;

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t child_group = 0;

void on_stop(int sig) {
    if (stop_signal == 0) stop_signal = sig;
    pid_t group = child_group;
    if (group > 0) kill(-group, sig);
}

// The real-time sanitizer run beside this program, or empty.
std::string rtsan_run_path() {
    std::string self = self_path();
    size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    std::string path = self.substr(0, slash + 1) + rtsan_run_name;
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

struct child_outcome {
    bool exited = false;
    int code = 0;
    int signal = 0;
    bool timed_out = false;
    bool stopped = false;             // the validator was asked to stop meanwhile
    std::vector<std::string> tail;    // last lines of its stderr
    std::vector<std::string> created; // files it left in its working directory
};

// Reads what `fd` has into `buf` and hands on each whole line. False at the
// end of the stream (or, on a non-blocking fd, once it is empty).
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
    return r > 0 || (r < 0 && errno == EINTR);
}

// Called for each line of findings with the kind, the rest, and the current
// deadline, which it may move (ms on CLOCK_MONOTONIC).
using line_handler = std::function<void(const std::string &, const std::string &, int64_t &)>;

// Runs `exe` with `argv`; findings come from its result_fd, the argument
// string (when cfg holds one) on its args_fd. Stops reading once the child
// has ended: a helper it left behind may hold the pipes open.
child_outcome run_child(const run_config &cfg, const std::string &exe,
                        const std::vector<std::string> &argv, int64_t deadline_ms,
                        const line_handler &on_line) {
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
    // An empty working directory of its own: what a module writes there at
    // load is seen, and goes nowhere else.
    char cwd[sizeof(child_cwd_prefix) + 6];
    snprintf(cwd, sizeof(cwd), "%sXXXXXX", child_cwd_prefix);
    bool have_cwd = mkdtemp(cwd) != nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // its own group, so that a timeout takes its helpers too
        if (have_cwd && chdir(cwd) != 0) _exit(127);
        // The common stack limit, whatever the caller's: a module's recursion
        // runs off its stack at the same depth on every machine.
        if (rlimit stack{}; getrlimit(RLIMIT_STACK, &stack) == 0) {
            stack.rlim_cur = stack.rlim_max < child_stack ? stack.rlim_max : child_stack;
            setrlimit(RLIMIT_STACK, &stack);
        }
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        dup2(res_pipe[1], result_fd);
        dup2(err_pipe[1], STDERR_FILENO);
        dup2(err_pipe[1], STDOUT_FILENO);
        fcntl(result_fd, F_SETFD, 0);
        if (cfg.args_memfd >= 0) {
            dup2(cfg.args_memfd, args_fd);
            fcntl(args_fd, F_SETFD, 0);
        }
        execv(exe.c_str(), args.data());
        dprintf(STDERR_FILENO, "ombrix-validate: can't run %s: %s\n", exe.c_str(), strerror(errno));
        _exit(127);
    }
    close(res_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(res_pipe[0]);
        close(err_pipe[0]);
        return out;
    }
    setpgid(pid, pid);
    child_group = pid;
    std::string res_buf, err_buf;
    auto on_result = [&](const std::string &line) {
        size_t sp = line.find(' ');
        on_line(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1),
                deadline_ms);
    };
    auto on_error = [&](const std::string &line) {
        out.tail.push_back(line);
        if (out.tail.size() > 200) out.tail.erase(out.tail.begin(), out.tail.begin() + 100);
    };
    bool res_open = true, err_open = true, reaped = false;
    int status = 0;
    int64_t stop_deadline = 0;
    while (!reaped) {
        if (stop_signal != 0 && stop_deadline == 0) {
            out.stopped = true;
            kill(-pid, stop_signal);
            stop_deadline = monotonic_ms() + stop_grace_ms;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            break;
        }
        int64_t now = monotonic_ms();
        if (stop_deadline != 0 && now >= stop_deadline) {
            kill(-pid, SIGKILL);
        } else if (stop_deadline == 0 && now >= deadline_ms) {
            out.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            break;
        }
        pollfd fds[2] = {{res_open ? res_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        int64_t left = deadline_ms - now;
        int wait_ms = left < 50 ? static_cast<int>(left < 1 ? 1 : left) : 50;
        int n = poll(fds, 2, wait_ms);
        if (n < 0 && errno != EINTR) break;
        if (res_open && (fds[0].revents & (POLLIN | POLLHUP)))
            res_open = read_lines(res_pipe[0], res_buf, on_result);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP)))
            err_open = read_lines(err_pipe[0], err_buf, on_error);
        if (!res_open && !err_open) {
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
        }
    }
    // What the child wrote before it ended is in the pipes; a helper of its
    // may keep them open, so take only what is there.
    fcntl(res_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    while (res_open && read_lines(res_pipe[0], res_buf, on_result)) {
    }
    while (err_open && read_lines(err_pipe[0], err_buf, on_error)) {
    }
    if (!err_buf.empty()) out.tail.push_back(err_buf);
    close(res_pipe[0]);
    close(err_pipe[0]);
    kill(-pid, SIGKILL); // what is left of its group
    child_group = 0;
    reap_leftovers();
    if (have_cwd) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(cwd, ec))
            if (e.path().filename() != remote_runtime_name)
                out.created.push_back(e.path().filename().string());
        std::filesystem::remove_all(cwd, ec);
    }
    if (stop_signal != 0) out.stopped = true;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

std::vector<std::string> child_argv(const run_config &cfg, const char *check,
                                    const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {"ombrix-validate",
                                     "--run-check",
                                     check,
                                     "--level",
                                     std::to_string(cfg.opts.level),
                                     "--seed",
                                     std::to_string(cfg.opts.seed)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (cfg.args_memfd >= 0) argv.insert(argv.end(), {"--args-fd", std::to_string(args_fd)});
    argv.push_back(cfg.opts.module_path);
    return argv;
}

// What a check's child said besides its info and findings.
struct child_lines {
    std::string step;  // the last one begun
    std::string skip;  // why it skipped
    std::string crash; // the frames its crash handler wrote, or empty
    bool passed = false, skipped = false;
};

// Names the frames of a "crash" line: "(anonymous namespace)::f()
// (libombrix-module-x.so+0x1234); ...", and in `in_module` the first one of
// `module_path`. The first frame is where it faulted, the others return
// addresses (looked up one byte back, at their call).
std::string describe_crash(const std::string &frames, const std::string &module_path,
                           std::string *in_module) {
    std::string out;
    size_t pos = 0;
    for (int i = 0; pos < frames.size() && i < 16; i++) {
        size_t sp = frames.find(' ', pos);
        std::string f = frames.substr(pos, sp == std::string::npos ? sp : sp - pos);
        pos = sp == std::string::npos ? frames.size() : sp + 1;
        size_t plus = f.rfind("+0x");
        std::string object = plus == std::string::npos ? f : f.substr(0, plus);
        uint64_t off = plus == std::string::npos ? 0 : strtoull(f.c_str() + plus + 3, nullptr, 16);
        std::string name = plus == std::string::npos
                               ? ""
                               : elf_function_at(object.c_str(), i == 0 ? off : off - 1);
        if (name.empty()) name = "?";
        if (object == module_path && in_module->empty()) *in_module = name;
        size_t slash = object.rfind('/');
        char at[32];
        snprintf(at, sizeof(at), "+0x%" PRIx64, off);
        out += (out.empty() ? "" : "; ") + name + " (" +
               object.substr(slash == std::string::npos ? 0 : slash + 1) + at + ")";
    }
    return out;
}

// A crash's place added to its finding, and its frames to the info.
void place_crash(check_result &r, const std::string &frames, const std::string &module_path) {
    if (frames.empty() || r.signal.empty()) return;
    std::string in_module;
    std::string stack = describe_crash(frames, module_path, &in_module);
    for (auto &f : r.findings) {
        if (f.rfind("killed by ", 0) != 0) continue;
        if (!in_module.empty()) f += ", in " + in_module;
        break;
    }
    r.info.push_back("backtrace at the crash: " + stack);
}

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
        } else if (kind == "crash") {
            lines.crash = text;
        } else if (kind == "warn") {
            r.warnings.push_back(text);
        }
    };
}

// Files a child's module left in its working directory: a warning.
void note_created(check_result &r, const child_outcome &o) {
    if (o.created.empty()) return;
    std::string list;
    for (size_t i = 0; i < o.created.size() && i < 10; i++)
        list += (i ? ", " : "") + o.created[i];
    if (o.created.size() > 10) list += ", ...";
    r.warnings.push_back("the module created " + std::to_string(o.created.size()) +
                         " file(s) in its working directory: " + list);
}

// Seconds a check's child may take in this build.
double child_limit(const run_config &cfg, const check_info &c) {
    return c.time_limit(cfg.opts.level) * OMBRIX_VALIDATE_TIME_SCALE;
}

// A crash, timeout or sanitizer report turned into findings. A finding the
// child made before it hung or died stays first.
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
        // the host's last word before it aborts a call on a record that ended
        if (l.rfind("ombrix: ox_", 0) == 0 && l.find(" already ") != std::string::npos) special = l;
        if (l.rfind("ombrix-validate: ", 0) == 0 && special.empty()) special = l.substr(17);
    }
    std::string where = lines.step.empty() ? "" : " during \"" + lines.step + "\"";
    if (o.stopped) {
        r.findings.push_back("stopped" + where + " (the validator was interrupted)");
    } else if (o.timed_out) {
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

} // namespace

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "ombrix-validate";
    buf[n] = '\0';
    return buf;
}

void runner_setup() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a wait in progress returns and sees the request
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

int stop_requested() {
    return stop_signal;
}

void reap_leftovers() {
    // Orphans of a check child come here (this process is their subreaper).
    pid_t self = getpid();
    for (int pass = 0; pass < 2; pass++) {
        DIR *d = opendir("/proc");
        if (d == nullptr) return;
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long pid = strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            char path[64], line[512];
            snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
            FILE *f = fopen(path, "re");
            if (f == nullptr) continue;
            size_t n = fread(line, 1, sizeof(line) - 1, f);
            fclose(f);
            line[n] = '\0';
            const char *close_paren = strrchr(line, ')');
            long ppid = 0;
            char state = 0;
            if (close_paren == nullptr || sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2)
                continue;
            if (ppid == self) kill(static_cast<pid_t>(pid), SIGKILL);
        }
        closedir(d);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (pass == 0) usleep(20000); // a killed process may take a moment to end
    }
}

check_result skipped(const run_config &cfg, const check_info &check, const std::string &why) {
    check_result r;
    r.check = &check;
    r.status = "SKIP";
    r.summary = why;
    r.reproduce = reproducer(cfg, check.name);
    return r;
}

check_result run_single(const run_config &cfg, const check_info &c) {
    check_result r;
    r.check = &c;
    r.reproduce = reproducer(cfg, c.name);
    int64_t t0 = monotonic_ms();
    child_lines lines;
    double limit = child_limit(cfg, c);
    child_outcome o = run_child(cfg, self_path(), child_argv(cfg, c.name),
                                t0 + static_cast<int64_t>(limit * 1000), collect_into(r, lines));
    r.summary = lines.skip;
    judge_outcome(r, o, lines, limit);
    place_crash(r, lines.crash, cfg.opts.module_path);
    note_created(r, o);
    r.seconds = static_cast<double>(monotonic_ms() - t0) / 1000.0;
    return r;
}

// The realtime check: the probe's child, then the same cycles in the real-time
// sanitizer run, whose report (the call and the stack into the module) is a
// finding of its own. The probe's findings come first.
check_result run_realtime(const run_config &cfg, const check_info &c) {
    check_result r = run_single(cfg, c);
    std::string exe = rtsan_run_path();
    if (exe.empty()) {
        r.info.push_back("real-time sanitizer: not installed");
        return r;
    }
    if (stop_signal != 0) return r;
    int64_t t0 = monotonic_ms();
    check_result run;
    run.check = &c;
    child_lines lines;
    double limit = child_limit(cfg, c);
    // Frames stay unsymbolized, each naming its object, so that the module's
    // part of the stack can be told and named from the object itself.
    unsetenv("RTSAN_SYMBOLIZER_PATH");
    std::vector<std::string> argv = {rtsan_run_name, "--level", std::to_string(cfg.opts.level)};
    if (cfg.args_memfd >= 0) argv.insert(argv.end(), {"--args-fd", std::to_string(args_fd)});
    argv.push_back(cfg.opts.module_path);
    child_outcome o = run_child(cfg, exe, argv, t0 + static_cast<int64_t>(limit * 1000),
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

// Whether input `k` passes in a fresh child of its own: when it broke a child
// only after earlier inputs, the sequence is what reproduces it.
bool alone_passes(const run_config &cfg, const check_info &c, uint64_t k, int64_t per_input,
                  const std::vector<std::string> &keys_option) {
    int64_t until = monotonic_ms() + per_input;
    bool passed = false, bad = false;
    auto collect = [&](const std::string &kind, const std::string &, int64_t &) {
        passed = passed || kind == "pass";
        bad = bad || kind == "bad";
    };
    std::vector<std::string> extra = {"--from",     std::to_string(k),
                                      "--to",       std::to_string(k + 1),
                                      "--until-ms", std::to_string(until)};
    extra.insert(extra.end(), keys_option.begin(), keys_option.end());
    std::vector<std::string> argv = child_argv(cfg, c.name, extra);
    child_outcome o = run_child(cfg, self_path(), argv, until + per_input, collect);
    return passed && !bad && o.exited && o.code == 0;
}

// The keys the module read as it initialised and those its module.usage
// names, from a child of their own ("key read K", "key usage K"): the
// module's own keys for the sweep, read ones first. A child that fails says
// why in *trouble, and the sweep goes on with the well-known keys.
std::vector<std::string> find_module_keys(const run_config &cfg, const check_info &c,
                                          int64_t limit_ms, std::string *info,
                                          std::string *trouble) {
    std::vector<std::string> read, usage;
    bool passed = false;
    auto collect = [&](const std::string &kind, const std::string &text, int64_t &) {
        passed = passed || kind == "pass";
        if (kind != "key") return;
        if (text.rfind("read ", 0) == 0) read.push_back(text.substr(5));
        if (text.rfind("usage ", 0) == 0) usage.push_back(text.substr(6));
    };
    child_outcome o = run_child(cfg, self_path(), child_argv(cfg, c.name, {"--find-keys"}),
                                monotonic_ms() + limit_ms, collect);
    if (!passed || !o.exited || o.code != 0) {
        check_result tmp;
        judge_outcome(tmp, o, {}, static_cast<double>(limit_ms) / 1000.0);
        *trouble = "the module's own keys are unknown (initialising with the given arguments: " +
                   (tmp.findings.empty() ? std::string("no result") : tmp.findings[0]) +
                   "): only the well-known keys are swept";
    }
    auto join = [](const std::vector<std::string> &v) {
        std::string s;
        for (auto &k : v)
            s += (s.empty() ? "" : ", ") + k;
        return s.empty() ? std::string("none") : s;
    };
    *info =
        "read through ox_properties_get: " + join(read) + "; named in module.usage: " + join(usage);
    std::vector<std::string> found = read;
    for (auto &k : usage)
        if (std::find(found.begin(), found.end(), k) == found.end()) found.push_back(k);
    return found;
}

// The arguments check: children in turn, each from the input after the last
// one that broke a child, until the level's count of inputs is done or its
// time is spent. The first child finds the keys the sweep covers.
check_result run_arguments(const run_config &cfg, const check_info &c) {
    check_result r;
    r.check = &c;
    r.reproduce = reproducer(cfg, c.name);
    int64_t t0 = monotonic_ms();
    const uint64_t total = argument_count(cfg.opts.level);
    const double budget = argument_budget(cfg.opts.level) * OMBRIX_VALIDATE_TIME_SCALE;
    int64_t end = t0 + static_cast<int64_t>(budget * 1000);
    int64_t per_input = static_cast<int64_t>(argument_input_limit(cfg.opts.level) * 1000 *
                                             OMBRIX_VALIDATE_TIME_SCALE);

    std::string keys_info, keys_trouble;
    const std::vector<std::string> found =
        find_module_keys(cfg, c, 2 * per_input, &keys_info, &keys_trouble);
    const std::vector<std::string> swept = sweep_keys(found);
    std::vector<std::string> keys_option;
    if (!found.empty()) {
        std::string list;
        for (auto &k : swept)
            if (std::find(found.begin(), found.end(), k) != found.end())
                list += (list.empty() ? "" : ",") + k;
        keys_option = {"--keys", list};
        r.child_options = " --keys " + shell_quote(list);
    }
    auto input_of = [&](uint64_t k, std::string *what) {
        return argument_input(cfg.opts.seed, k, cfg.opts.args, swept, what);
    };
    // A nested input of the sweep that fails as an earlier one did is the
    // same fault again (a recursion fails on every one): counted, not listed.
    const uint64_t first_swept = builtin_input_count(), n_sweep = sweep_count(swept);
    auto nests = [&](uint64_t k) {
        return k >= first_swept && sweep_nests(swept, k - first_swept);
    };
    uint64_t nested_again = 0;
    std::string nested_first;
    auto keep = [&](failing_input &&in) {
        if (nests(in.index)) {
            for (const failing_input &before : r.inputs) {
                if (!nests(before.index) || before.reason != in.reason) continue;
                if (nested_again++ == 0) nested_first = std::to_string(before.index);
                return;
            }
        }
        r.inputs.push_back(std::move(in));
    };
    uint64_t next = 0, inputs = 0;
    int children = 0;
    bool out_of_time = false;
    while (next < total && stop_signal == 0) {
        if (monotonic_ms() >= end) {
            out_of_time = true;
            break;
        }
        std::vector<std::string> extra = {"--from",     std::to_string(next),
                                          "--to",       std::to_string(total),
                                          "--until-ms", std::to_string(end)};
        extra.insert(extra.end(), keys_option.begin(), keys_option.end());
        std::vector<std::string> argv = child_argv(cfg, c.name, extra);
        int64_t current = -1;
        bool passed = false;
        uint64_t last_done = next;
        std::string crash;
        auto collect = [&](const std::string &kind, const std::string &text, int64_t &deadline) {
            if (kind == "input") {
                current = static_cast<int64_t>(strtoull(text.c_str(), nullptr, 10));
                deadline = monotonic_ms() + per_input;
            } else if (kind == "ok") {
                inputs++;
                last_done = strtoull(text.c_str(), nullptr, 10) + 1;
                current = -1;
                deadline = end + per_input;
            } else if (kind == "bad") {
                size_t sp = text.find(' ');
                uint64_t k = strtoull(text.c_str(), nullptr, 10);
                failing_input in{k,  "", sp == std::string::npos ? "" : text.substr(sp + 1),
                                 "", -1, ""};
                in.input = input_of(k, &in.what);
                keep(std::move(in));
            } else if (kind == "pass") {
                passed = true;
            } else if (kind == "crash") {
                crash = text;
            }
        };
        child_outcome o = run_child(cfg, self_path(), argv, end + per_input, collect);
        children++;
        if (passed && o.exited && o.code == 0) {
            next = last_done;
            out_of_time = next < total;
            break;
        }
        // The child died or hung inside `current`.
        check_result tmp;
        judge_outcome(tmp, o, {}, static_cast<double>(per_input) / 1000.0);
        place_crash(tmp, crash, cfg.opts.module_path);
        if (r.info.empty() && tmp.info.size() == 1) r.info.push_back(tmp.info[0]);
        std::string why = tmp.findings.empty() ? "ended without a result" : tmp.findings[0];
        if (o.stopped) {
            r.findings.push_back(why);
            break;
        }
        if (current >= 0) {
            uint64_t k = static_cast<uint64_t>(current);
            failing_input in{k, "", why, "", -1, ""};
            in.input = input_of(k, &in.what);
            if (k > next && alone_passes(cfg, c, k, per_input, keys_option)) {
                in.after = static_cast<int64_t>(next);
                in.reason += " after inputs #" + std::to_string(next) + " to #" +
                             std::to_string(k - 1) + " in the same process (alone it passes)";
            }
            keep(std::move(in));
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
    double secs = static_cast<double>(monotonic_ms() - t0) / 1000.0;
    if (out_of_time && r.inputs.empty()) {
        char b[256];
        snprintf(b, sizeof(b),
                 "only %" PRIu64 " of %" PRIu64 " inputs in the %.0f s this level allows (%.2f ms "
                 "an input, a load and an initialisation each): the module is slow to load",
                 inputs, total, budget, inputs > 0 ? secs * 1000 / double(inputs) : secs * 1000);
        r.findings.push_back(b);
    }
    for (auto &in : r.inputs) {
        std::string shown = in.input.size() > 80 ? in.input.substr(0, 80) + "..." : in.input;
        r.findings.push_back(
            "input #" + std::to_string(in.index) + " (" + (in.what.empty() ? "" : in.what + "; ") +
            std::to_string(in.input.size()) + " bytes, " + json_string(shown) + "): " + in.reason);
    }
    if (nested_again > 0)
        r.findings.push_back(std::to_string(nested_again) +
                             " more nested input(s) of the sweep failed as input #" + nested_first +
                             " did");
    r.info.push_back(std::to_string(inputs) + " of " + std::to_string(total) + " inputs in " +
                     std::to_string(children) + " child(ren), seed " +
                     std::to_string(cfg.opts.seed));
    r.info.push_back(
        "sweep: inputs #" + std::to_string(first_swept) + " to #" +
        std::to_string(first_swept + n_sweep - 1) + ", " + std::to_string(swept.size()) +
        " keys with " + std::to_string(sweep_values()) + " boundary values each and nested " +
        std::to_string(sweep_nesting) + " deep; keys " + keys_info +
        (first_swept + n_sweep > total
             ? "; this level runs only the sweep's first " + std::to_string(total - first_swept)
             : ""));
    if (!keys_trouble.empty()) r.info.push_back(keys_trouble);
    r.status = r.findings.empty() ? "PASS" : "FAIL";
    r.seconds = static_cast<double>(monotonic_ms() - t0) / 1000.0;
    return r;
}

} // namespace validate
