// The context's numbers: a graph.rate, graph.quantum or playback.tone that
// is not one fails ox_context_new with one line naming the key; the limits
// themselves are taken.
#include <cerrno>
#include <string>

#include "host_test_util.h"

namespace {

// Makes one main loop and hands ox_context_new each text in turn, first the ones it must refuse
// and then two it must take. A refusal has to return null with errno EINVAL, log a single line
// that names the key, and leave the object counts as they were, which also shows that the refused
// property set was released.
TEST(ContextProperties, ANumberThatIsNotOneFailsTheContextWithOneLineNamingItsKey) {
    const char *bad[] = {
        "graph.rate=0",        "graph.rate=768001",      "graph.rate=-1",
        "graph.rate=0x400",    "graph.rate=48k",         "graph.rate=1e3",
        "graph.rate=\"\"",     "graph.rate=99999999999", "graph.quantum=31",
        "graph.quantum=8193",  "graph.quantum=1024.0",   "playback.tone=0",
        "playback.tone=-440",  "playback.tone=inf",      "playback.tone=nan",
        "playback.tone=440Hz", "playback.tone=\"\"",
    };
    ox_init(nullptr, nullptr);
    ox_main_loop *loop = ox_main_loop_new();
    auto before = hosttest::counts();
    for (const char *props : bad) {
        SCOPED_TRACE(props);
        // Takes the text up to the first '=' as the key: "graph.rate=48k" gives graph.rate, and
        // the log is then searched for that key with a space and an opening quote after it.
        std::string key(props, std::string(props).find('='));
        hosttest::log_capture cap;
        errno = 0;
        EXPECT_EQ(ox_context_new(loop, ox_properties_new_string(props), 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(cap.lines.size(), 1u) << cap.all();
        EXPECT_EQ(cap.count(key + " \""), 1u) << cap.all();
        EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
    }
    for (const char *props : {"graph.rate=1 graph.quantum=32 playback.tone=0.25",
                              "graph.rate=768000 graph.quantum=8192 playback.tone=20000"}) {
        SCOPED_TRACE(props);
        hosttest::log_capture cap;
        ox_context *ctx = ox_context_new(loop, ox_properties_new_string(props), 0);
        EXPECT_NE(ctx, nullptr) << cap.all();
        ox_context_destroy(ctx);
    }
    ox_main_loop_destroy(loop);
}

} // namespace
