// The command-line options of the host's commands (ombrix, its command
// words, ombrix-validate): each command keeps a table of rows, and one
// parser reads argv against it and prints the table for --help.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ox_tool {

// The exit status of a usage error, the same for every command.
constexpr int exit_usage = 2;

struct option_row {
    int id;                // the command's own name for the option
    const char *long_name; // "play" for --play
    char short_name;       // 'h' for -h; 0: none
    const char *arg;       // what its value is called ("FILE"); null: it takes none
    const char *help;      // one line for --help
};

// Takes one option with its value (null for an option without one).
// Returns -1 to go on, else the exit status to end with.
using take_option_fn = int (*)(void *data, const option_row &o, const char *value);

struct option_parser {
    const char *prog; // named in error messages
    const option_row *rows;
    size_t n_rows;
    take_option_fn take;
    void *data; // handed to `take`
};

// Reads the options at the front of argv[*index ..] (from 1 when *index is
// 0): long ones (--name, --name=value, --name value), short ones clustered
// (-vq) with a value only for the last (-o FILE), and "--" ending them.
// Stops at the first word that is not an option and sets *index to it.
// Returns -1 when the options are read, else the exit status: what `take`
// returned, or exit_usage after one line on stderr saying what is wrong.
int parse_options(const option_parser &p, int argc, char *const argv[], int *index);

// One line per row: "  -h, --help    show this help", the help text in
// the column after `width`.
void print_options(FILE *out, const option_row *rows, size_t n_rows, int width);

// "PROG: <message> (see --help)" on stderr; exit_usage.
int usage_error(const char *prog, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace ox_tool
