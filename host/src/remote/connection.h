// The socket between a daemon and a client: where it lives, one message per
// packet of a SOCK_SEQPACKET socket with its descriptors (SCM_RIGHTS), and
// who is at the other end (SO_PEERCRED). [main]
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "remote/protocol.h"

namespace ox::remote {

// The name a client reaches when it names none: $OMBRIX_REMOTE, else
// "ombrix-0".
std::string default_name();

// Checks a daemon's name and says where its socket lives:
// $XDG_RUNTIME_DIR/NAME, or NAME in a directory of the user's own
// (ombrix-UID in $TMPDIR or /tmp, 0700; with `create` made when missing). 0, or -EINVAL
// (the name has a '/', is empty or too long for a socket path) or another
// negative errno value (the directory is unusable), with the reason in
// `*why`.
int socket_path(const std::string &name, bool create, std::string *path, std::string *why);

// A packet received: its bytes in `buf` (8-byte aligned, max_message + 8
// bytes) and its descriptors.
struct packet {
    size_t size = 0;
    int fds[max_fds] = {-1, -1, -1};
    uint32_t n_fds = 0;
};
// Closes the descriptors of a packet that are still in it.
void close_fds(packet *p);

// Receives one packet without waiting. Its size (> 0), 0 when the peer has
// closed, -EAGAIN when none is waiting, -EMSGSIZE for a packet or a set of
// descriptors above the bounds (its descriptors closed, `*why` says which),
// or another negative errno value.
int receive(int fd, uint8_t *buf, packet *p, const char **why);
// Sends one message with `n_fds` descriptors (copies of them go). 0, or a
// negative errno value (-EAGAIN when the peer does not read).
int send(int fd, const void *data, size_t size, const int *fds = nullptr, uint32_t n_fds = 0);

// The pid and uid of the process at the other end.
int peer_of(int fd, pid_t *pid, uid_t *uid);

// Connects to the daemon's socket at `path`: a descriptor (close on exec),
// or a negative errno value (-ECONNREFUSED when nobody serves there).
int connect_to(const std::string &path);

} // namespace ox::remote
