// The cost of a graph cycle with nodes in other processes: one remote node
// (the ostrel sink in a real `ombrix --remote` client) beside one local node
// and beside the floor, a bare eventfd ping-pong between two processes; and
// the cycle as remote nodes grow (1, 8, 32). The daemon's graph runs
// free: each cycle is as fast as the nodes answer.
#include <benchmark/benchmark.h>
#include <csignal>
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

// Two processes waking each other through two eventfds, once each way: what
// any cycle that crosses to another process and back costs at the least.
// Arg 1: the woken side runs SCHED_FIFO, as a client's data thread does
// where it may.
void BM_EventfdPingPong(benchmark::State &state) {
    int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        if (state.range(0) == 1) {
            sched_param sp{};
            sp.sched_priority = 20;
            (void)sched_setscheduler(0, SCHED_FIFO, &sp);
        }
        uint64_t v;
        while (read(there, &v, sizeof(v)) == sizeof(v)) {
            if (v == 2) _exit(0);
            v = 1;
            if (write(back, &v, sizeof(v)) != sizeof(v)) _exit(1);
        }
        _exit(1);
    }
    uint64_t one = 1, v;
    for (auto _ : state) {
        for (uint64_t k = 0; k < BATCH; k++) {
            (void)!write(there, &one, sizeof(one));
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
BENCHMARK(BM_EventfdPingPong)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One local real-time sink that dequeues and queues.
void BM_Cycle_LocalNode(benchmark::State &state) {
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
BENCHMARK(BM_Cycle_LocalNode)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct linked_count {
    int linked = 0;
    static void on_linked(void *d, const ox_node_info *) {
        static_cast<linked_count *>(d)->linked++;
    }
};

// Arg: remote nodes, each an ostrel sink of one client process.
void BM_Cycle_RemoteNodes(benchmark::State &state) {
    std::string name = "bench-" + std::to_string(getpid());
    hostbench::context c(quantum);
    char why[256];
    ox_server *srv = ox_context_serve(c.ctx, name.c_str(), why, sizeof(why));
    if (srv == nullptr) {
        state.SkipWithError(why);
        return;
    }
    linked_count count;
    ox_context_events ev{};
    ev.version = OX_VERSION_CONTEXT_EVENTS;
    ev.node_linked = linked_count::on_linked;
    kel_hook hook{};
    ox_context_add_listener(c.ctx, &hook, &ev, &count);
    std::vector<std::string> args = {OMBRIX_BIN, "-q", "--remote", name};
    for (int64_t k = 0; k < state.range(0); k++) {
        args.push_back(OSTREL_SINK_PATH);
        args.push_back("");
    }
    pid_t client = fork();
    if (client == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(OMBRIX_BIN, argv.data());
        _exit(127);
    }
    for (int k = 0; k < 1000 && count.linked < state.range(0); k++)
        ox_main_loop_iterate(c.loop, 10);
    // their answers to being linked come before the first cycle
    for (int k = 0; k < 20; k++)
        ox_main_loop_iterate(c.loop, 10);
    if (count.linked < state.range(0)) {
        state.SkipWithError("the client's nodes were not linked");
    } else {
        c.run(64);
        for (auto _ : state)
            c.run(BATCH);
        per_cycle(state, BATCH);
    }
    kill(client, SIGTERM);
    while (waitpid(client, nullptr, WNOHANG) == 0)
        ox_main_loop_iterate(c.loop, 10);
    kel_hook_remove(&hook);
    ox_server_destroy(srv);
}
BENCHMARK(BM_Cycle_RemoteNodes)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
