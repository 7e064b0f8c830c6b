// Loading and destroying a module that schedules its destruction at load,
// without running the main loop in between: the host defers that call and
// cancels it at destruction, and each load must cost the same however many
// came before.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <string>

#include "host_bench_context.h"

namespace {

void discard(void *, const char *, size_t) {}

// Arg: load and destroy cycles before the loop runs.
void BM_Module_LoadDestroyUnrun(benchmark::State &state) {
    ox_control_set_log_sink(discard, nullptr); // the fixture reports every step
    // the fixture stays mapped, so that the cycles load no code
    std::string path = std::string(FIXTURE_DIR) + "/libombrix-module-fixture-sink.so";
    void *keep = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string props = std::string("module.dir=") + FIXTURE_DIR;
    hostbench::context c(props.c_str());
    const int64_t n = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < n; i++) {
            ox_impl_module *m = c.load("fixture-sink", "no-stream=true schedule=true");
            if (m == nullptr) {
                state.SkipWithError("can't load the fixture");
                break;
            }
            ox_impl_module_destroy(m);
        }
        state.PauseTiming();
        c.settle();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_load"] = benchmark::Counter(
        double(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (keep != nullptr) dlclose(keep);
    ox_control_set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_Module_LoadDestroyUnrun)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
