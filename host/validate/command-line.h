// The validator's command line: a table of options that also writes --help,
// the module named or given by path, and the argument string from the words
// after it or from --args-file.
#pragma once

#include <cstdio>
#include <vector>

#include "runner.h"

namespace validate {

constexpr int exit_pass = 0, exit_fail = 1, exit_usage = 2;

struct command_line {
    run_config cfg;
    std::vector<const check_info *> selected; // every check when none was named
    FILE *json = nullptr;                     // open for the report, when asked for
};

// [main] Reads argv. Returns -1 when the checks are to run, else the exit
// status (after --help or --list, or a usage error already reported).
int parse_command_line(int argc, char **argv, command_line *out);

} // namespace validate
