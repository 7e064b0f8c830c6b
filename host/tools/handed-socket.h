// The listening socket a service manager hands `ombrix serve` when it starts
// the daemon on a client's first connection (LISTEN_FDS and LISTEN_PID, the
// descriptors from 3).
#pragma once

#include <string>

// Reads and unsets LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, so that no
// child inherits them. The handed descriptor (3), marked close-on-exec; 0
// when nothing was handed to this process (no LISTEN_FDS, or a LISTEN_PID
// that is not this process's own, which by convention means the variables
// were meant for another); or a negative errno value with the reason in
// `why` (not a number, more than the one socket the daemon serves, or no
// descriptor 3).
int take_handed_socket(std::string *why);
