// The remote check: the module as a client of a daemon that dies under it,
// and a client of it that dies under a daemon. Its child starts the two
// helpers it needs as processes of its own, from this program's hidden
// modes:
//   ombrix-validate --remote-daemon NAME
//       serves a silent graph on NAME in $XDG_RUNTIME_DIR; "ready" on result_fd
//   ombrix-validate --remote-client NAME CALLBACKS MODULE
//       loads MODULE (its argument string on args_fd) in a context without a
//       graph of its own; "streaming" on result_fd once its process callback
//       has run CALLBACKS times, then serves its loop until killed
#pragma once

#include "validate.h"

namespace validate {

// [main] The check's child side; findings go to result_fd. Returns 0.
int check_remote(const options &o);
// Seconds its child may take at `level`.
double limit_remote(int level);
// [main] The hidden modes above; argv[1] names the mode. An exit status.
int remote_helper_main(int argc, char **argv);

} // namespace validate
