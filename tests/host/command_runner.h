// Runs a command of the build (ombrix, ombrix-validate, a tool) as a child
// process for a test: one record says what to run and where its streams go,
// `run` waits for the end, `process` keeps it running in the background
// (a daemon) until the test stops it.
//
// The child gets the test's environment without its OMBRIX_ variables, so
// that a developer's own settings never reach a run, and then `env`.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace cmdtest {

// Where one of the child's standard output streams goes.
enum class sink {
    capture,  // read into the result's `out` or `err`
    discard,  // /dev/null
    inherit,  // the test's own stream
    gone,     // a pipe whose reader closed before the child started (`cmd | true`)
    terminal, // a pseudo-terminal, read into the result (standard output only)
    to_out,   // wherever standard output goes (`2>&1`; standard error only)
};

struct result;

struct command {
    std::vector<std::string> argv; // the program first; without a '/' it is looked up on PATH
    // "NAME=value" sets a variable, a bare "NAME" removes it.
    std::vector<std::string> env;
    std::string cwd;   // empty: the test's working directory
    std::string input; // written to the child's standard input, which then ends
    sink out = sink::capture, err = sink::capture;
    // Descriptors the child gets as copies of its own, after the standard
    // ones are set: {3, 1} is `3>&1`.
    std::vector<std::pair<int, int>> dup_fds;
    uid_t uid = 0;         // > 0: the child drops to that user (and group of the same id)
    double timeout_s = 20; // run(): killed with SIGKILL after this long
    // run(): called as output arrives, until it returns true (it has acted,
    // for example signalled the child).
    std::function<bool(pid_t, const result &)> on_output;
};

struct result {
    int status = -1;        // exit status, or 128 + signal; -1 when it did not start
    int signal = 0;         // the signal that ended it, or 0
    bool timed_out = false; // killed by the runner at its timeout
    std::string out, err;
    double seconds = 0; // from the start to the exit
};

// Runs `c` to its end (or its timeout).
result run(const command &c);

// A child running in the background. Destroying it kills what still runs.
class process {
  public:
    process() = default;
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process();

    // Starts `c` (its timeout and on_output are not used); false when it
    // could not be started.
    bool start(const command &c);
    // Reads what came, waiting at most `ms`.
    void pump(int ms);
    // Waits until `needle` shows `times` times in its output (either
    // stream), at most `seconds`; false if it ended or the time ran out first.
    bool wait_text(const std::string &needle, double seconds = 10, size_t times = 1);
    // Whether it still runs; once it has ended, `status` and `signal` are set.
    bool running();
    // Waits for the end, killing it after `seconds`; its status. The output
    // is read to its end.
    int wait_end(double seconds = 10);
    void signal(int sig) const;
    pid_t pid() const { return pid_; }

    std::string all() const { return res_.out + res_.err; }
    const std::string &out() const { return res_.out; }
    const std::string &err() const { return res_.err; }
    int status() const { return res_.status; }
    const result &outcome() const { return res_; }
    void mark_timed_out() { res_.timed_out = true; }

  private:
    void close_fds();
    void feed_input();

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, in_ = -1;
    std::string input_;
    size_t input_sent_ = 0;
    double started_ = 0;
    result res_;
};

// How often `needle` occurs in `text`.
size_t count_of(const std::string &text, const std::string &needle);

} // namespace cmdtest
