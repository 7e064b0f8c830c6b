// What the validator prints and writes: the table (a row as each check
// ends), the JSON report, the saved failing inputs, and the quoting they use.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "runner.h"

namespace validate {

std::string shell_quote(const std::string &s);
std::string json_string(const std::string &s);

// The command line that runs `check` again as `cfg` ran it.
std::string reproducer(const run_config &cfg, const char *check);

// Writes each failing input to DIR/CHECK-N.args (DIR created if needed) and
// points the reproducer at the first one.
void save_failures(const run_config &cfg, check_result &r);

void print_header(const run_config &cfg);
void print_row(const check_result &r);

// Writes the JSON report to `f` and closes it; false when writing failed.
bool write_json(FILE *f, const run_config &cfg, const std::vector<check_result> &results,
                bool failed);

} // namespace validate
