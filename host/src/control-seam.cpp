// The host's side of the test control seam: the live counts, the hook of the
// fault points, the probe around process calls, and the table through which
// the control library performs every one of its operations.
#include <atomic>
#include <new>

#include "control-seam.h"
#include "node.h"

namespace ox {

namespace {

// The hook is read on any thread; the pair is published data first.
std::atomic<ox_seam_hook> hook_func{nullptr};
std::atomic<void *> hook_data{nullptr};

void seam_set_hook(ox_seam_hook hook, void *data) {
    hook_data.store(data, std::memory_order_release);
    hook_func.store(hook, std::memory_order_release);
}

void seam_check_main(const char *func) {
    check_main(func);
}

void seam_get_counts(ox_seam_counts *c) {
    c->properties = counts().properties.load();
    c->cores = counts().cores.load();
    c->streams = counts().streams.load();
    c->buffers = counts().buffers.load();
    c->modules = counts().modules.load();
}

void seam_core_error(ox_core *core, uint32_t id, int seq, int res, const char *message) {
    hold<ox_core> keep(core); // a listener may close it
    emit<ox_core_events>(&core->core_listeners, 0, [&](const ox_core_events *ev, void *data) {
        if (ev->error) ev->error(data, id, seq, res, message);
    });
}

// A stream's control fields, made on first use. Only the main thread makes
// them; the data thread sees them once published.
stream_controls *controls_of(ox_stream *s) {
    stream_controls *c = s->controls.load(std::memory_order_relaxed);
    if (c == nullptr) {
        c = new (std::nothrow) stream_controls();
        if (c != nullptr) s->controls.store(c, std::memory_order_release);
    }
    return c;
}

void seam_stream_override_chunk(ox_stream *s, uint32_t offset, uint32_t size, uint32_t count) {
    stream_controls *c = controls_of(s);
    if (c == nullptr) return;
    c->override_offset.store(offset, std::memory_order_relaxed);
    c->override_size.store(size, std::memory_order_relaxed);
    c->override_count.store(count, std::memory_order_release);
}

void seam_stream_starve(ox_stream *s, uint32_t count) {
    if (stream_controls *c = controls_of(s)) c->starve.store(count, std::memory_order_relaxed);
}

// How long the graph may make no progress before a run of cycles gives up:
// a limit on a stall, not on the run, so that a long run on a slow (loaded,
// sanitized) machine is not cut short.
constexpr uint64_t run_cycles_stall_ns = 60ull * 1000000000ull;

int seam_run_cycles(ox_context *context, uint64_t cycles) {
    graph *g = &context->graph;
    if (!g->free_running || !g->running) return -EINVAL;
    // A listener may destroy the context from what the loop dispatches: its
    // memory stays until this returns, and nothing else of it is touched.
    hold<ox_context> keep(context);
    ox_main_loop *loop = context->loop;
    uint64_t target = g->cycles_requested.fetch_add(cycles) + cycles;
    sem_post(&g->wake);
    uint64_t done = g->cycles_done.load(std::memory_order_acquire);
    uint64_t deadline = monotonic_ns() + run_cycles_stall_ns;
    while (done < target) {
        int r = ox_main_loop_iterate(loop, 100);
        if (!keep.alive()) return -ECANCELED;
        if (r < 0) return r;
        const uint64_t now_done = g->cycles_done.load(std::memory_order_acquire);
        if (now_done != done) {
            done = now_done;
            deadline = monotonic_ns() + run_cycles_stall_ns;
        } else if (monotonic_ns() > deadline) {
            return -ETIMEDOUT;
        }
    }
    // what the last cycles left for the main thread
    graph_on_notify(g);
    return 0;
}

ox_stream *seam_context_get_stream(ox_context *context, uint32_t index) {
    return index < context->streams.size() ? context->streams[index] : nullptr;
}

const kel_pod *seam_stream_get_offer(ox_stream *s) {
    return s->offer.empty() ? nullptr : reinterpret_cast<const kel_pod *>(s->offer.data());
}

void seam_stream_get_stats(ox_stream *s, ox_seam_stream_stats *st) {
    st->cycles = s->cycles.load(std::memory_order_acquire);
    st->dequeued = s->dequeued.load(std::memory_order_acquire);
    st->queued = s->queued_count.load(std::memory_order_acquire);
}

const ox_properties *seam_module_get_info(ox_impl_module *module) {
    return module->info;
}

void seam_set_rt_probe(ox_seam_rt_probe probe, void *data) {
    test_probe.data.store(data, std::memory_order_release);
    test_probe.func.store(probe, std::memory_order_release);
}

constexpr ox_host_seam seam = {
    .version = OX_VERSION_HOST_SEAM,
    .set_hook = seam_set_hook,
    .check_main = seam_check_main,
    .get_counts = seam_get_counts,
    .stream_set_state = stream_force_state,
    .core_error = seam_core_error,
    .core_free = core_free,
    .set_rt_probe = seam_set_rt_probe,
    .set_log_sink = log_set_sink,
    .log_topic_find = log_topic_find,
    .stream_override_chunk = seam_stream_override_chunk,
    .stream_starve = seam_stream_starve,
    .run_cycles = seam_run_cycles,
    .context_get_stream = seam_context_get_stream,
    .stream_get_offer = seam_stream_get_offer,
    .stream_get_stats = seam_stream_get_stats,
    .module_get_info = seam_module_get_info,
};

} // namespace

rt_probe test_probe;

live_counts &counts() {
    static live_counts c;
    return c;
}

int ask_control(ox_seam_point point) {
    ox_seam_hook hook = hook_func.load(std::memory_order_acquire);
    return hook != nullptr ? hook(hook_data.load(std::memory_order_acquire), point) : 0;
}

} // namespace ox

OX_API const ox_host_seam *ox__control_seam(void) {
    return &ox::seam;
}
