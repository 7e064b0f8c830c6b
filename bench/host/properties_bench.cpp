// Property sets read from long argument strings, and keys set and read in
// large sets: each cost per pair or per key must stay flat as sets grow.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ombrix/properties.h"

namespace {

std::string pair_text(int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; i++)
        s += "node.key." + std::to_string(i) + "=value-" + std::to_string(i) + " ";
    return s;
}

// Arg: pairs in the text. Freeing the set is left out of the timing.
void BM_Properties_NewString(benchmark::State &state) {
    const std::string text = pair_text(state.range(0));
    for (auto _ : state) {
        ox_properties *p = ox_properties_new_string(text.c_str());
        if (p == nullptr || p->dict.n_items != uint32_t(state.range(0))) {
            state.SkipWithError("not read");
            break;
        }
        state.PauseTiming();
        ox_properties_free(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["ns_per_pair"] =
        benchmark::Counter(double(state.iterations() * state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Properties_NewString)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arg: keys in the set. Each step reads one key and gives another a new
// value, keys taken in turn over the whole set.
void BM_Properties_GetAndSet(benchmark::State &state) {
    const int64_t n = state.range(0);
    ox_properties *p = ox_properties_new_string(pair_text(n).c_str());
    std::vector<std::string> keys;
    for (int64_t i = 0; i < n; i++)
        keys.push_back("node.key." + std::to_string(i));
    const char *values[2] = {"one", "two"};
    int64_t i = 0;
    for (auto _ : state) {
        const std::string &k = keys[size_t(i % n)];
        benchmark::DoNotOptimize(ox_properties_get(p, k.c_str()));
        ox_properties_set(p, keys[size_t((i * 7 + 3) % n)].c_str(), values[i & 1]);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    ox_properties_free(p);
}
BENCHMARK(BM_Properties_GetAndSet)->Arg(10)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
