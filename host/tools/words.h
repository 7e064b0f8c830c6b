// The words of the ombrix command. `ombrix WORD ...` runs the word's command
// instead of loading modules; a word shadows a module of the same name, which
// is still loaded by its path or after an option or "--".
#pragma once

namespace ombrix {

// The exit status: what went wrong, for scripts.
enum exit_code {
    EXIT_OK = 0,     // every module initialised and every stream ran without error
    EXIT_RUN = 1,    // a failure during the run, or the host could not start
    EXIT_USAGE = 2,  // the command line is wrong
    EXIT_MODULE = 3, // a module could not be loaded or initialised
};

// One word: `run` gets the arguments from the word on (argv[0] is the word)
// and returns the exit status.
struct word {
    const char *name;
    int (*run)(int argc, char *argv[]);
    const char *synopsis; // what follows "ombrix WORD" in the help
    const char *help;     // what it does, in a line or two
};

// The words' commands, each in a file of its own under host/tools/ (serve and
// validate are in ombrix.cpp); the table of words is in ombrix.cpp.
int run_ls(int argc, char *argv[]);  // ombrix-ls.cpp
int run_top(int argc, char *argv[]); // ombrix-top.cpp

// ombrix-play.cpp: a client that plays a file or a tone into a daemon's sink.
int run_play(int argc, char *argv[]);
// ombrix-record.cpp: a client that records what the daemon hands one of its sinks.
int run_record(int argc, char *argv[]);

} // namespace ombrix
