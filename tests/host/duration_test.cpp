// The run's duration ("graph.duration"): exactly round(seconds * rate) frames
// for each input stream, counted by the data thread, then the end of the run.
// The free-running clock makes every cycle one the test asks for.
#include <cerrno>
#include <string>

#include "host_test_util.h"

namespace {

using hosttest::env;
using hosttest::make_offer;
using hosttest::offer_desc;
using hosttest::stream_probe;

constexpr uint32_t SINK_FLAGS =
    OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_RT_PROCESS;

// Counts the context's end-of-run events.
struct end_seen {
    int ends = 0;
    kel_hook hook{};
    explicit end_seen(ox_context *context) {
        ox_context_add_listener(context, &hook, &events, this);
    }
    ~end_seen() { kel_hook_remove(&hook); }
    static void on_end(void *d) { static_cast<end_seen *>(d)->ends++; }
    static constexpr ox_context_events events = {
        .version = OX_VERSION_CONTEXT_EVENTS,
        .node_linked = nullptr,
        .node_failed = nullptr,
        .node_unlinked = nullptr,
        .playback_end = on_end,
    };
};

uint64_t frames_of(ox_context *context, const stream_probe &s) {
    ox_node_stats st{};
    EXPECT_EQ(ox_context_get_node_stats(context, ox_stream_get_node_id(s.stream), &st), 0);
    return st.frames;
}

TEST(Duration, ABadDurationFailsTheContextNamingTheKey) {
    for (const char *bad : {"soon", "0", "-1", "nan", "inf", "1e10", "3s", "\"\""}) {
        SCOPED_TRACE(bad);
        hosttest::log_capture cap;
        std::string props = std::string("graph.clock=free graph.duration=") + bad;
        env e(props.c_str());
        EXPECT_EQ(e.context, nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(cap.count("graph.duration"), 1u) << cap.all();
    }
}

// 0.05 s at 48000 Hz with a quantum of 1024 is two whole cycles and 352
// frames; at 22050 Hz, 1102.5 frames rounded up. The run ends in the third
// cycle, and later cycles hand out nothing more.
TEST(Duration, EachStreamGetsItsFramesThenTheRunEnds) {
    env e("graph.clock=free graph.quantum=1024 graph.duration=0.05");
    ASSERT_NE(e.context, nullptr);
    end_seen end(e.context);
    offer_desc low;
    low.rate = 22050;
    stream_probe at_graph_rate(e.core(), nullptr, "graph-rate"), slow(e.core(), nullptr, "slow");
    ASSERT_EQ(at_graph_rate.connect(make_offer({}), SINK_FLAGS), 0);
    ASSERT_EQ(slow.connect(make_offer(low), SINK_FLAGS), 0);
    hosttest::drain(e.loop);
    for (int cycle = 1; cycle <= 2; cycle++) {
        ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0);
        hosttest::drain(e.loop);
        EXPECT_EQ(end.ends, 0) << cycle;
    }
    EXPECT_EQ(frames_of(e.context, at_graph_rate), 2048u);
    ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0);
    hosttest::drain(e.loop);
    EXPECT_EQ(end.ends, 1);
    EXPECT_EQ(frames_of(e.context, at_graph_rate), 2400u);
    EXPECT_EQ(frames_of(e.context, slow), 1103u);
    ASSERT_EQ(ox_control_run_cycles(e.context, 5), 0);
    hosttest::drain(e.loop);
    EXPECT_EQ(end.ends, 1);
    EXPECT_EQ(frames_of(e.context, at_graph_rate), 2400u);
    EXPECT_EQ(frames_of(e.context, slow), 1103u);
    EXPECT_EQ(at_graph_rate.processed.load(), 8u);
}

// With no input stream the graph's own clock ends the run, and a stream that
// is paused all along does not hold it up: its time passes too.
TEST(Duration, WithNothingPlayingTheGraphsClockEndsTheRun) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "a paused stream" : "no stream");
        env e("graph.clock=free graph.quantum=1024 graph.duration=0.05");
        ASSERT_NE(e.context, nullptr);
        end_seen end(e.context);
        stream_probe s(e.core());
        if (paused) {
            ASSERT_EQ(s.connect(make_offer({}), SINK_FLAGS | OX_STREAM_FLAG_INACTIVE), 0);
            hosttest::drain(e.loop);
        }
        ASSERT_EQ(ox_control_run_cycles(e.context, 2), 0);
        hosttest::drain(e.loop);
        EXPECT_EQ(end.ends, 0);
        ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0);
        hosttest::drain(e.loop);
        EXPECT_EQ(end.ends, 1);
        if (paused) {
            EXPECT_EQ(frames_of(e.context, s), 0u);
        }
    }
}

} // namespace
