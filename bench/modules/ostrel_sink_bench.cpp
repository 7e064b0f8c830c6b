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

#include "kel/param/audio/raw-utils.h"
#include "kel/param/param.h"
#include "kel/pod/builder.h"
#include "ombrix/control.h"
#include "ombrix/daemon.h"

namespace {

constexpr uint64_t batch = 4096;

struct bench_host {
    ox_main_loop *loop;
    ox_context *context;

    bench_host() {
        static int argc = 1;
        static char arg0[] = "ostrel-sink-bench";
        static char *argv0[] = {arg0, nullptr};
        static char **argv = argv0;
        ox_init(&argc, &argv);
        ox_log_set_patterns("");
        ox_log_set_level(KEL_LOG_LEVEL_WARN);
        loop = ox_main_loop_new();
        context = ox_context_new(loop,
                                 ox_properties_new("module.dir", OSTREL_MODULE_DIR, "graph.clock",
                                                   "free", "graph.quantum", "256", nullptr),
                                 0);
    }
    ~bench_host() {
        ox_context_destroy(context);
        ox_main_loop_destroy(loop);
        ox_log_set_patterns("");
    }
    void drain() {
        for (int i = 0; i < 100 && ox_main_loop_iterate(loop, 0) > 0; i++) {
        }
    }
    ox_impl_module *load(const char *args) {
        ox_impl_module *m = ox_context_load_module(context, "ostrel-sink", args, nullptr);
        drain();
        return m;
    }
};

// The least a sink can do per cycle: what the host costs on its own.
struct bare_sink {
    ox_stream *stream = nullptr;
    kel_hook listener{};
};

void bare_process(void *data) {
    auto *sink = static_cast<bare_sink *>(data);
    if (ox_buffer *b = ox_stream_dequeue_buffer(sink->stream))
        ox_stream_queue_buffer(sink->stream, b);
}

const ox_stream_events bare_events = {
    .version = OX_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = nullptr,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = bare_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

bool bare_sink_start(bench_host &h, bare_sink &sink) {
    auto *core = static_cast<ox_core *>(ox_context_get_object(h.context, OX_TYPE_INTERFACE_Core));
    sink.stream =
        ox_stream_new(core, "bare sink", ox_properties_new("media.class", "Audio/Sink", nullptr));
    if (sink.stream == nullptr) return false;
    ox_stream_add_listener(sink.stream, &sink.listener, &bare_events, &sink);
    kel_audio_info_raw info{};
    info.format = KEL_AUDIO_FORMAT_S16;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = KEL_AUDIO_CHANNEL_FL;
    info.position[1] = KEL_AUDIO_CHANNEL_FR;
    uint8_t buf[1024];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buf, sizeof(buf));
    const kel_pod *params[] = {kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info)};
    int res = ox_stream_connect(sink.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET,
                                OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS |
                                    OX_STREAM_FLAG_RT_PROCESS,
                                params, 1);
    h.drain();
    return res >= 0;
}

void set_cycle_counter(benchmark::State &state, uint64_t cycles) {
    state.counters["cycle"] = benchmark::Counter(
        static_cast<double>(cycles), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void drop_line(void *, const char *, size_t) {}

// --- cycles ----------------------------------------------------------------

void BM_CycleHostOnlySink(benchmark::State &state) {
    bench_host h;
    bare_sink sink;
    if (!bare_sink_start(h, sink)) {
        state.SkipWithError("bare sink did not start");
        return;
    }
    for (auto _ : state)
        ox_control_run_cycles(h.context, batch);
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
        ox_control_run_cycles(h.context, batch);
    set_cycle_counter(state, state.iterations() * batch);
    ox_impl_module_destroy(m);
}
BENCHMARK(BM_CycleModuleWarn)->UseRealTime();

// Both sinks timed batch by batch in one loop, so drifts of the machine hit
// both alike; "ratio" is the module's cycle over the host-only cycle.
void BM_CycleModuleOverHostOnly(benchmark::State &state) {
    bench_host bare_host;
    bare_sink sink;
    bench_host mod_host;
    ox_impl_module *m = mod_host.load("");
    if (m == nullptr || !bare_sink_start(bare_host, sink)) {
        state.SkipWithError("set-up failed");
        return;
    }
    using clock = std::chrono::steady_clock;
    clock::duration bare{}, mod{};
    for (auto _ : state) {
        auto t0 = clock::now();
        ox_control_run_cycles(bare_host.context, batch);
        auto t1 = clock::now();
        ox_control_run_cycles(mod_host.context, batch);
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
        ox_control_run_cycles(h.context, batch);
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
        ox_control_run_cycles(h.context, batch);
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
