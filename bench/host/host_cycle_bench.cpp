// The host's free-running cycle with a sink that only dequeues and queues.
#include <benchmark/benchmark.h>

#include "host_bench_context.h"

namespace {

using hostbench::fixture_sink;
using hostbench::rt_sink_flags;

constexpr uint64_t BATCH = 1024;

// Arg: the quantum in frames; the tone is generated into every buffer.
void BM_HostCycle_RtSink(benchmark::State &state) {
    std::string props = "graph.quantum=" + std::to_string(state.range(0));
    hostbench::context c(props.c_str());
    fixture_sink sink;
    if (!sink.start(c.core(), rt_sink_flags)) {
        state.SkipWithError("can't start the sink");
        return;
    }
    c.settle();
    c.run(64); // warm up
    for (auto _ : state)
        c.run(BATCH);
    state.SetItemsProcessed(int64_t(state.iterations() * BATCH));
    state.counters["ns_per_cycle"] =
        benchmark::Counter(double(state.iterations() * BATCH),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ox_control_stream_stats st{};
    ox_control_stream_get_stats(sink.stream, &st);
    if (st.dequeued != st.queued) state.SkipWithError("buffers lost");
    ox_stream_destroy(sink.stream);
}
BENCHMARK(BM_HostCycle_RtSink)
    ->Arg(32)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The host's share alone: an output stream needs no playback source, so the
// cycle is the hand-off of one buffer each way and the process call.
void BM_HostCycle_RtOutputNoSource(benchmark::State &state) {
    hostbench::context c;
    fixture_sink sink;
    if (!sink.start(c.core(), OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS,
                    KEL_DIRECTION_OUTPUT)) {
        state.SkipWithError("can't start the stream");
        return;
    }
    c.settle();
    c.run(64);
    for (auto _ : state)
        c.run(BATCH);
    state.counters["ns_per_cycle"] =
        benchmark::Counter(double(state.iterations() * BATCH),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ox_stream_destroy(sink.stream);
}
BENCHMARK(BM_HostCycle_RtOutputNoSource)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The graph alone: no stream linked.
void BM_HostCycle_Empty(benchmark::State &state) {
    hostbench::context c;
    for (auto _ : state)
        c.run(BATCH);
    state.counters["ns_per_cycle"] =
        benchmark::Counter(double(state.iterations() * BATCH),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HostCycle_Empty)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
