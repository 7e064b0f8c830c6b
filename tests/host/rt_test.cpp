// The data thread: nothing allocated or locked in steady state, no callback
// once a stream is destroyed, and its real-time priority or the one line
// that says why it has none.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "alloc_probe.h"
#include "host_test_util.h"
#include "stderr_pipe.h"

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
        ox_buffer *b = ox_stream_dequeue_buffer(self->stream);
        if (b != nullptr) {
            self->buffers.fetch_add(1, std::memory_order_relaxed);
            ox_stream_queue_buffer(self->stream, b);
        }
        uint64_t n = self->cycles.fetch_add(1, std::memory_order_relaxed) + 1;
        if (self->topic != nullptr) ox_log_info(self->topic, "cycle %llu", (unsigned long long)n);
        if (n == self->snapshot_at.load(std::memory_order_relaxed))
            self->snapshot = alloc_probe_get();
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process);
};

// The probe's counts on the data thread over `cycles` free-running cycles of
// `sink`, after a warm-up; false when the sink could not run.
bool count_cycles(env &e, counted_sink &sink, uint64_t cycles, alloc_probe_counts *counted) {
    sink.stream = ox_stream_new(e.core(), "counted", nullptr);
    if (sink.stream == nullptr) return false;
    ox_stream_add_listener(sink.stream, &sink.hook, &counted_sink::events, &sink);
    auto offer = make_offer({});
    const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
    if (ox_stream_connect(sink.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS, params, 1) !=
        0)
        return false;
    hosttest::drain(e.loop);
    if (ox_control_run_cycles(e.context, 100) != 0) return false; // warm up
    alloc_probe_reset();
    sink.snapshot_at = sink.cycles.load() + cycles;
    sink.armed = true;
    if (ox_control_run_cycles(e.context, cycles) != 0) return false;
    *counted = sink.snapshot;
    sink.armed = false;
    return ox_control_run_cycles(e.context, 1) == 0; // the switch goes off
}

