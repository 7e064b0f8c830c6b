// The host's free-running cycle with a sink that only dequeues and queues.
#include <benchmark/benchmark.h>

#include "host_bench_context.h"

namespace {

struct dq_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    static void process(void *d) {
        auto *self = static_cast<dq_sink *>(d);
        ox_buffer *b = ox_stream_dequeue_buffer(self->stream);
        if (b != nullptr) ox_stream_queue_buffer(self->stream, b);
    }
    static constexpr ox_stream_events events = {OX_VERSION_STREAM_EVENTS,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                process,
                                                nullptr,
                                                nullptr,
                                                nullptr};
    bool start(ox_core *core, uint32_t flags, kel_direction dir = KEL_DIRECTION_INPUT) {
        stream = ox_stream_new(core, "bench sink", nullptr);
        if (stream == nullptr) return false;
        ox_stream_add_listener(stream, &hook, &events, this);
        auto offer = hostbench::s16_stereo_offer();
        const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
        return ox_stream_connect(stream, dir, OX_ANY_TARGET, flags, params, 1) >= 0;
    }
};

constexpr uint64_t BATCH = 1024;

// Arg: the quantum in frames; the tone is generated into every buffer.
void BM_HostCycle_RtSink(benchmark::State &state) {
    std::string props = "graph.quantum=" + std::to_string(state.range(0));
    hostbench::context c(props.c_str());
    dq_sink sink;
    if (!sink.start(c.core(), OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS |
                                  OX_STREAM_FLAG_RT_PROCESS)) {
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
    dq_sink sink;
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
