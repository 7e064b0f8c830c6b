/*
 * Copies and clears the variables before judging any of them, so each way out leaves them unset,
 * errors included. The process id is compared before the count is parsed, so a malformed count
 * meant for another process is not an error.
 */
#include "handed-socket.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int first_handed_fd = 3;

// A decimal number without sign, space or overflow; -1 otherwise.
long parse_count(const std::string &text) {
    // Without the empty test "" would come out as 0. Nine digits reach at most 999999999, which
    // fits a 32-bit long, so the sum below can't overflow.
    if (text.empty() || text.size() > 9) return -1;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string take_variable(const char *name, bool *set) {
    const char *v = getenv(name);
    *set = v != nullptr;
    // Copied before unsetenv, which may invalidate what getenv returned.
    std::string text = v ? v : "";
    unsetenv(name);
    return text;
}

} // namespace

int take_handed_socket(std::string *why) {
    bool has_fds = false, has_pid = false, has_names = false;
    std::string fds = take_variable("LISTEN_FDS", &has_fds);
    std::string pid = take_variable("LISTEN_PID", &has_pid);
    take_variable("LISTEN_FDNAMES", &has_names);
    if (!has_fds || !has_pid) return 0;
    long for_pid = parse_count(pid);
    if (for_pid < 0) {
        *why = "LISTEN_PID is not a process id: \"" + pid + "\"";
        return -EINVAL;
    }
    if (for_pid != long(getpid())) return 0;
    long n = parse_count(fds);
    if (n < 0) {
        *why = "LISTEN_FDS is not a count: \"" + fds + "\"";
        return -EINVAL;
    }
    if (n == 0) return 0;
    if (n != 1) {
        *why = "handed " + fds + " sockets (LISTEN_FDS); the daemon serves one";
        return -EINVAL;
    }
    // Fails when descriptor 3 is closed, and otherwise gives the flags to keep.
    int flags = fcntl(first_handed_fd, F_GETFD);
    if (flags < 0 || fcntl(first_handed_fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        *why = "LISTEN_FDS is 1 but descriptor 3 is not open";
        return -EBADF;
    }
    return first_handed_fd;
}
