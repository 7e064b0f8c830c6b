// `ombrix serve` started as a service manager starts it: a listening socket
// at descriptor 3, LISTEN_FDS=1 and LISTEN_PID its own pid (a shell that
// sets LISTEN_PID to $$ and execs the daemon in its place). No service
// manager runs.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_process.h"

namespace {

using remotetest::runtime_dir;

// A socket of `type` bound at `path`, listening when `listen_too`, on a
// descriptor above the standard ones and 3 (the child gets a copy at 3).
int bound_socket(const std::string &path, int type = SOCK_SEQPACKET, bool listen_too = true) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        (listen_too && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

// Starts `ombrix serve` with `fd` at descriptor 3 (none when negative) and
// the variables; LISTEN_PID is the daemon's own pid unless `pid` is given.
bool start_handed(remotetest::process &daemon, int fd, const std::string &fds = "1",
                  const std::string &pid = "$$") {
    cmdtest::command c;
    // with no socket, descriptor 3 is closed (the test may have one open)
    const std::string close3 = fd < 0 ? "exec 3>&-; " : "";
    c.argv = {"/bin/sh", "-c", close3 + "LISTEN_PID=" + pid + " exec \"$0\" serve", OMBRIX_BIN};
    c.env = {"OMBRIX_DEBUG=3", "LISTEN_FDS=" + fds, "LISTEN_FDNAMES=ombrix"};
    if (fd >= 0) c.dup_fds = {{3, fd}};
    return daemon.start(c);
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(HandedSocket, DaemonServesItAndLeavesItInPlace) {
    runtime_dir rt;
    int fd = bound_socket(rt.socket());
    ASSERT_GE(fd, 0);
    // Twice on the same socket: the first daemon neither closed it for the
    // test nor removed its file.
    for (int round = 0; round < 2; round++) {
        remotetest::process daemon;
        ASSERT_TRUE(start_handed(daemon, fd));
        ASSERT_TRUE(remotetest::serving()) << daemon.all();
        remotetest::process ls;
        ASSERT_TRUE(ls.start({"ls", "--remote", "ombrix-0"}));
        EXPECT_EQ(ls.wait_end(15), 0) << ls.all();
        // the shell's pid is the daemon's: it execs in its place
        const std::string served = "daemon \"ombrix-0\" (pid " + std::to_string(daemon.pid()) + ")";
        EXPECT_NE(ls.out().find(served), std::string::npos) << ls.out();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
        EXPECT_NE(daemon.all().find("(handed to the daemon)"), std::string::npos) << daemon.all();
        EXPECT_TRUE(exists(rt.socket())) << "round " << round;
        EXPECT_FALSE(exists(rt.socket() + ".lock"));
    }
    close(fd);
}

TEST(HandedSocket, AnotherProcessesVariablesAreIgnored) {
    runtime_dir rt;
    // handed beside the name, so that the daemon's own socket is its own
    int fd = bound_socket(rt.socket("handed"));
    ASSERT_GE(fd, 0);
    remotetest::process daemon;
    ASSERT_TRUE(start_handed(daemon, fd, "1", std::to_string(getpid())));
    ASSERT_TRUE(remotetest::serving()) << daemon.all();
    EXPECT_TRUE(exists(rt.socket() + ".lock"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
    EXPECT_EQ(daemon.all().find("handed to the daemon"), std::string::npos) << daemon.all();
    // its own socket goes with it; the one it ignored stays
    EXPECT_FALSE(exists(rt.socket()));
    EXPECT_TRUE(exists(rt.socket("handed")));
    close(fd);
}

TEST(HandedSocket, WhatIsNoListeningSeqpacketSocketIsRefused) {
    runtime_dir rt;
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    struct row {
        const char *what;
        int fd;
        const char *fds;
        const char *reason;
    } rows[] = {
        {"two sockets", bound_socket(rt.socket("a")), "2", "handed 2 sockets"},
        {"a bad count", bound_socket(rt.socket("b")), "one", "LISTEN_FDS is not a count"},
        {"nothing at 3", -1, "1", "descriptor 3 is not open"},
        {"a pipe", pipe_fds[0], "1", "descriptor 3 is not a socket"},
        {"a stream socket", bound_socket(rt.socket("c"), SOCK_STREAM), "1",
         "is not a SOCK_SEQPACKET Unix-domain socket"},
        {"not listening", bound_socket(rt.socket("d"), SOCK_SEQPACKET, false), "1",
         "descriptor 3 is not listening"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.reason != std::string("descriptor 3 is not open")) {
            ASSERT_GE(r.fd, 0);
        }
        remotetest::process daemon;
        ASSERT_TRUE(start_handed(daemon, r.fd, r.fds));
        EXPECT_EQ(daemon.wait_end(), 1) << daemon.all();
        EXPECT_NE(daemon.err().find(r.reason), std::string::npos) << daemon.err();
        // it made no socket of its own instead
        EXPECT_FALSE(exists(rt.socket()));
        if (r.fd >= 0) close(r.fd);
    }
    close(pipe_fds[1]);
}

} // namespace
