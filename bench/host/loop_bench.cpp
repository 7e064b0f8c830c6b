// The main loop's deferred calls, with the loop built in: owners that queue a
// call and cancel it before the loop runs (as a module does that schedules
// its destruction and is destroyed at once), and calls that run.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "internal.h"

namespace {

// Arg: owners that queue and cancel before the loop runs. Each owner's cost
// must stay flat however many cancelled calls came before it.
void BM_Loop_DeferThenCancel(benchmark::State &state) {
    ox_main_loop *loop = ox_main_loop_new();
    const int64_t n = state.range(0);
    std::vector<char> owners(static_cast<size_t>(n)); // distinct addresses
    int ran = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < n; i++) {
            const void *owner = &owners[size_t(i)];
            // a capture of some size, as a deferred destroy holds
            ox::loop_defer(loop, owner, [&ran, owner, pad = std::make_shared<int>(0)] {
                ran += owner != nullptr;
            });
            ox::loop_cancel(loop, owner);
        }
        state.PauseTiming();
        ox_main_loop_iterate(loop, 0); // nothing is due
        state.ResumeTiming();
    }
    if (ran != 0) state.SkipWithError("a cancelled call ran");
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_owner"] = benchmark::Counter(
        double(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ox_main_loop_destroy(loop);
}
BENCHMARK(BM_Loop_DeferThenCancel)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();

// Arg: calls queued, by as many owners, then run in one pass.
void BM_Loop_DeferAndRun(benchmark::State &state) {
    ox_main_loop *loop = ox_main_loop_new();
    const int64_t n = state.range(0);
    std::vector<char> owners(static_cast<size_t>(n));
    int64_t ran = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < n; i++)
            ox::loop_defer(loop, &owners[size_t(i)], [&ran] { ran++; });
        ox_main_loop_iterate(loop, 0);
    }
    if (ran != state.iterations() * n) state.SkipWithError("calls lost");
    state.SetItemsProcessed(state.iterations() * n);
    ox_main_loop_destroy(loop);
}
BENCHMARK(BM_Loop_DeferAndRun)->Arg(1000)->Arg(100000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
