// The main loop's deferred calls: order, passes, and cancelling an owner's
// calls (a module's scheduled destroy), also from inside a running call.
#include <string>
#include <vector>

#include "host_test_util.h"

namespace {

using hosttest::env;
using hosttest::log_capture;

std::string fixture_props() {
    return std::string("graph.clock=free module.dir=") + FIXTURE_DIR;
}

struct LoopTest : ::testing::Test {
    env e{fixture_props().c_str()};
    ox_control_counts before = hosttest::counts();

    ox_impl_module *load_scheduled() {
        return ox_context_load_module(e.context, "fixture-sink", "schedule=true no-stream=true",
                                      nullptr);
    }
    // A call that records `name` and runs `then` (if any) while it runs.
    struct call {
        std::vector<std::string> *log;
        std::string name;
        std::function<void()> then;
        static void run(void *d) {
            auto *c = static_cast<call *>(d);
            c->log->push_back(c->name);
            if (c->then) c->then();
        }
    };
};

TEST_F(LoopTest, CallsRunInTheOrderQueuedAndWorkQueuedByThemWaitsForTheNextPass) {
    std::vector<std::string> log;
    call d{&log, "d", nullptr};
    call a{&log, "a", nullptr}, c{&log, "c", nullptr};
    call b{&log, "b", [&] { ox_main_loop_invoke(e.loop, call::run, &d); }};
    for (call *x : {&a, &b, &c})
        ASSERT_EQ(ox_main_loop_invoke(e.loop, call::run, x), 0);
    EXPECT_EQ(ox_main_loop_iterate(e.loop, 0), 3);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ox_main_loop_iterate(e.loop, 0), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ox_main_loop_iterate(e.loop, 0), 0);
}

TEST_F(LoopTest, ACallCancelsWhatOthersQueuedLaterInTheSamePass) {
    log_capture cap;
    std::vector<std::string> log;
    ox_impl_module *second = nullptr;
    // queued before both modules schedule their destruction: it destroys the
    // second module first, whose own scheduled destroy must then not run
    call first{&log, "first", [&] { ox_impl_module_destroy(second); }};
    call last{&log, "last", nullptr};
    ASSERT_EQ(ox_main_loop_invoke(e.loop, call::run, &first), 0);
    ox_impl_module *one = load_scheduled();
    second = load_scheduled();
    ASSERT_NE(one, nullptr) << cap.all();
    ASSERT_NE(second, nullptr) << cap.all();
    ASSERT_EQ(ox_main_loop_invoke(e.loop, call::run, &last), 0);
    EXPECT_EQ(ox_main_loop_iterate(e.loop, 0), 3); // first, one's destroy, last
    EXPECT_EQ(log, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(cap.count("fixture-sink: destroy"), 2u) << cap.all();
    EXPECT_EQ(cap.count("fixture-sink: free"), 2u);
    EXPECT_EQ(ox_main_loop_iterate(e.loop, 0), 0);
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
}

TEST_F(LoopTest, CancelledCallsNeverRun) {
    log_capture cap;
    std::vector<std::string> log;
    call a{&log, "a", nullptr}, b{&log, "b", nullptr};
    // modules destroyed before the loop runs, between and around other calls
    ASSERT_EQ(ox_main_loop_invoke(e.loop, call::run, &a), 0);
    for (int i = 0; i < 200; i++) {
        ox_impl_module *m = load_scheduled();
        ASSERT_NE(m, nullptr) << cap.all();
        if (i == 100) {
            ASSERT_EQ(ox_main_loop_invoke(e.loop, call::run, &b), 0);
        }
        ox_impl_module_destroy(m);
    }
    EXPECT_EQ(cap.count("fixture-sink: destroy"), 200u);
    EXPECT_EQ(ox_main_loop_iterate(e.loop, 0), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ox_main_loop_iterate(e.loop, 0), 0);
    EXPECT_EQ(cap.count("fixture-sink: destroy"), 200u);
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
}

} // namespace
