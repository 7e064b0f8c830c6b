/*
 * Starts a child program with chosen streams, environment and user, collects what it writes, and
 * reports how it ended. start() opens the descriptors and launches the child; after that nothing
 * moves by itself, because output is read and input written only while the caller is inside pump()
 * or a method that calls it. running() is the place that reaps a child that ended and turns its
 * wait status into the result, after which pid_ is -1 and signals are no longer sent. run() drives
 * the whole sequence for one command, with a deadline and an optional callback on the output so
 * far.
 */
#include "command_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace cmdtest {

namespace {

// Read from the steady clock, so a change of the system time does not move a deadline.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The test's environment without OMBRIX_ variables, then the command's.
std::vector<std::string> child_environment(const std::vector<std::string> &overrides) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "OMBRIX_", 7) != 0) env.emplace_back(*e);
    for (const auto &o : overrides) {
        // An entry "NAME=value" replaces the variable, while a bare "NAME" only removes it. The
        // name must be followed by '=' to match, so an override of LANG leaves LANGUAGE alone.
        const size_t eq = o.find('=');
        const std::string name = o.substr(0, eq);
        std::erase_if(env, [&](const std::string &v) {
            return v.compare(0, name.size(), name) == 0 && v.size() > name.size() &&
                   v[name.size()] == '=';
        });
        if (eq != std::string::npos) env.push_back(o);
    }
    return env;
}

// The pointers refer into `strings`, which must outlive them and stay unchanged until the exec.
// The null at the end is what exec and spawn need to find the end of the list.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (auto &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The signals a child starts with at their default action, whatever the
// test did with them.
constexpr int reset_signals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// One descriptor set up for the child: `child_fd` is what it gets as
// `target`, `parent_fd` what the test keeps (or -1).
struct end_pair {
    int child_fd = -1, parent_fd = -1;
};

bool open_sink(sink s, bool is_out, end_pair *p) {
    switch (s) {
    case sink::capture:
    case sink::gone: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        p->child_fd = fds[1];
        // With the reading end closed at once, the child's first write meets a broken pipe.
        if (s == sink::gone)
            close(fds[0]);
        else
            p->parent_fd = fds[0];
        return true;
    }
    case sink::discard:
        p->child_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        return p->child_fd >= 0;
    case sink::terminal: {
        if (!is_out) return false;
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return false;
        int slave = -1;
        if (grantpt(master) == 0 && unlockpt(master) == 0)
            slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            close(master);
            return false;
        }
        p->child_fd = slave;
        p->parent_fd = master;
        return true;
    }
    // Both descriptors stay -1: nothing is opened, and there is nothing for the test to read.
    case sink::inherit:
    case sink::to_out: return true;
    }
    return false;
}

} // namespace

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

process::~process() {
    // A child still unreaped is killed and waited for, so that neither a running process nor a
    // zombie outlives the object.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    close_fds();
}

void process::close_fds() {
    for (int *fd : {&out_, &err_, &in_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

bool process::start(const command &c) {
    // One object can run several commands in turn, but not a second one before running() has
    // reaped the first.
    if (c.argv.empty() || pid_ > 0) return false;
    close_fds();
    res_ = result{};
    end_pair o, e, i;
    if (!open_sink(c.out, true, &o) || (c.err != sink::to_out && !open_sink(c.err, false, &e))) {
        for (int fd : {o.child_fd, o.parent_fd, e.child_fd, e.parent_fd})
            if (fd >= 0) close(fd);
        return false;
    }
    if (c.err == sink::to_out) {
        // standard error follows standard output; inherited when it is inherited
        e.child_fd = c.out == sink::inherit ? STDOUT_FILENO : o.child_fd;
    }
    if (c.input.empty()) {
        i.child_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            i.child_fd = fds[0];
            i.parent_fd = fds[1];
            // Only the test's end is non-blocking, so a child that is slow to read cannot stall
            // pump(); the child's own end still blocks as usual.
            fcntl(i.parent_fd, F_SETFL, O_NONBLOCK);
        }
    }

    // Built before the fork, since allocating memory is not async-signal-safe in the child.
    std::vector<std::string> argv_s = c.argv, env_s = child_environment(c.env);
    std::vector<char *> argv = pointers(argv_s), envp = pointers(env_s);
    const bool search = c.argv[0].find('/') == std::string::npos;
    // Each standard stream the child gets: -1 keeps the test's own.
    const int child_std[3] = {i.child_fd, c.out == sink::inherit ? -1 : o.child_fd,
                              c.err == sink::inherit ? -1 : e.child_fd};
    started_ = now_s();
    int rc = 0;
    if (c.uid > 0) {
        // posix_spawn cannot change the user: fork, and only async-signal-safe
        // calls in the child.
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 clears close-on-exec on the copy, so the child keeps these descriptors while
            // the O_CLOEXEC originals vanish at exec. Status 126 means the setup failed, 127 that
            // the program could not be executed.
            for (int fd = 0; fd < 3; fd++)
                if (child_std[fd] >= 0 && dup2(child_std[fd], fd) < 0) _exit(126);
            for (const auto &[to, from] : c.dup_fds)
                if (dup2(from, to) < 0) _exit(126);
            if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) _exit(126);
            // The order matters: once setuid has given up root, the groups could no longer be
            // changed. The uid serves as the group id too.
            if (setgroups(0, nullptr) != 0 || setgid(c.uid) != 0 || setuid(c.uid) != 0) _exit(126);
            for (int s : reset_signals)
                ::signal(s, SIG_DFL);
            // A blocked signal mask survives exec, so it is emptied here as well.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (search)
                execvpe(argv[0], argv.data(), envp.data());
            else
                execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // Only a failed fork is reported here; a failed exec shows up later as exit status 127.
        rc = pid_ > 0 ? 0 : errno;
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd = 0; fd < 3; fd++)
            if (child_std[fd] >= 0) posix_spawn_file_actions_adddup2(&fa, child_std[fd], fd);
        for (const auto &[to, from] : c.dup_fds)
            posix_spawn_file_actions_adddup2(&fa, from, to);
        if (!c.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int s : reset_signals)
            sigaddset(&defaults, s);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        // Without these flags posix_spawn would ignore both signal sets.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        rc = search ? posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data())
                    : posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    // The test must drop its copies of the child's ends, or its reads would never see the end of
    // the output.
    for (int fd : {o.child_fd, i.child_fd})
        if (fd >= 0) close(fd);
    // With to_out the descriptor is the one closed just above, or the test's own standard output,
    // which must stay open.
    if (e.child_fd >= 0 && e.child_fd != o.child_fd && e.child_fd != STDOUT_FILENO)
        close(e.child_fd);
    out_ = o.parent_fd;
    err_ = e.parent_fd;
    in_ = i.parent_fd;
    input_ = c.input;
    input_sent_ = 0;
    // pump() reads until nothing is left, which would block on a descriptor in blocking mode.
    for (int fd : {out_, err_})
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
        pid_ = -1;
        close_fds();
        return false;
    }
    feed_input();
    return true;
}

