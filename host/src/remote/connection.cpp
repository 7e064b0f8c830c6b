// Socket paths, packets with descriptors, peer credentials.
#include "remote/connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ox::remote {

// An empty OMBRIX_REMOTE counts as unset, so the result is never an empty string, which
// socket_path would refuse.
std::string default_name() {
    const char *env = getenv("OMBRIX_REMOTE");
    return env != nullptr && *env != '\0' ? env : "ombrix-0";
}

// `*path` is written only on success. `create` matters only when XDG_RUNTIME_DIR is unset or
// empty; otherwise that directory is taken as it stands.
int socket_path(const std::string &name, bool create, std::string *path, std::string *why) {
    if (name.empty()) {
        *why = "the name is empty";
        return -EINVAL;
    }
    if (name.find('/') != std::string::npos) {
        *why = "the name \"" + name + "\" holds a '/'";
        return -EINVAL;
    }
    std::string dir;
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') {
        dir = xdg;
    } else {
        // the user's temporary directory (TMPDIR, else /tmp); what matters
        // is the directory of our own in it, checked below
        uid_t uid = geteuid();
        const char *tmp = getenv("TMPDIR");
        dir = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/ombrix-" +
              std::to_string(uid);
        // EEXIST is no failure: the checks below decide whether the directory that is already
        // there will do.
        if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            // errno is saved first, because building the text may change it.
            int err = errno;
            *why = "can't create " + dir + ": " + strerror(err);
            return -err;
        }
        struct stat st {};
        // lstat does not follow a symbolic link, so a link planted under this name fails the
        // S_ISDIR test below.
        if (lstat(dir.c_str(), &st) != 0) {
            int err = errno;
            *why = "can't use " + dir + ": " + strerror(err);
            return -err;
        }
        // Anyone who can enter the directory could replace the socket.
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0777) != 0700) {
            *why = dir + " is not a directory of this user's own with mode 0700";
            return -EPERM;
        }
    }
    std::string full = dir + "/" + name;
    sockaddr_un sa{};
    // The path needs room for its terminator: "/run/user/1000/ombrix-0" is 23 bytes and takes 24
    // of sun_path.
    if (full.size() + 1 > sizeof(sa.sun_path) || name.size() + 5 > 255) {
        *why = "the name \"" + name + "\" is too long for a socket path";
        return -EINVAL;
    }
    *path = full;
    return 0;
}

// Slots set to -1 are skipped, so a caller that keeps a descriptor puts -1 in its slot first. A
// second call does nothing, as the count is then 0.
void close_fds(packet *p) {
    for (uint32_t k = 0; k < p->n_fds; k++) {
        if (p->fds[k] >= 0) close(p->fds[k]);
        p->fds[k] = -1;
    }
    p->n_fds = 0;
}

// `*p` is reset without closing what it held, so the descriptors of an earlier packet must be
// taken or closed before it is used again.
int receive(int fd, uint8_t *buf, packet *p, const char **why) {
    *p = packet{};
    // The 8 spare bytes let a slightly oversized packet arrive whole and fail the size check; a
    // still larger one sets MSG_TRUNC.
    iovec iov{buf, max_message + 8};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // Close-on-exec is set as the descriptors arrive, so a fork and exec in another thread
        // can't inherit them.
        n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    bool extra = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too: with a 16-byte header, three descriptors give 28, and
        // (28 - 16) / 4 = 3.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto *fds = reinterpret_cast<const int *>(CMSG_DATA(c));
        for (size_t k = 0; k < count; k++) {
            int got;
            memcpy(&got, fds + k, sizeof(int));
            // Alignment padding in `control` can let a fourth descriptor in without MSG_CTRUNC, so
            // the surplus is closed here and the packet refused afterwards.
            if (p->n_fds < max_fds)
                p->fds[p->n_fds++] = got;
            else {
                close(got);
                extra = true;
            }
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) || extra) {
        close_fds(p);
        *why = "more descriptors than a message may carry";
        return -EMSGSIZE;
    }
    if ((msg.msg_flags & MSG_TRUNC) || size_t(n) > max_message) {
        close_fds(p);
        *why = "the message is larger than 64 KiB";
        return -EMSGSIZE;
    }
    // A closed peer reads as 0 bytes. Descriptors with 0 bytes prove that a packet did come, so
    // that case is an error instead.
    if (n == 0 && p->n_fds == 0) return 0;
    if (n == 0) {
        close_fds(p);
        *why = "an empty message";
        return -EMSGSIZE;
    }
    p->size = size_t(n);
    return int(n);
}

int send(int fd, const void *data, size_t size, const int *fds, uint32_t n_fds) {
    iovec iov{const_cast<void *>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds)] = {};
    if (n_fds > 0) {
        // This must come before the memcpy, since `control` has room for max_fds descriptors only.
        if (n_fds > max_fds) return -EINVAL;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * n_fds);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * n_fds);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * n_fds);
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into -EPIPE rather than a SIGPIPE that could
        // end the process.
        n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    // A SOCK_SEQPACKET message goes as a whole or not at all, so there is no partial count to
    // report.
    return 0;
}

int peer_of(int fd, pid_t *pid, uid_t *uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel recorded these credentials when the connection was made; the peer does not supply
    // them in a message.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -errno;
    *pid = cred.pid;
    *uid = cred.uid;
    return 0;
}

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // `path` must fit sun_path with its terminator, which socket_path has checked for the paths it
    // returns.
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        int err = errno;
        close(fd);
        // no socket there is nobody serving, too
        return err == ENOENT ? -ECONNREFUSED : -err;
    }
    return fd;
}

} // namespace ox::remote
