// The sink's process callback on the host's real-time data thread: every
// buffer comes back, nothing inside the callback allocates or locks, and the
// instance can go away while the data thread runs.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "alloc_probe.h"
#include "sink_test_util.h"
#include "stderr_pipe.h"

using namespace sink_test;

namespace {

struct probe_state {
    uint64_t calls;
};

// Counts lines without allocating, so it can stay installed while the
// probe counts.
std::atomic<uint64_t> lines_logged{0};
void count_line(void *, const char *, size_t) {
    lines_logged.fetch_add(1);
}

// Called by the host around each process callback, on the thread that runs
// it; only the enter call is counted here, with plain code that neither
// allocates nor locks.
void rt_probe(void *data, int enter) {
    if (enter) {
        static_cast<probe_state *>(data)->calls++;
        alloc_probe_enter();
    } else {
        alloc_probe_leave();
    }
}

} // namespace

// Without this the real-time test below could pass by counting nothing.
TEST(OstrelSinkRealTime, ProbeCountsAllocationsAndLocks) {
    alloc_probe_reset();
    probe_state st{};
    rt_probe(&st, 1);
    void *volatile p = malloc(32);
    free(p);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    rt_probe(&st, 0);
    void *volatile q = malloc(32); // outside: not counted
    free(q);
    alloc_probe_counts c = alloc_probe_get();
    EXPECT_EQ(c.allocs, 1u);
    EXPECT_EQ(c.frees, 1u);
    EXPECT_EQ(c.locks, 1u);
}

TEST(OstrelSinkRealTime, FreeRunningCyclesReturnEveryBufferWithoutAllocatingOrLocking) {
    host h(extra_props{{"graph.quantum", "256"}});
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    ox_impl_module *m = h.load("");
    ASSERT_NE(m, nullptr);
    ox_stream *s = h.stream();
    ASSERT_NE(s, nullptr);

    constexpr uint64_t cycles = 100000;
    probe_state probe{};
    lines_logged = 0;
    ox_control_set_log_sink(count_line, nullptr);
    alloc_probe_reset();
    ox_control_set_rt_probe(rt_probe, &probe);
    ASSERT_GE(ox_control_run_cycles(h.context, cycles), 0);
    ox_control_set_rt_probe(nullptr, nullptr);
    ox_control_set_log_sink(nullptr, nullptr);
    alloc_probe_counts c = alloc_probe_get();
    EXPECT_EQ(lines_logged.load(), 0u) << "below INFO a cycle logs nothing";

    ox_control_stream_stats st{};
    ox_control_stream_get_stats(s, &st);
    EXPECT_EQ(st.cycles, cycles);
    EXPECT_EQ(st.dequeued, cycles);
    EXPECT_EQ(st.queued, st.dequeued);
    EXPECT_EQ(probe.calls, cycles);
    EXPECT_EQ(c.allocs, 0u);
    EXPECT_EQ(c.frees, 0u);
    EXPECT_EQ(c.locks, 0u);
    ox_impl_module_destroy(m);
}

// The same at INFO, where every cycle also formats and writes a line: the
// host's logger is real-time safe, so the callback still neither allocates
// nor locks.
TEST(OstrelSinkRealTime, InfoLinesAllocateNothingEither) {
    host h(extra_props{{"graph.quantum", "256"}});
    set_module_level(KEL_LOG_LEVEL_INFO);
    ox_impl_module *m = h.load("");
    ASSERT_NE(m, nullptr);
    lines_logged = 0;
    ox_control_set_log_sink(count_line, nullptr);

    constexpr uint64_t cycles = 2000;
    probe_state probe{};
    alloc_probe_reset();
    ox_control_set_rt_probe(rt_probe, &probe);
    ASSERT_GE(ox_control_run_cycles(h.context, cycles), 0);
    ox_control_set_rt_probe(nullptr, nullptr);
    ox_control_set_log_sink(nullptr, nullptr);
    alloc_probe_counts c = alloc_probe_get();
    EXPECT_EQ(probe.calls, cycles);
    EXPECT_EQ(lines_logged.load(), cycles) << "one line per buffer";
    EXPECT_EQ(c.allocs, 0u);
    EXPECT_EQ(c.locks, 0u);
    ox_impl_module_destroy(m);
}

// And with the lines going to stderr, here a pipe: the callback formats its
// line, the host's logger thread writes it, and nothing inside the callback
// writes. Every line comes out or is counted as dropped.
TEST(OstrelSinkRealTime, InfoLinesAreNotWrittenInsideTheCallback) {
    constexpr uint64_t cycles = 2000;
    probe_state probe{};
    alloc_probe_counts c{};
    std::string text;
    {
        stderr_pipe pipe;
        pipe.start_reading();
        {
            host h(extra_props{{"graph.quantum", "256"}});
            set_module_level(KEL_LOG_LEVEL_INFO);
            ox_impl_module *m = h.load("");
            ASSERT_NE(m, nullptr);
            alloc_probe_reset();
            ox_control_set_rt_probe(rt_probe, &probe);
            ASSERT_GE(ox_control_run_cycles(h.context, cycles), 0);
            ox_control_set_rt_probe(nullptr, nullptr);
            c = alloc_probe_get();
            ox_impl_module_destroy(m);
        }
        text = pipe.finish();
    }
    EXPECT_EQ(probe.calls, cycles);
    EXPECT_EQ(c.writes, 0u);
    EXPECT_EQ(c.allocs, 0u);
    EXPECT_EQ(c.locks, 0u);
    uint64_t lines = 0, dropped = 0;
    for (const std::string &line : lines_of(text)) {
        if (line.find("): got buffer of size ") != std::string::npos) lines++;
        dropped += dropped_in(line);
    }
    EXPECT_EQ(lines + dropped, cycles) << "one line per buffer";
}

// Under ThreadSanitizer: instances destroyed while the timer-driven data
// thread is calling their process callback.
TEST(OstrelSinkThreaded, UnloadWhileTheDataThreadRuns) {
    host h(extra_props{{"graph.clock", "timer"}, {"graph.quantum", "64"}});
    set_module_level(KEL_LOG_LEVEL_INFO);
    ox_control_set_log_sink([](void *, const char *, size_t) {}, nullptr);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        ox_impl_module *m = h.load(round % 2 ? "stream.props={ audio.format=F32 }" : "");
        ASSERT_NE(m, nullptr);
        ox_stream *s = h.stream();
        ASSERT_NE(s, nullptr);
        // Wait until the data thread is calling the module.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        ox_control_stream_stats st{};
        do {
            ox_main_loop_iterate(h.loop, 1);
            ox_control_stream_get_stats(s, &st);
        } while (st.queued < 3 && std::chrono::steady_clock::now() < deadline);
        ASSERT_GE(st.queued, 3u);
        ox_impl_module_destroy(m);
        EXPECT_EQ(h.stream(), nullptr);
    }
    ox_control_set_log_sink(nullptr, nullptr);
}