// Writes what the pipe takes of the input; closes it once all is written or
// the child stopped reading. SIGPIPE is held back meanwhile so that a child
// that has gone does not end the test.
void process::feed_input() {
    if (in_ < 0) return;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool done = false;
    while (input_sent_ < input_.size()) {
        ssize_t n = write(in_, input_.data() + input_sent_, input_.size() - input_sent_);
        if (n > 0) {
            input_sent_ += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno == EPIPE) {
                // The failed write left a SIGPIPE pending on this thread; it is taken off here,
                // since restoring the old mask would otherwise deliver it.
                const timespec zero{0, 0};
                sigtimedwait(&pipe_set, nullptr, &zero);
                done = true;
            }
            // A full pipe also ends up here, with in_ still open; the next pump() goes on from
            // input_sent_.
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (done || input_sent_ == input_.size()) {
        close(in_);
        in_ = -1;
    }
}

void process::pump(int ms) {
    feed_input();
    // poll ignores negative descriptors, so closed streams need no special case. With all three
    // closed it just sleeps for `ms`, which keeps the waiting loops from spinning.
    pollfd pf[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    if (poll(pf, 3, ms) <= 0) return;
    char buf[4096];
    for (int k = 0; k < 2; k++) {
        if (pf[k].fd < 0 || !(pf[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int &fd = k == 0 ? out_ : err_;
        std::string &text = k == 0 ? res_.out : res_.err;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                text.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // the end: 0 on a pipe, EIO on a terminal whose other side closed
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(fd);
                fd = -1;
            }
            break;
        }
    }
    if (pf[2].fd >= 0 && pf[2].revents != 0) feed_input();
}

bool process::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    res_.seconds = now_s() - started_;
    res_.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 128 + 9 = 137.
    res_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + res_.signal;
    // Once reaped, the pid may be reused by the system, so it is forgotten before anything could
    // signal it.
    pid_ = -1;
    pump(0);
    return false;
}

bool process::wait_text(const std::string &needle, double seconds, size_t times) {
    const double end = now_s() + seconds;
    while (count_of(res_.out, needle) + count_of(res_.err, needle) < times) {
        // On the deadline or the child's end, one more pump picks up text still in the pipe before
        // the final count.
        if (now_s() > end || !running()) {
            pump(50);
            return count_of(res_.out, needle) + count_of(res_.err, needle) >= times;
        }
        pump(50);
    }
    return true;
}

int process::wait_end(double seconds) {
    const double end = now_s() + seconds;
    while (running()) {
        if (now_s() > end) {
            // The loop goes on after the kill, because running() still has to reap the child and
            // record its status.
            kill(pid_, SIGKILL);
            res_.timed_out = true;
        }
        pump(20);
    }
    // What it wrote before it ended; a descendant still holding the streams
    // open is given a moment, not waited for.
    const double drained = now_s() + 2;
    while ((out_ >= 0 || err_ >= 0) && now_s() < drained)
        pump(20);
    close_fds();
    return res_.status;
}

void process::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

result run(const command &c) {
    process p;
    // A command that could not be started gives a default result, and the callback is not called.
    if (!p.start(c)) return {};
    const double end = now_s() + c.timeout_s;
    bool acted = !c.on_output;
    while (p.running()) {
        if (now_s() > end) {
            p.signal(SIGKILL);
            p.mark_timed_out();
        }
        p.pump(20);
        // The callback is called again after each pump until it returns true. The pid it gets has
        // not been reaped, as only running() does that, so it is still valid to signal. Output is
        // not collected while the callback runs.
        if (!acted) acted = c.on_output(p.pid(), p.outcome());
    }
    // The child is already reaped, so this only drains the streams, for two seconds at most, and
    // closes them.
    p.wait_end(0);
    return p.outcome();
}

} // namespace cmdtest
