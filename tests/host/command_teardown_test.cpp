// The ombrix command with modules that break the rules of teardown: one that
// destroys its stream inside its error state event, one whose entry returns
// a positive value.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_runner.h"

namespace {

using run_result = cmdtest::result;

// Runs ombrix with `args` and the fixtures' module directory; stderr is kept.
run_result run(const std::vector<std::string> &args) {
    cmdtest::command c;
    c.argv = {OMBRIX_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {std::string("OMBRIX_MODULE_DIR=") + FIXTURE_DIR, "OMBRIX_DEBUG=2"};
    c.out = cmdtest::sink::discard;
    return cmdtest::run(c);
}

TEST(CommandTeardown, ModuleDestroyingItsStreamWhenItFailsEndsTheRunCleanly) {
    // the test tone cannot be made at 99 Hz: the stream fails as it is linked
    run_result r =
        run({"--duration", "0.5", "fixture-destroyer", "destroy=stream on=error rate=99"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("can't start the playback source"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fixture-destroyer: destroyed stream in error"), std::string::npos)
        << r.err;
}

TEST(CommandTeardown, EntryReturningAPositiveValueIsAModuleFailure) {
    run_result r = run({"--duration", "0.5", "fixture-sink", "return=1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("module fixture-sink: entry returned 1, which is neither 0 nor a "
                         "negative errno value"),
              std::string::npos)
        << r.err;
    size_t destroy = r.err.find("fixture-sink: destroy"),
           unload = r.err.find("fixture-sink: unloaded");
    EXPECT_TRUE(destroy != std::string::npos && unload != std::string::npos && destroy < unload)
        << r.err;
}

} // namespace
