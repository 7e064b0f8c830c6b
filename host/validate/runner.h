// The parent's side of a check: starting its children (fork and exec of the
// validator in its hidden child mode, or of the real-time sanitizer run),
// killing one that outlives its time, reading their findings and turning
// what they said and how they ended into a check_result. A signal that ends
// the validator is passed on to the running child, which is waited for.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "validate.h"

namespace validate {

// Each check child runs in an empty directory of its own named so; files
// left there are listed as the module's, except the remote check's runtime
// directory for its private daemons, which is the validator's.
inline constexpr char child_cwd_prefix[] = "/tmp/ombrix-validate-cwd-";
inline constexpr char remote_runtime_name[] = "remote-runtime";

struct failing_input {
    uint64_t index;
    std::string input;
    std::string reason;
    std::string file; // where it was saved, or empty
    // It fails only after the inputs from this index on, run before it in the
    // same process (alone it passes); or -1 when alone it fails as well.
    int64_t after = -1;
    std::string what; // the key and value it sets, for an input of the sweep
};

struct check_result {
    const check_info *check = nullptr;
    std::string status = "FAIL"; // PASS, FAIL or SKIP
    double seconds = 0;
    std::vector<std::string> findings; // fail lines
    std::vector<std::string> info;
    std::vector<std::string> warnings; // shown whatever the status
    std::string summary;
    std::string signal;
    bool timed_out = false;
    bool sanitizer = false;
    std::string reproduce;
    std::vector<std::string> log;
    std::vector<failing_input> inputs;
    // Options the child mode needs to make the same inputs again (the keys
    // the arguments check swept), for a reproducer that runs it.
    std::string child_options;
};

struct run_config {
    options opts;
    std::string module_arg; // as given on the command line
    std::string json_file;
    std::string save_dir;
    std::string args_file;
    int args_memfd = -1; // the argument string, handed to every child (args_fd)
};

// The runner slots of the check table.
check_result run_single(const run_config &cfg, const check_info &check);
check_result run_realtime(const run_config &cfg, const check_info &check);
check_result run_arguments(const run_config &cfg, const check_info &check);

// A check that did not run, with why.
check_result skipped(const run_config &cfg, const check_info &check, const std::string &why);

// [main] Makes this process the reaper of whatever its children leave, and
// passes SIGINT, SIGTERM and SIGHUP on to the running child.
void runner_setup();
// The signal that asked the validator to stop, or 0.
int stop_requested();
// [main] Ends whatever the children left running and reaps it.
void reap_leftovers();

std::string self_path();

} // namespace validate
