// The validator's hidden child mode, which the parent starts once per check:
//   ombrix-validate --run-check NAME [--level L] [--seed S] [--from N]
//       [--to N] [--until-ms T] [--args-fd FD] MODULE [ARGS...]
// MODULE is already an absolute path; the argument string is ARGS joined by
// spaces or, with --args-fd, what the descriptor holds. Findings go to
// result_fd.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // What libombrix does on a callback's behalf is not the module's doing.
    vprobe::exempt_object_of(reinterpret_cast<const void *>(&ox_context_new));
    ox_init(&argc, &argv);
    check->run(o);
    // Skip exit-time work: a faulty module's leftovers must not turn a
    // finding into a crash after it was reported.
    _exit(0);
}

} // namespace validate
