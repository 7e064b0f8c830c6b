// The data threads of a daemon and of its client: in steady state each cycle
// allocates nothing and takes no lock, and its only calls are the bounded
// wait and the eventfd reads and writes (and the taps' reader's wake on the
// daemon's side), counted by the data-thread probe over the whole cycle.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "alloc_probe.h"
#include "daemon_process.h"
#include "host_test_util.h"

using hosttest::env;
using hosttest::make_offer;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;

namespace {

constexpr uint32_t rt_flags =
    OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_RT_PROCESS;

// A sink whose process turns the probe on for its thread once armed, so
// that everything its data thread does between two of its cycles counts;
// the counts are taken inside the cycle numbered `snapshot_at`.
struct counted_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    std::atomic<bool> armed{false};
    bool counting = false; // data thread only
    std::atomic<uint64_t> cycles{0}, buffers{0}, snapshot_at{0};
    std::atomic<bool> taken{false};
    alloc_probe_counts snapshot{};
    kel_log_topic *topic = nullptr; // logs a line at INFO every cycle when set
    static void process(void *d) {
        auto *self = static_cast<counted_sink *>(d);
        bool armed = self->armed.load(std::memory_order_relaxed);
        if (armed != self->counting) {
            if (armed)
                alloc_probe_enter();
            else
                alloc_probe_leave();
            self->counting = armed;
        }
        if (ox_buffer *b = ox_stream_dequeue_buffer(self->stream)) {
            self->buffers.fetch_add(1, std::memory_order_relaxed);
            ox_stream_queue_buffer(self->stream, b);
        }
        uint64_t n = self->cycles.fetch_add(1, std::memory_order_relaxed) + 1;
        if (self->topic != nullptr) ox_log_info(self->topic, "cycle %llu", (unsigned long long)n);
        if (n == self->snapshot_at.load(std::memory_order_relaxed)) {
            self->snapshot = alloc_probe_get();
            self->taken.store(true, std::memory_order_release);
        }
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process);
    bool connect(ox_core *core) {
        stream = ox_stream_new(core, "counted", nullptr);
        if (stream == nullptr) return false;
        ox_stream_add_listener(stream, &hook, &events, this);
        auto offer = make_offer({});
        const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
        return ox_stream_connect(stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, rt_flags, params, 1) ==
               0;
    }
    // Counts `n` whole cycles from inside the sink's process: from the next
    // process call to the one `n` cycles after it.
    void arm(uint64_t n) {
        alloc_probe_reset();
        taken = false;
        snapshot_at = cycles.load() + n + 1;
        armed = true;
    }
};

constexpr uint64_t counted_cycles = 200;

void expect_no_allocation_or_lock(const alloc_probe_counts &c) {
    EXPECT_EQ(c.allocs, 0u);
    EXPECT_EQ(c.frees, 0u);
    EXPECT_EQ(c.locks, 0u);
}

} // namespace

// A client's data thread, per cycle of its one node: the poll it waits in,
// the read of the daemon's wake-up and the write of its answer; with a line
// logged at INFO every cycle, at most the logger's wake besides (the logger
// thread writes the line).
TEST(RemoteDataThreads, AClientsCycleIsItsWaitAndOneEventfdReadAndWrite) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve", "--quantum", "256"}));
    ASSERT_TRUE(serving());
    kel_log_topic topic{0, "test.remote-cycle", KEL_LOG_LEVEL_NONE, false};
    ox_init(nullptr, nullptr);
    ox_log_topic_register(&topic);
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging ? "a line at INFO every cycle" : "quiet");
        ASSERT_EQ(ox_log_set_patterns(logging ? "2,test.remote-cycle:3" : ""), 0);
        env e("context.graph=false");
        ox_core *core = ox_context_connect(e.context, nullptr, 0);
        ASSERT_NE(core, nullptr) << strerror(errno);
        counted_sink sink;
        sink.topic = logging ? &topic : nullptr;
        ASSERT_TRUE(sink.connect(core));
        ASSERT_TRUE(hosttest::wait_for(e.loop, [&] { return sink.cycles.load() > 50; }));
        sink.arm(counted_cycles);
        ASSERT_TRUE(hosttest::wait_for(e.loop, [&] { return sink.taken.load(); }));
        sink.armed = false;
        const alloc_probe_counts c = sink.snapshot;
        expect_no_allocation_or_lock(c);
        EXPECT_EQ(c.writes, counted_cycles);
        EXPECT_EQ(c.blocks, 2 * counted_cycles) << "first: " << alloc_probe_first_call();
        EXPECT_LE(c.syscalls, logging ? counted_cycles : 0u);
        EXPECT_EQ(sink.buffers.load(), sink.cycles.load());
        ox_stream_destroy(sink.stream);
        ox_core_disconnect(core);
    }
    ox_log_set_patterns("");
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    ox_log_topic_unregister(&topic);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
}

// The daemon's data thread, per cycle with one local and one remote node:
// the wake-up of the client, one bounded wait for its answer and the read
// of it, and at most the taps' reader's wake once a tap's ring is a quarter full.
TEST(RemoteDataThreads, ADaemonsCycleIsOneWakeOneWaitAndOneReadPerClientNode) {
    runtime_dir dir;
    env e("graph.clock=free graph.quantum=256");
    char why[256];
    ox_server *srv = ox_context_serve(e.context, "ombrix-0", why, sizeof(why));
    ASSERT_NE(srv, nullptr) << why;
    counted_sink sink;
    ASSERT_TRUE(sink.connect(e.core()));
    hosttest::drain(e.loop);
    process client;
    ASSERT_TRUE(client.start({"-q", "--remote", "ombrix-0", OSTREL_SINK_PATH, ""}));
    // linked and ready: the client's node is served once its node-ready came
    auto served = [&] {
        for (uint32_t k = 0;; k++) {
            ox_stream *s = ox_control_context_get_stream(e.context, k);
            if (s == nullptr) return false;
            if (s != sink.stream && ox_stream_get_state(s, nullptr) == OX_STREAM_STATE_STREAMING)
                return true;
        }
    };
    ASSERT_TRUE(hosttest::wait_for(e.loop, served)) << client.all();
    ASSERT_EQ(ox_control_run_cycles(e.context, 100), 0);
    sink.arm(counted_cycles);
    ASSERT_EQ(ox_control_run_cycles(e.context, counted_cycles + 2), 0);
    ASSERT_TRUE(sink.taken.load());
    sink.armed = false;
    ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0); // the switch goes off
    const alloc_probe_counts c = sink.snapshot;
    expect_no_allocation_or_lock(c);
    EXPECT_EQ(c.writes, counted_cycles);
    EXPECT_EQ(c.blocks, 2 * counted_cycles) << "first: " << alloc_probe_first_call();
    EXPECT_LE(c.syscalls, counted_cycles / 4 + 1);
    client.signal(SIGTERM);
    EXPECT_TRUE(hosttest::wait_for(e.loop, [&] { return !client.running(); }));
    ox_stream_destroy(sink.stream);
    ox_server_destroy(srv);
}
