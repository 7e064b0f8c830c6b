// Costs of the ostrel sink in a free-running host graph:
// - one processing cycle of the loaded module at WARN beside the same cycle
//   of a host-only sink that just dequeues and queues (and their ratio, the
//   module's overhead per cycle);
// - one INFO line per cycle, to a log sink that drops it and to /dev/null;
// - loading, initialising and destroying one instance.
//
// Cycles run in batches through ox_control_run_cycles, so the hand-over to
// the data thread is shared by a whole batch; "cycle" is the time per cycle.

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "ombrix/ombrix.h"

#include "host_bench_context.h"

namespace {

constexpr uint64_t batch = 4096;

// A free-running context that finds the built module, at quantum 256 and WARN.
struct bench_host : hostbench::context {
    bench_host() : hostbench::context("module.dir=\"" OSTREL_MODULE_DIR "\" graph.quantum=256") {
        ox_log_set_patterns("");
        ox_log_set_level(KEL_LOG_LEVEL_WARN);
    }
    ~bench_host() { ox_log_set_patterns(""); }
    ox_impl_module *load(const char *args) {
        ox_impl_module *m = hostbench::context::load("ostrel-sink", args);
        settle();
        return m;
    }
};

// The host's own fixture sink, the host-only cycle the module is set against.
bool fixture_sink_start(bench_host &h, hostbench::fixture_sink &sink) {
    bool ok = sink.start(h.core(), hostbench::rt_sink_flags);
    h.settle();
    return ok;
}

void set_cycle_counter(benchmark::State &state, uint64_t cycles) {
    state.counters["cycle"] = benchmark::Counter(
        static_cast<double>(cycles), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void drop_line(void *, const char *, size_t) {}

// --- cycles ----------------------------------------------------------------

void BM_CycleHostOnlySink(benchmark::State &state) {
    bench_host h;
    hostbench::fixture_sink sink;
    if (!fixture_sink_start(h, sink)) {
        state.SkipWithError("fixture sink did not start");
        return;
    }
    for (auto _ : state)
        ox_control_run_cycles(h.ctx, batch);
    set_cycle_counter(state, state.iterations() * batch);
    ox_stream_destroy(sink.stream);
}
BENCHMARK(BM_CycleHostOnlySink)->UseRealTime();

void BM_CycleModuleWarn(benchmark::State &state) {
    bench_host h;
    ox_impl_module *m = h.load("");
    if (m == nullptr) {
        state.SkipWithError("module did not load");
        return;
    }
    for (auto _ : state)
        ox_control_run_cycles(h.ctx, batch);
    set_cycle_counter(state, state.iterations() * batch);
    ox_impl_module_destroy(m);
}
BENCHMARK(BM_CycleModuleWarn)->UseRealTime();

// Both sinks timed batch by batch in one loop, so drifts of the machine hit
// both alike; "ratio" is the module's cycle over the host-only cycle.
void BM_CycleModuleOverHostOnly(benchmark::State &state) {
    bench_host bare_host;
    hostbench::fixture_sink sink;
    bench_host mod_host;
    ox_impl_module *m = mod_host.load("");
    if (m == nullptr || !fixture_sink_start(bare_host, sink)) {
        state.SkipWithError("set-up failed");
        return;
    }
    using clock = std::chrono::steady_clock;
    clock::duration bare{}, mod{};
    for (auto _ : state) {
        auto t0 = clock::now();
        ox_control_run_cycles(bare_host.ctx, batch);
        auto t1 = clock::now();
        ox_control_run_cycles(mod_host.ctx, batch);
        auto t2 = clock::now();
        bare += t1 - t0;
        mod += t2 - t1;
    }
    double cycles = static_cast<double>(state.iterations() * batch);
    state.counters["host_only_ns"] =
        std::chrono::duration<double, std::nano>(bare).count() / cycles;
    state.counters["module_ns"] = std::chrono::duration<double, std::nano>(mod).count() / cycles;
    state.counters["ratio"] =
        std::chrono::duration<double>(mod).count() / std::chrono::duration<double>(bare).count();
    ox_impl_module_destroy(m);
    ox_stream_destroy(sink.stream);
}
BENCHMARK(BM_CycleModuleOverHostOnly)->UseRealTime();

// --- one INFO line per cycle -------------------------------------------------

void BM_CycleModuleInfoToLogSink(benchmark::State &state) {
    bench_host h;
    ox_log_set_patterns("mod.ostrel-sink:3");
    ox_impl_module *m = h.load("");
    if (m == nullptr) {
        state.SkipWithError("module did not load");
        return;
    }
    ox_control_set_log_sink(drop_line, nullptr);
    for (auto _ : state)
        ox_control_run_cycles(h.ctx, batch);
    ox_control_set_log_sink(nullptr, nullptr);
    set_cycle_counter(state, state.iterations() * batch);
    ox_impl_module_destroy(m);
}
BENCHMARK(BM_CycleModuleInfoToLogSink)->UseRealTime();

void BM_CycleModuleInfoToDevNull(benchmark::State &state) {
    bench_host h;
    ox_log_set_patterns("mod.ostrel-sink:3");
    ox_impl_module *m = h.load("");
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int saved = dup(STDERR_FILENO);
    if (m == nullptr || null_fd < 0 || saved < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    dup2(null_fd, STDERR_FILENO);
    for (auto _ : state)
        ox_control_run_cycles(h.ctx, batch);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null_fd);
    set_cycle_counter(state, state.iterations() * batch);
    ox_impl_module_destroy(m);
}
BENCHMARK(BM_CycleModuleInfoToDevNull)->UseRealTime();

// --- instances ---------------------------------------------------------------

// range(0) = 1 keeps another instance alive, so the shared object stays
// mapped and only the instance is made and unmade; 0 also loads and unloads
// the object each time.
void BM_LoadInitDestroy(benchmark::State &state) {
    bench_host h;
    ox_impl_module *keep = state.range(0) ? h.load("node.name=kept") : nullptr;
    for (auto _ : state) {
        ox_impl_module *m = h.load("");
        if (m == nullptr) {
            state.SkipWithError("module did not load");
            break;
        }
        ox_impl_module_destroy(m);
    }
    if (keep != nullptr) ox_impl_module_destroy(keep);
}
BENCHMARK(BM_LoadInitDestroy)->ArgName("object_kept")->Arg(0)->Arg(1)->UseRealTime();

} // namespace
