// The test control interface: injected failures, forced events and counts
// of live host objects.
#include <atomic>
#include <cerrno>

#include "../../src/objects.h"
#include "ombrix/control.h"

namespace ox {

namespace {

struct failure_plan {
    std::atomic<int> err{0};
    std::atomic<uint32_t> skip{0};
    std::atomic<uint32_t> count{0};
};

failure_plan plans[OX_CONTROL_OP_COUNT];
std::atomic<int> connect_result{-1};

} // namespace

live_counts &counts() {
    static live_counts c;
    return c;
}

int take_failure(ox_control_op op) {
    if (op < 0 || op >= OX_CONTROL_OP_COUNT) return 0;
    failure_plan &p = plans[op];
    if (p.count.load(std::memory_order_acquire) == 0) return 0;
    uint32_t skip = p.skip.load(std::memory_order_relaxed);
    if (skip > 0) {
        p.skip.store(skip - 1, std::memory_order_relaxed);
        return 0;
    }
    p.count.fetch_sub(1, std::memory_order_acq_rel);
    return p.err.load(std::memory_order_relaxed);
}

int take_connect_result() {
    return connect_result.exchange(-1);
}

} // namespace ox

using namespace ox;

OX_API void ox_control_fail(ox_control_op op, int err, uint32_t skip, uint32_t count) {
    if (op < 0 || op >= OX_CONTROL_OP_COUNT) return;
    failure_plan &p = plans[op];
    p.count.store(0, std::memory_order_release);
    p.err.store(err > 0 ? err : (err < 0 ? -err : EIO), std::memory_order_relaxed);
    p.skip.store(skip, std::memory_order_relaxed);
    p.count.store(count, std::memory_order_release);
}

OX_API void ox_control_stream_connect_result(int result) {
    connect_result.store(result >= 0 ? result : -1);
}

OX_API void ox_control_reset(void) {
    for (auto &p : plans) {
        p.count.store(0);
        p.skip.store(0);
        p.err.store(0);
    }
    connect_result.store(-1);
}

OX_API void ox_control_core_error(ox_core *core, uint32_t id, int seq, int res,
                                  const char *message) {
    OX_CHECK_MAIN();
    if (core == nullptr) return;
    emit<ox_core_events>(&core->core_listeners, 0, [&](const ox_core_events *ev, void *data) {
        if (ev->error) ev->error(data, id, seq, res, message);
    });
}

OX_API void ox_control_core_drop(ox_core *core) {
    OX_CHECK_MAIN();
    if (core != nullptr) core_free(core);
}

OX_API void ox_control_get_counts(ox_control_counts *c) {
    if (c == nullptr) return;
    c->properties = counts().properties.load();
    c->cores = counts().cores.load();
    c->streams = counts().streams.load();
    c->buffers = counts().buffers.load();
    c->modules = counts().modules.load();
}

OX_API const ox_properties *ox_control_module_get_info(ox_impl_module *module) {
    OX_CHECK_MAIN();
    return module ? module->info : nullptr;
}
