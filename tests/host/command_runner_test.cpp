// The tests' command runner, on small shell commands: what the child is
// given (arguments, environment, input, directory, descriptors) and what
// the test gets back (output, status, signal, timeout).
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command_runner.h"

namespace {

cmdtest::command shell(const std::string &script) {
    cmdtest::command c;
    c.argv = {"sh", "-c", script};
    return c;
}

TEST(CommandRunner, ChildGetsItsArgumentsEnvironmentInputAndDirectory) {
    setenv("OMBRIX_RUNNER_TEST", "leaked", 1);
    setenv("RUNNER_TEST_KEPT", "kept", 1);
    setenv("RUNNER_TEST_GONE", "present", 1);
    cmdtest::command c = shell("printf '%s|%s|%s|%s|%s|' \"$0\" \"${OMBRIX_RUNNER_TEST-unset}\" "
                               "\"$RUNNER_TEST_KEPT\" \"${RUNNER_TEST_GONE-unset}\" \"$SET\"; "
                               "pwd; cat; echo oops >&2; exit 3");
    c.argv.push_back("first word");
    c.env = {"SET=a=b", "RUNNER_TEST_GONE"};
    c.input = std::string(200000, 'x'); // more than a pipe holds
    c.cwd = "/";
    cmdtest::result r = cmdtest::run(c);
    unsetenv("OMBRIX_RUNNER_TEST");
    unsetenv("RUNNER_TEST_KEPT");
    unsetenv("RUNNER_TEST_GONE");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "first word|unset|kept|unset|a=b|/\n" + std::string(200000, 'x'));
    EXPECT_EQ(r.err, "oops\n");
}

TEST(CommandRunner, StreamsGoWhereTheRecordSays) {
    cmdtest::command both = shell("echo one; echo two >&2; echo three >&3");
    both.err = cmdtest::sink::to_out;
    both.dup_fds = {{3, 1}};
    cmdtest::result r = cmdtest::run(both);
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");

    // a reader that is gone: the write fails with SIGPIPE, as after `| true`
    cmdtest::command gone = shell("sleep 0.1; echo lost");
    gone.out = cmdtest::sink::gone;
    EXPECT_EQ(cmdtest::run(gone).status, 128 + SIGPIPE);

    cmdtest::command tty = shell("test -t 1 && echo terminal; test -t 0 || echo no-input");
    tty.out = cmdtest::sink::terminal;
    EXPECT_EQ(cmdtest::run(tty).out, "terminal\r\nno-input\r\n");
}

TEST(CommandRunner, TimeoutKillsAndSignalsAreReported) {
    cmdtest::command slow = shell("exec sleep 30");
    slow.timeout_s = 0.2;
    cmdtest::result r = cmdtest::run(slow);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_LT(r.seconds, 10);

    // on_output acts once it sees the line, and a signal ends the child
    cmdtest::command waits = shell("echo ready; exec sleep 30");
    waits.on_output = [](pid_t pid, const cmdtest::result &seen) {
        if (seen.out.find("ready") == std::string::npos) return false;
        kill(pid, SIGTERM);
        return true;
    };
    r = cmdtest::run(waits);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);

    cmdtest::command missing;
    missing.argv = {"/nonexistent/program"};
    EXPECT_EQ(cmdtest::run(missing).status, -1); // never started
}

TEST(CommandRunner, ABackgroundProcessIsWaitedForOrKilled) {
    cmdtest::process p;
    ASSERT_TRUE(p.start(shell("echo started; read line; echo got $line; exec sleep 30")));
    EXPECT_TRUE(p.wait_text("started"));
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(p.wait_text("never", 0.2));
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_end(), 128 + SIGINT);
    EXPECT_EQ(p.out(), "started\ngot\n"); // its input was empty
    EXPECT_FALSE(p.running());
}

} // namespace
