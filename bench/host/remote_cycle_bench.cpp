// The cost of a graph cycle with nodes in other processes: one remote node
// (the ostrel sink in a real `ombrix --remote` client) beside one local node
// and beside the floor, a bare eventfd ping-pong between two processes; and
// the cycle as remote nodes grow (1, 8, 32); and a local sink fed by 1 or 4
// players (`ombrix play`). The daemon's graph runs free: each cycle is as
// fast as the nodes answer.
#include <benchmark/benchmark.h>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host_bench_context.h"

namespace {

using hostbench::fixture_sink;
using hostbench::rt_sink_flags;

constexpr uint64_t BATCH = 256;
const char *const quantum = "graph.quantum=256";

void per_cycle(benchmark::State &state, uint64_t per_iteration) {
    state.counters["ns_per_cycle"] =
        benchmark::Counter(double(state.iterations() * per_iteration),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// How a benchmark's sides are scheduled. The daemon's free-running data
// thread runs at the priority it was started with; a client's data thread
// takes SCHED_FIFO where it may. `fifo_all` starts everything (the daemon's
// threads and the client process, which inherit it) at SCHED_FIFO, so that
// both sides of a crossing run as a clocked daemon and its client do.
enum sched_mode : int64_t { as_started = 0, fifo_all = 1 };

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Puts the calling thread at SCHED_FIFO (threads and processes it starts
// inherit it); false where the system does not permit it.
bool enter_fifo() {
    sched_param sp{};
    sp.sched_priority = 20;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}

// The calling thread at SCHED_FIFO for a scope, when asked and permitted.
struct fifo_scope {
    bool wanted, on;
    explicit fifo_scope(bool want) : wanted(want), on(want && enter_fifo()) {}
    ~fifo_scope() {
        sched_param sp{};
        if (on) pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    }
    fifo_scope(const fifo_scope &) = delete;
    fifo_scope &operator=(const fifo_scope &) = delete;
    // false (the benchmark skipped) when asked and not permitted
    bool ok(benchmark::State &state) const {
        if (wanted && !on) state.SkipWithError("SCHED_FIFO is not permitted here");
        return on == wanted;
    }
};

// Two processes waking each other through two eventfds, once each way: what
// any cycle that crosses to another process and back costs at the least.
// Arg 0 (scheduling): the woken side takes SCHED_FIFO as a client's data
// thread does where it may, the waking side runs as started, as the daemon's
// free-running data thread does; with `fifo_all` both are SCHED_FIFO. Arg 1
// (calls): 0 for a read and a write a side, the least a crossing needs; 1
// for the calls a remote node's cycle makes (the daemon writes, waits in
// ppoll and reads; the client waits in poll, reads and writes). Arg 2
// (work): microseconds the waking side spins before each wake, as a daemon
// fills its node's buffer before it wakes the client (about what one local
// node's cycle costs): the other side's core sits idle meanwhile, and what
// that costs its wake-up shows here.
void BM_EventfdPingPong(benchmark::State &state) {
    const bool polled = state.range(1) == 1;
    const uint64_t work_ns = uint64_t(state.range(2)) * 1000;
    fifo_scope sched(state.range(0) == fifo_all);
    if (!sched.ok(state)) return;
    int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        enter_fifo(); // as a client's data thread, where it may
        uint64_t v;
        for (;;) {
            if (polled) {
                pollfd p{there, POLLIN, 0};
                if (poll(&p, 1, -1) < 0) _exit(1);
            }
            if (read(there, &v, sizeof(v)) != sizeof(v)) _exit(1);
            if (v == 2) _exit(0);
            v = 1;
            if (write(back, &v, sizeof(v)) != sizeof(v)) _exit(1);
        }
    }
    uint64_t one = 1, v;
    for (auto _ : state) {
        for (uint64_t k = 0; k < BATCH; k++) {
            if (work_ns > 0)
                for (uint64_t until = now_ns() + work_ns; now_ns() < until;) {
                }
            (void)!write(there, &one, sizeof(one));
            if (polled) {
                pollfd p{back, POLLIN, 0};
                timespec ts{1, 0};
                (void)ppoll(&p, 1, &ts, nullptr);
            }
            (void)!read(back, &v, sizeof(v));
        }
    }
    uint64_t two = 2;
    (void)!write(there, &two, sizeof(two));
    waitpid(child, nullptr, 0);
    close(there);
    close(back);
    per_cycle(state, BATCH);
}
BENCHMARK(BM_EventfdPingPong)
    ->ArgNames({"fifo_all", "as_node", "work_us"})
    ->ArgsProduct({{as_started, fifo_all}, {0, 1}, {0, 10}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One local real-time sink that dequeues and queues. Arg: the scheduling.
void BM_Cycle_LocalNode(benchmark::State &state) {
    fifo_scope sched(state.range(0) == fifo_all);
    if (!sched.ok(state)) return;
    hostbench::context c(quantum);
    fixture_sink sink;
    if (!sink.start(c.core(), rt_sink_flags)) {
        state.SkipWithError("can't start the sink");
        return;
    }
    c.settle();
    c.run(64);
    for (auto _ : state)
        c.run(BATCH);
    per_cycle(state, BATCH);
    ox_stream_destroy(sink.stream);
}
BENCHMARK(BM_Cycle_LocalNode)
    ->ArgName("fifo_all")
    ->Arg(as_started)
    ->Arg(fifo_all)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Starts the built ombrix with `args` (its path first).
pid_t spawn(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(OMBRIX_BIN, argv.data());
        _exit(127);
    }
    return pid;
}

struct linked_count {
    int linked = 0;
    static void on_linked(void *d, const ox_node_info *) {
        static_cast<linked_count *>(d)->linked++;
    }
};

// The benchmark's graph served to client processes under a name of its
// own: it counts the nodes linked from when it serves, runs the cycles once
// the clients' nodes are, and ends the clients before the serving.
struct served_graph {
    hostbench::context c{quantum};
    std::string name = "bench-" + std::to_string(getpid());
    ox_server *srv = nullptr;
    linked_count count;
    kel_hook hook{};
    std::vector<pid_t> clients;

    bool serve(benchmark::State &state) {
        char why[256];
        srv = ox_context_serve(c.ctx, name.c_str(), why, sizeof(why));
        if (srv == nullptr) {
            state.SkipWithError(why);
            return false;
        }
        static const ox_context_events ev = {
            .version = OX_VERSION_CONTEXT_EVENTS,
            .node_linked = linked_count::on_linked,
            .node_failed = nullptr,
            .node_unlinked = nullptr,
            .playback_end = nullptr,
        };
        ox_context_add_listener(c.ctx, &hook, &ev, &count);
        return true;
    }
    // Once `nodes` nodes are linked, the cycles; else the benchmark is
    // skipped with `missing`.
    void measure(benchmark::State &state, int64_t nodes, const char *missing) {
        for (int k = 0; k < 1000 && count.linked < nodes; k++)
            ox_main_loop_iterate(c.loop, 10);
        // their answers to being linked come before the first cycle
        for (int k = 0; k < 20; k++)
            ox_main_loop_iterate(c.loop, 10);
        if (count.linked < nodes) {
            state.SkipWithError(missing);
            return;
        }
        c.run(64);
        for (auto _ : state)
            c.run(BATCH);
        per_cycle(state, BATCH);
    }
    void end_clients() {
        for (pid_t p : clients)
            kill(p, SIGTERM);
        for (pid_t p : clients)
            while (waitpid(p, nullptr, WNOHANG) == 0)
                ox_main_loop_iterate(c.loop, 10);
        clients.clear();
    }
    ~served_graph() {
        end_clients();
        kel_hook_remove(&hook);
        if (srv != nullptr) ox_server_destroy(srv);
    }
};

// Args: remote nodes, each an ostrel sink of one client process; the
// scheduling.
void BM_Cycle_RemoteNodes(benchmark::State &state) {
    fifo_scope sched(state.range(1) == fifo_all);
    if (!sched.ok(state)) return;
    served_graph g;
    if (!g.serve(state)) return;
    std::vector<std::string> args = {OMBRIX_BIN, "-q", "--remote", g.name};
    for (int64_t k = 0; k < state.range(0); k++) {
        args.push_back(OSTREL_SINK_PATH);
        args.push_back("");
    }
    g.clients.push_back(spawn(args));
    g.measure(state, state.range(0), "the client's nodes were not linked");
}
BENCHMARK(BM_Cycle_RemoteNodes)
    ->ArgNames({"nodes", "fifo_all"})
    ->ArgsProduct({{1, 8, 32}, {as_started, fifo_all}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Players (`ombrix play --tone`, one process each) into one local sink:
// each cycle wakes and collects them before the sink is filled with their
// sum. Args: players; the scheduling.
void BM_Cycle_Players(benchmark::State &state) {
    fifo_scope sched(state.range(1) == fifo_all);
    if (!sched.ok(state)) return;
    served_graph g;
    if (!g.serve(state)) return;
    fixture_sink sink;
    if (!sink.start(g.c.core(), rt_sink_flags)) {
        state.SkipWithError("can't start the sink");
        return;
    }
    g.c.settle();
    for (int64_t k = 0; k < state.range(0); k++)
        g.clients.push_back(spawn({OMBRIX_BIN, "play", "-q", "--remote", g.name, "--tone", "440"}));
    // the sink and its players
    g.measure(state, 1 + state.range(0), "the players were not linked");
    g.end_clients();
    ox_stream_destroy(sink.stream);
}
BENCHMARK(BM_Cycle_Players)
    ->ArgNames({"players", "fifo_all"})
    ->ArgsProduct({{1, 4}, {as_started, fifo_all}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
