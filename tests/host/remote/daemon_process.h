// Real daemon and client processes of the built ombrix for the tests, each
// in its own runtime directory (XDG_RUNTIME_DIR set to a temporary one).
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/daemon.h"

extern char **environ;

namespace remotetest {

inline size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// One process of the built ombrix with its output gathered.
struct process {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_text, err_text;
    int status = -1; // exit status, or 128 + signal, once it has ended

    process() = default;
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_end(5);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }

    // Starts ombrix with `args`; `debug` is OMBRIX_DEBUG; `uid` > 0 runs it
    // as that user.
    bool start(const std::vector<std::string> &args, const char *debug = "2", uid_t uid = 0) {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return false;
        std::vector<std::string> argv_s = {OMBRIX_BIN};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s = {std::string("OMBRIX_DEBUG=") + debug};
        for (char **v = environ; *v; v++)
            if (strncmp(*v, "OMBRIX_", 7) != 0) env_s.emplace_back(*v);
        std::vector<char *> argv, envp;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &v : env_s)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            if (uid > 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(126);
            execve(OMBRIX_BIN, argv.data(), envp.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        fcntl(err, F_SETFL, O_NONBLOCK);
        return pid > 0;
    }

    // Reads what came, waiting at most `ms`.
    void pump(int ms) {
        pollfd pf[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (poll(pf, 2, ms) <= 0) return;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n;
            while ((n = read(pf[i].fd, buf, sizeof(buf))) > 0)
                (i == 0 ? out_text : err_text).append(buf, size_t(n));
        }
    }

    // Waits until `needle` shows in its output (stdout or stderr).
    bool wait_text(const std::string &needle, double seconds = 10, size_t times = 1) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (count_of(out_text, needle) + count_of(err_text, needle) < times) {
            if (std::chrono::steady_clock::now() > end || !running()) {
                pump(50);
                return count_of(out_text, needle) + count_of(err_text, needle) >= times;
            }
            pump(50);
        }
        return true;
    }

    bool running() {
        if (pid <= 0) return false;
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid = -1;
            pump(0);
            return false;
        }
        return true;
    }

    // Waits for the end; kills it after `seconds`. Its exit status.
    int wait_end(double seconds = 10) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (running()) {
            if (std::chrono::steady_clock::now() > end) kill(pid, SIGKILL);
            pump(20);
        }
        for (int k = 0; k < 5; k++)
            pump(5);
        return status;
    }

    void signal(int sig) {
        if (pid > 0) kill(pid, sig);
    }

    std::string all() const { return out_text + err_text; }
};

// A runtime directory of the test's own, in XDG_RUNTIME_DIR for the test
// and everything it starts.
struct runtime_dir {
    std::string path;
    runtime_dir() {
        char tmpl[] = "/tmp/ombrix-remote-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        path = d ? d : "";
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        unsetenv("OMBRIX_REMOTE");
    }
    ~runtime_dir() {
        std::string cmd = "rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
    }
    std::string socket(const std::string &name = "ombrix-0") const { return path + "/" + name; }
};

// Waits until a daemon answers a stats request on `name`.
inline bool serving(const char *name = "ombrix-0", double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ox_remote_stats st{};
    while (ox_remote_get_stats(name, &st) != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A number in a summary line: the one before `unit` (" frames").
inline long long number_before(const std::string &text, const std::string &unit) {
    size_t p = text.find(unit);
    if (p == std::string::npos) return -1;
    size_t b = text.rfind(' ', p - 1);
    return atoll(text.c_str() + (b == std::string::npos ? 0 : b + 1));
}

} // namespace remotetest
