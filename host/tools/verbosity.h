// -v and -q of the host's commands: each one moves the log level a step
// from where the environment set it, within the levels there are.
#pragma once

#include "ombrix/daemon.h"
#include "ombrix/log.h"

namespace ox_tool {

inline void apply_verbosity(int verbosity) {
    if (verbosity == 0) return;
    int level = int(ox_log_level) + verbosity;
    level = level < 0 ? 0 : (level > 5 ? 5 : level);
    ox_log_set_level(kel_log_level(level));
}

} // namespace ox_tool
