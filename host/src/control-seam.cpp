// The host's side of the test control seam: the live counts, the hook of the
// fault points, the probe around process calls, and the table through which
// the control library reaches them and the few operations it needs.
#include <atomic>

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

void seam_graph_notify(ox_context *context) {
    graph_on_notify(&context->graph);
}

void seam_set_rt_probe(ox_seam_rt_probe probe, void *data) {
    test_probe.data.store(data, std::memory_order_release);
    test_probe.func.store(probe, std::memory_order_release);
}

constexpr ox_host_seam seam = {
    OX_VERSION_HOST_SEAM, seam_set_hook,   seam_check_main, seam_get_counts,
    stream_force_state,   seam_core_error, core_free,       seam_graph_notify,
    seam_set_rt_probe,    log_set_sink,    log_topic_find,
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
