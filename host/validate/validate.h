// ombrix-validate: runs a module through named checks, each in a child
// process of its own. The parent (runner.cpp) starts one child per check with
// the hidden "--run-check NAME" mode (child-mode.cpp) and reads its findings
// from fd 3, one line each: "step TEXT", "info TEXT", "fail TEXT",
// "skip TEXT", "pass", and for the arguments check "input K", "ok K" and
// "bad K TEXT".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace validate {

// The fd a child writes its findings to.
constexpr int result_fd = 3;
// The fd a child reads the module's argument string from when it was started
// with "--args-fd": a string too long for a command line travels this way.
constexpr int args_fd = 4;

struct options {
    int level = 1;           // 1 quick, 2, 3 thorough
    uint64_t seed = 1;       // for the arguments check's mutations
    std::string module_path; // absolute path of the object
    std::string args;        // the module's argument string
    uint64_t from = 0;       // arguments: first input index to try
    uint64_t to = 0;         // arguments: the index to stop before
    int64_t until_ms = 0;    // arguments: CLOCK_MONOTONIC deadline, in ms
    // arguments: the keys the module was found to read or name, for the sweep
    std::vector<std::string> keys;
    bool find_keys = false; // arguments: only find those keys, and say them
};

struct run_config;
struct check_result;
struct check_info;

// Runs one check from the parent: its children, their time limits, and the
// result they add up to.
using check_runner = check_result (*)(const run_config &cfg, const check_info &check);

struct check_info {
    const char *name;
    const char *what; // one line, for --list
    // [main] Runs in the child; findings go to result_fd. Returns 0.
    int (*run)(const options &opts);
    // Seconds the child may take at `level` before it is killed.
    double (*time_limit)(int level);
    // The parent's side (runner.h).
    check_runner runner;
    // How it stands to the init check: dependants are skipped when the
    // module could not be initialised (or hung) with the given arguments.
    enum role_kind { independent, gate, dependent } role;
};

// Every check, in the order they run; null-named entry last.
extern const check_info checks[];
const check_info *find_check(const char *name);

// The arguments check's inputs: index 0 is the given string, the next
// builtin_input_count() - 1 a fixed set of broken and extreme strings, the
// next sweep_count(swept) the sweep over the keys `swept` (key-sweep.h), and
// every later index a seeded mutation of the fixed set or the given string.
// *what, when not null, gets the key and value a sweep input sets (else "").
uint64_t builtin_input_count();
std::string argument_input(uint64_t seed, uint64_t index, const std::string &given,
                           const std::vector<std::string> &swept, std::string *what = nullptr);
// How many inputs the arguments check runs at `level`, seed given or not, so
// that a seed gives the same verdict on any machine.
uint64_t argument_count(int level);
// How long they may take at most, in seconds, before the check fails with
// the count it reached.
double argument_budget(int level);
// How long one input may take before it counts as a hang, in seconds.
double argument_input_limit(int level);

int64_t monotonic_ms();

} // namespace validate
