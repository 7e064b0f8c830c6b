// The data thread: nothing allocated or locked in steady state, and no
// callback once a stream is destroyed.
#include <atomic>
#include <linux/capability.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "alloc_probe.h"
#include "host_test_util.h"

namespace {

using hosttest::env;
using hosttest::make_offer;

constexpr uint32_t SINK_FLAGS =
    OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_RT_PROCESS;

// A sink whose process turns the probe on for its thread once armed, and off
// once disarmed, so that the whole cycle of the data thread is counted, not
// only the callback.
struct counted_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    std::atomic<bool> armed{false};
    bool counting = false; // data thread only
    // The counts as the cycle numbered `snapshot_at` runs: taken inside the
    // run, before the data thread parks at the end of it.
    std::atomic<uint64_t> snapshot_at{0};
    alloc_probe_counts snapshot{};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> buffers{0};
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
        ox_buffer *b = ox_stream_dequeue_buffer(self->stream);
        if (b != nullptr) {
            self->buffers.fetch_add(1, std::memory_order_relaxed);
            ox_stream_queue_buffer(self->stream, b);
        }
        uint64_t n = self->cycles.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == self->snapshot_at.load(std::memory_order_relaxed))
            self->snapshot = alloc_probe_get();
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process);
};

TEST(DataThread, SteadyStateCycleAllocatesNothingAndTakesNoLock) {
    env e;
    counted_sink sink;
    sink.stream = ox_stream_new(e.core(), "counted", nullptr);
    ASSERT_NE(sink.stream, nullptr);
    ox_stream_add_listener(sink.stream, &sink.hook, &counted_sink::events, &sink);
    auto offer = make_offer({});
    const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
    ASSERT_EQ(
        ox_stream_connect(sink.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS, params, 1),
        0);
    hosttest::drain(e.loop);
    ASSERT_EQ(ox_control_run_cycles(e.context, 100), 0); // warm up
    alloc_probe_reset();
    sink.snapshot_at = sink.cycles.load() + 20000;
    sink.armed = true;
    ASSERT_EQ(ox_control_run_cycles(e.context, 20000), 0);
    alloc_probe_counts counted = sink.snapshot;
    sink.armed = false;
    ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0); // the switch goes off
    EXPECT_EQ(sink.buffers.load(), sink.cycles.load());
    EXPECT_EQ(counted.allocs, 0u);
    EXPECT_EQ(counted.frees, 0u);
    EXPECT_EQ(counted.locks, 0u);
    // the probe itself works: an allocation on a counted thread shows
    alloc_probe_reset();
    alloc_probe_enter();
    void *volatile p = malloc(16);
    free(p);
    alloc_probe_leave();
    EXPECT_EQ(alloc_probe_get().allocs, 1u);
    EXPECT_EQ(alloc_probe_get().frees, 1u);
    ox_stream_destroy(sink.stream);
}

// process checks that it never runs once destroy has returned.
struct guarded_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    std::atomic<bool> gone{false};
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> calls{0};
    static void process(void *d) {
        auto *self = static_cast<guarded_sink *>(d);
        if (self->gone.load(std::memory_order_acquire)) self->late.fetch_add(1);
        ox_buffer *b = ox_stream_dequeue_buffer(self->stream);
        if (b != nullptr) ox_stream_queue_buffer(self->stream, b);
        self->calls.fetch_add(1);
    }
    static void destroyed(void *d) { kel_hook_remove(&static_cast<guarded_sink *>(d)->hook); }
    static constexpr ox_stream_events events = hosttest::stream_events(process, destroyed);
};

TEST(DataThread, NoStreamCallbackAfterDestroyReturns) {
    // a real-time clock with a short quantum, so that destroy races cycles
    env e("graph.quantum=32 graph.rate=48000");
    auto offer = make_offer({});
    const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
    // a second stream shows that cycles go on after each destroy
    hosttest::stream_probe sentinel(e.core(), nullptr, "sentinel");
    ASSERT_EQ(sentinel.connect(offer, SINK_FLAGS), 0);
    for (int round = 0; round < 40; round++) {
        auto *g = new guarded_sink();
        g->stream = ox_stream_new(e.core(), "guarded", nullptr);
        ASSERT_NE(g->stream, nullptr);
        ox_stream_add_listener(g->stream, &g->hook, &guarded_sink::events, g);
        ASSERT_EQ(
            ox_stream_connect(g->stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS, params, 1),
            0);
        hosttest::drain(e.loop);
        ASSERT_TRUE(hosttest::wait_for(e.loop, [&] { return g->calls.load() >= 2; }));
        ox_stream_destroy(g->stream);
        g->gone.store(true, std::memory_order_release);
        // let the data thread run more cycles: none may reach the sink
        uint64_t seen = g->calls.load();
        uint64_t mark = sentinel.processed.load();
        ASSERT_TRUE(
            hosttest::wait_for(e.loop, [&] { return sentinel.processed.load() >= mark + 3; }));
        EXPECT_EQ(g->calls.load(), seen);
        EXPECT_EQ(g->late.load(), 0u);
        delete g; // a late callback would now touch freed memory
    }
}

TEST(DataThread, RealTimeClockRunsCyclesAtQuantumPace) {
    env e("graph.quantum=64 graph.rate=48000");
    hosttest::stream_probe s(e.core());
    ASSERT_EQ(s.connect(make_offer({}), SINK_FLAGS), 0);
    hosttest::drain(e.loop);
    // about 750 cycles a second: a few dozen arrive quickly
    EXPECT_TRUE(hosttest::wait_for(e.loop, [&] { return s.processed.load() >= 20; }));
    EXPECT_EQ(ox_control_run_cycles(e.context, 1), -EINVAL); // not free-running
}

// Without the right to real-time scheduling the data thread still runs, at
// normal priority, and one line says why. A forked child gives up that right
// (the capability and the resource limit) so that the parent keeps it.
struct rt_warning {
    std::atomic<int> lines{0};
    std::atomic<bool> said_why{false};
    static void sink(void *d, const char *line, size_t len) {
        auto *self = static_cast<rt_warning *>(d);
        const std::string text(line, len);
        if (text.find("data thread: no real-time priority") == std::string::npos) return;
        self->lines.fetch_add(1);
        if (text.find("running at normal priority") != std::string::npos) self->said_why = true;
    }
};

bool give_up_real_time() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    const uint32_t nice = 1u << CAP_SYS_NICE;
    data[0].effective &= ~nice;
    data[0].permitted &= ~nice;
    data[0].inheritable &= ~nice;
    if (syscall(SYS_capset, &head, data) != 0) return false;
    const rlimit none{0, 0};
    return setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

// 0 when the line came once and the cycles ran; a distinct code otherwise.
int child_without_real_time() {
    if (!give_up_real_time()) return 2;
    rt_warning w;
    ox_control_set_log_sink(&rt_warning::sink, &w);
    int code = 0;
    {
        env e("graph.quantum=64 graph.rate=48000");
        hosttest::stream_probe s(e.core());
        if (s.connect(make_offer({}), SINK_FLAGS) != 0) return 3;
        hosttest::drain(e.loop);
        if (!hosttest::wait_for(e.loop, [&] { return s.processed.load() >= 20; }))
            code = 4;
        else if (w.lines.load() != 1 || !w.said_why.load())
            code = 5;
    }
    ox_control_set_log_sink(nullptr, nullptr);
    return code;
}

TEST(DataThread, WithoutRealTimePriorityRunsAndSaysWhyOnce) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child_without_real_time());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not give up real-time scheduling, 3: no "
                                         "connect, 4: no cycles, 5: not one line saying why";
}

} // namespace
