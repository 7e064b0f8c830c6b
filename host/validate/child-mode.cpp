// The validator's hidden child mode, which the parent starts once per check:
//   ombrix-validate --run-check NAME [--level L] [--seed S] [--from N]
//       [--to N] [--until-ms T] [--keys K,K...] [--find-keys] [--args-fd FD]
//       MODULE [ARGS...]
// MODULE is already an absolute path; the argument string is ARGS joined by
// spaces or, with --args-fd, what the descriptor holds. Findings go to
// result_fd.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include "child.h"
#include "command-line.h"
#include "probe.h"

namespace validate {

namespace {

bool whole_number(const char *s, uint64_t *out) {
    if (s == nullptr || *s < '0' || *s > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

int child_usage(const char *what, const char *value) {
    fprintf(stderr, "ombrix-validate --run-check: %s%s%s%s\n", what, value ? ", not \"" : "",
            value ? value : "", value ? "\"" : "");
    return exit_usage;
}

// Sanitizers slow every child several times over, and report a crash better
// than a handler of ours would.
#ifndef OMBRIX_VALIDATE_TIME_SCALE
#define OMBRIX_VALIDATE_TIME_SCALE 1
#endif

void *crash_frames[48];
char crash_line[8192];
alignas(16) char crash_stack[64 * 1024];

void put(size_t &len, const char *text) {
    while (*text != '\0' && len + 2 < sizeof(crash_line))
        crash_line[len++] = *text++;
}

void put_hex(size_t &len, uintptr_t v) {
    char digits[2 + 2 * sizeof(v)];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0);
    put(len, "0x");
    while (n > 0 && len + 2 < sizeof(crash_line))
        crash_line[len++] = digits[--n];
}

// Writes "crash OBJECT+0xOFFSET ..." to result_fd, the frames from the one
// that faulted outwards, and dies of the signal: the parent names the frames
// from each object's own symbol table. backtrace() was called once at the
// start, so that nothing is loaded here.
void on_crash(int sig) {
    int n = backtrace(crash_frames, 48);
    size_t len = 0;
    put(len, "crash");
    for (int i = 2; i < n; i++) { // this handler and the signal's return trampoline first
        Dl_info info{};
        put(len, " ");
        if (dladdr(crash_frames[i], &info) == 0 || info.dli_fname == nullptr) {
            put(len, "?");
            continue;
        }
        put(len, info.dli_fname);
        put(len, "+");
        put_hex(len, reinterpret_cast<uintptr_t>(crash_frames[i]) -
                         reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    crash_line[len++] = '\n';
    for (size_t done = 0; done < len;) {
        ssize_t w = write(result_fd, crash_line + done, len - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_crashes() {
    if (OMBRIX_VALIDATE_TIME_SCALE > 1) return;
    void *warm[2];
    (void)backtrace(warm, 2);
    stack_t ss{};
    ss.ss_sp = crash_stack;
    ss.ss_size = sizeof(crash_stack);
    sigaltstack(&ss, nullptr); // a stack overflow still gets its frames
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigaction(sig, &sa, nullptr);
}

} // namespace

int child_main(int argc, char **argv) {
    options o;
    o.to = UINT64_MAX;
    o.until_ms = INT64_MAX;
    const check_info *check = nullptr;
    int fd = -1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string opt = argv[i];
        if (opt == "--find-keys") { // the arguments check's first child
            o.find_keys = true;
            continue;
        }
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) return child_usage((opt + " needs a value").c_str(), nullptr);
        i++;
        uint64_t n = 0;
        if (opt == "--run-check") {
            check = find_check(value);
            if (check == nullptr) return child_usage("no such check", value);
        } else if (opt == "--level") {
            if (!whole_number(value, &n) || n < 1 || n > 3)
                return child_usage("--level takes 1, 2 or 3", value);
            o.level = static_cast<int>(n);
        } else if (opt == "--seed") {
            if (!whole_number(value, &o.seed)) return child_usage("--seed takes a number", value);
        } else if (opt == "--from") {
            if (!whole_number(value, &o.from))
                return child_usage("--from takes an input index", value);
        } else if (opt == "--to") {
            if (!whole_number(value, &o.to)) return child_usage("--to takes an input index", value);
        } else if (opt == "--until-ms") {
            if (!whole_number(value, &n) || n > INT64_MAX)
                return child_usage("--until-ms takes a CLOCK_MONOTONIC time in ms", value);
            o.until_ms = static_cast<int64_t>(n);
        } else if (opt == "--keys") {
            for (const char *p = value; *p != '\0';) {
                const char *comma = strchr(p, ',');
                size_t n = comma != nullptr ? size_t(comma - p) : strlen(p);
                if (n > 0) o.keys.emplace_back(p, n);
                p += n + (comma != nullptr ? 1 : 0);
            }
        } else if (opt == "--args-fd") {
            if (!whole_number(value, &n) || n > 1024 || fcntl(static_cast<int>(n), F_GETFD) < 0)
                return child_usage("--args-fd takes an open descriptor", value);
            fd = static_cast<int>(n);
        } else {
            return child_usage("unknown option", opt.c_str());
        }
    }
    if (check == nullptr) return child_usage("no check named (--run-check NAME)", nullptr);
    if (i >= argc) return child_usage("no module given", nullptr);
    o.module_path = argv[i++];
    for (; i < argc; i++)
        o.args += (o.args.empty() ? "" : " ") + std::string(argv[i]);
    if (fd >= 0) {
        if (!o.args.empty()) return child_usage("both ARGS and --args-fd given", nullptr);
        if (int res = read_args_fd(fd, &o.args); res < 0)
            return child_usage(("can't read --args-fd: " + errno_text(-res)).c_str(), nullptr);
    }
    // What the module starts must not hold the findings' pipe, and what it
    // leaves behind comes back here to be counted.
    fcntl(result_fd, F_SETFD, FD_CLOEXEC);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    catch_crashes();
    // What libombrix does on a callback's behalf is not the module's doing.
    vprobe::exempt_object_of(reinterpret_cast<const void *>(&ox_context_new));
    ox_init(&argc, &argv);
    check->run(o);
    // Skip exit-time work: a faulty module's leftovers must not turn a
    // finding into a crash after it was reported.
    _exit(0);
}

} // namespace validate