TEST(DataThread, SteadyStateCycleAllocatesNothingAndTakesNoLock) {
    env e;
    counted_sink sink;
    alloc_probe_counts counted{};
    ASSERT_TRUE(count_cycles(e, sink, 20000, &counted));
    EXPECT_EQ(sink.buffers.load(), sink.cycles.load());
    EXPECT_EQ(counted.allocs, 0u);
    EXPECT_EQ(counted.frees, 0u);
    EXPECT_EQ(counted.locks, 0u);
    EXPECT_EQ(counted.writes, 0u);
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

// At INFO a line a cycle is formatted on the data thread and written by the
// logger thread: no write there, and at most one wake of the logger a cycle
// (its one system call). Every line reaches stderr or is counted.
TEST(DataThread, InfoLinesAreWrittenByTheLoggerNotTheDataThread) {
    kel_log_topic topic{0, "test.rt-cycle", KEL_LOG_LEVEL_NONE, false};
    ox_init(nullptr, nullptr);
    ox_log_topic_register(&topic);
    ASSERT_EQ(ox_log_set_patterns("1,test.rt-cycle:3"), 0);
    constexpr uint64_t cycles = 20000;
    std::string text;
    alloc_probe_counts counted{};
    {
        stderr_pipe pipe;
        pipe.start_reading();
        {
            env e;
            counted_sink sink;
            sink.topic = &topic;
            EXPECT_TRUE(count_cycles(e, sink, cycles, &counted));
            ox_stream_destroy(sink.stream);
        }
        text = pipe.finish();
    }
    ox_log_set_patterns("");
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    ox_log_topic_unregister(&topic);
    EXPECT_EQ(counted.writes, 0u);
    EXPECT_LE(counted.syscalls, cycles);
    EXPECT_EQ(counted.allocs, 0u);
    EXPECT_EQ(counted.locks, 0u);
    uint64_t lines = 0, dropped = 0;
    for (const std::string &line : lines_of(text)) {
        if (line.find("): cycle ") != std::string::npos) lines++;
        dropped += dropped_in(line);
    }
    EXPECT_EQ(lines + dropped, cycles + 101) << "the warm-up's, the counted and the last";
    // the probe sees a write, and a system call made through syscall()
    alloc_probe_reset();
    alloc_probe_enter();
    (void)!write(-1, "", 0);
    syscall(SYS_getpid);
    alloc_probe_leave();
    EXPECT_EQ(alloc_probe_get().writes, 1u);
    EXPECT_EQ(alloc_probe_get().syscalls, 1u);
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
// normal priority, and one WARN line says why; with it, nothing is said. A
// forked child gives up that right (the capability and the resource limit)
// so that the parent keeps it.

// The scheduling policy of the thread that runs process, and the lines that
// speak of real-time priority. The first such line is kept in a fixed buffer:
// it is written on the data thread.
struct priority_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    std::atomic<int> policy{-1};
    std::atomic<uint64_t> cycles{0};
    std::atomic<int> lines{0};
    char first[512]{};
    std::atomic<bool> first_kept{false};

    static void process(void *d) {
        auto *self = static_cast<priority_sink *>(d);
        int policy = -1;
        sched_param sp{};
        if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0)
            self->policy.store(policy, std::memory_order_relaxed);
        ox_buffer *b = ox_stream_dequeue_buffer(self->stream);
        if (b != nullptr) ox_stream_queue_buffer(self->stream, b);
        self->cycles.fetch_add(1, std::memory_order_release);
    }
    static void log_line(void *d, const char *line, size_t len) {
        auto *self = static_cast<priority_sink *>(d);
        if (memmem(line, len, "real-time priority", 18) == nullptr) return;
        if (self->lines.fetch_add(1) == 0) {
            size_t n = len < sizeof(self->first) - 1 ? len : sizeof(self->first) - 1;
            while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
                n--;
            memcpy(self->first, line, n);
            self->first[n] = '\0';
            self->first_kept.store(true, std::memory_order_release);
        }
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process);

    // Runs a context on the real-time clock until 20 cycles came; false when
    // the stream could not be set up or the cycles did not come.
    bool run() {
        ox_control_set_log_sink(&priority_sink::log_line, this);
        bool ok = false;
        {
            env e("graph.quantum=64 graph.rate=48000");
            stream = ox_stream_new(e.core(), "priority", nullptr);
            if (stream != nullptr) {
                ox_stream_add_listener(stream, &hook, &events, this);
                auto offer = make_offer({});
                const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
                if (ox_stream_connect(stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS,
                                      params, 1) == 0) {
                    hosttest::drain(e.loop);
                    ok = hosttest::wait_for(e.loop, [&] { return cycles.load() >= 20; });
                }
                ox_stream_destroy(stream);
                stream = nullptr;
            }
        }
        ox_control_set_log_sink(nullptr, nullptr);
        return ok;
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

// Whether a thread of this process may switch itself to SCHED_FIFO.
bool real_time_granted() {
    int err = -1;
    std::thread t([&] {
        sched_param sp{};
        sp.sched_priority = 20;
        err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    });
    t.join();
    return err == 0;
}

enum child_result {
    CHILD_OK = 0,
    CHILD_KEEPS_RIGHT = 2, // the right to real-time scheduling could not be given up
    CHILD_NO_CYCLES = 3,
    CHILD_LINES = 4,   // not exactly one line
    CHILD_WORDING = 5, // the line is not the expected WARN
    CHILD_POLICY = 6,  // the data thread does not run at normal priority
};

// The line as the host writes it: level letter, date, time, topic, place,
// then the text.
bool is_the_warning(const char *line) {
    const std::string l(line);
    const std::string text = std::string("data thread: no real-time priority (") + strerror(EPERM) +
                             "); running at normal priority";
    return l.size() > text.size() && l[0] == 'W' && l.find(" [ox.graph] ") != std::string::npos &&
           l.compare(l.size() - text.size(), text.size(), text) == 0 &&
           l.compare(l.size() - text.size() - 4, 4, "(): ") == 0;
}

int child_without_real_time() {
    if (!give_up_real_time() || real_time_granted()) return CHILD_KEEPS_RIGHT;
    priority_sink sink;
    if (!sink.run()) return CHILD_NO_CYCLES;
    if (sink.lines.load() != 1) {
        fprintf(stderr, "%d lines about real-time priority\n", sink.lines.load());
        return CHILD_LINES;
    }
    if (!sink.first_kept.load(std::memory_order_acquire) || !is_the_warning(sink.first)) {
        fprintf(stderr, "the line: %s\n", sink.first);
        return CHILD_WORDING;
    }
    if (sink.policy.load() != SCHED_OTHER) return CHILD_POLICY;
    return CHILD_OK;
}

TEST(DataThread, WithoutRealTimePriorityRunsAndSaysWhyOnce) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child_without_real_time());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == CHILD_KEEPS_RIGHT)
        GTEST_SKIP() << "the child could not give up real-time scheduling";
    EXPECT_EQ(WEXITSTATUS(status), CHILD_OK)
        << "3: no cycles, 4: not one line about real-time priority, 5: not the expected WARN "
           "line, 6: the data thread not at normal priority";
}

TEST(DataThread, WithRealTimePrioritySaysNothing) {
    if (!real_time_granted()) GTEST_SKIP() << "this system grants no real-time scheduling";
    priority_sink sink;
    ASSERT_TRUE(sink.run());
    EXPECT_EQ(sink.lines.load(), 0) << sink.first;
    EXPECT_EQ(sink.policy.load(), SCHED_FIFO);
}

} // namespace
