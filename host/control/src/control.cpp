// The test control library: injected failures, forced events, counts of live
// host objects. Every operation goes through the host's seam table, whose
// version is checked on first use; the library never sees the host's records.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "control-seam.h"
#include "ombrix/control.h"

namespace {

// A host library older than the controls lacks entries they would call: stop
// with a message that says so instead of calling past the end of its table.
const ox_host_seam *checked(const ox_host_seam *seam) {
    // A null table counts as version 0, so the message below can print a number in both failing
    // cases.
    uint32_t version = seam != nullptr ? seam->version : 0;
    // Only an older table is refused. A newer one passes, which relies on later versions keeping
    // the entries used here.
    if (seam == nullptr || version < OX_VERSION_HOST_SEAM) {
        fprintf(stderr,
                "ombrix-control: the host library's control seam is version %u, these controls "
                "need version %u or later: build the controls with the host library they run "
                "with\n",
                unsigned(version), unsigned(OX_VERSION_HOST_SEAM));
        abort();
    }
    return seam;
}

const ox_host_seam *host() {
    // The static's initialiser runs once, so the version check happens on the first call and later
    // calls just reuse the pointer.
    static const ox_host_seam *seam = checked(ox__control_seam());
    return seam;
}

// A macro rather than a function, so that __func__ expands to the name of the control that was
// called.
#define CONTROL_CHECK_MAIN() host()->check_main(__func__)

// The fault points in the order of the control operations.
constexpr ox_seam_point op_points[] = {
    OX_SEAM_PROPERTIES_NEW, OX_SEAM_PROPERTIES_NEW_STRING, OX_SEAM_CONTEXT_CONNECT,
    OX_SEAM_STREAM_NEW,     OX_SEAM_STREAM_CONNECT,
};
// This catches a missing or extra entry but not a swapped pair: a change to the order of
// ox_control_op must be repeated in op_points by hand.
static_assert(std::size(op_points) == OX_CONTROL_OP_COUNT, "one fault point per operation");

// The plan for one fault point. A count of 0 means no plan is active, whatever err and skip still
// hold.
struct failure_plan {
    std::atomic<int> err{0};
    std::atomic<uint32_t> skip{0};
    std::atomic<uint32_t> count{0};
};

// Indexed by the host's fault point, not by ox_control_op; ox_control_fail translates through
// op_points.
failure_plan plans[OX_SEAM_POINT_COUNT];
// -1 means that no override is waiting.
std::atomic<int> connect_result{-1};

// [any] The hook the host's fault points ask.
int take(void *, ox_seam_point point) {
    if (point == OX_SEAM_CONNECT_RESULT) {
        // The exchange reads and clears the override in one step, so a stored 7 is returned to one
        // call and the next gets 0.
        int r = connect_result.exchange(-1);
        return r > 0 ? r : 0;
    }
    if (point >= OX_SEAM_POINT_COUNT) return 0;
    failure_plan &p = plans[point];
    // The acquire load pairs with the release store that ends ox_control_fail: a call that sees
    // the new count also sees its err and skip.
    if (p.count.load(std::memory_order_acquire) == 0) return 0;
    uint32_t skip = p.skip.load(std::memory_order_relaxed);
    // Skipped calls leave count alone. With skip 2 and count 1, two calls pass, the third fails
    // and the fourth passes again.
    if (skip > 0) {
        p.skip.store(skip - 1, std::memory_order_relaxed);
        return 0;
    }
    p.count.fetch_sub(1, std::memory_order_acq_rel);
    return p.err.load(std::memory_order_relaxed);
}

// The hook goes in with the first plan; without one, it answers 0 anyway.
void install_hook() {
    static bool done = false;
    if (done) return;
    done = true;
    host()->set_hook(take, nullptr);
}

} // namespace

// ---- plans --------------------------------------------------------------------

OX_API void ox_control_fail(ox_control_op op, int err, uint32_t skip, uint32_t count) {
    // An operation outside the enum is ignored, since it would index past op_points.
    if (op < 0 || op >= OX_CONTROL_OP_COUNT) return;
    install_hook();
    failure_plan &p = plans[op_points[op]];
    p.count.store(0, std::memory_order_release);
    // Either sign is accepted and stored as positive: 5 and -5 both become 5, and 0 becomes EIO
    // because take's 0 means no failure.
    p.err.store(err > 0 ? err : (err < 0 ? -err : EIO), std::memory_order_relaxed);
    p.skip.store(skip, std::memory_order_relaxed);
    // Must stay the last store, as it makes the plan active. A count of 0 leaves the plan
    // cancelled.
    p.count.store(count, std::memory_order_release);
}

OX_API void ox_control_stream_connect_result(int result) {
    install_hook();
    // A negative result clears a waiting override.
    connect_result.store(result >= 0 ? result : -1);
}

// The hook stays installed and answers 0 until another plan or override is set.
OX_API void ox_control_reset(void) {
    for (auto &p : plans) {
        p.count.store(0);
        p.skip.store(0);
        p.err.store(0);
    }
    connect_result.store(-1);
}

// ---- forced events --------------------------------------------------------------

OX_API void ox_control_core_error(ox_core *core, uint32_t id, int seq, int res,
                                  const char *message) {
    // The thread check comes before the null test, so it also covers calls that would otherwise do
    // nothing.
    CONTROL_CHECK_MAIN();
    if (core != nullptr) host()->core_error(core, id, seq, res, message);
}

OX_API void ox_control_core_drop(ox_core *core) {
    CONTROL_CHECK_MAIN();
    if (core != nullptr) host()->core_free(core);
}

OX_API void ox_control_stream_set_state(ox_stream *stream, ox_stream_state state,
                                        const char *error) {
    CONTROL_CHECK_MAIN();
    if (stream != nullptr) host()->stream_set_state(stream, state, error);
}

OX_API void ox_control_stream_override_chunk(ox_stream *stream, uint32_t offset, uint32_t size,
                                             uint32_t count) {
    CONTROL_CHECK_MAIN();
    if (stream != nullptr) host()->stream_override_chunk(stream, offset, size, count);
}

OX_API void ox_control_stream_starve(ox_stream *stream, uint32_t count) {
    CONTROL_CHECK_MAIN();
    if (stream != nullptr) host()->stream_starve(stream, count);
}

OX_API int ox_control_run_cycles(ox_context *context, uint64_t cycles) {
    CONTROL_CHECK_MAIN();
    // Unlike the void controls, which ignore a null object, this one reports it to the caller.
    if (context == nullptr) return -EINVAL;
    return host()->run_cycles(context, cycles);
}

OX_API void ox_control_set_rt_probe(ox_control_rt_probe probe, void *data) {
    CONTROL_CHECK_MAIN();
    host()->set_rt_probe(probe, data);
}

OX_API void ox_control_set_log_sink(ox_control_log_sink sink, void *data) {
    host()->set_log_sink(sink, data);
}

// ---- reading the host's objects -----------------------------------------------------

OX_API void ox_control_get_counts(ox_control_counts *c) {
    if (c == nullptr) return;
    // The host fills its own struct, which is then copied by position, so the initialiser must
    // follow the field order of ox_control_counts.
    ox_seam_counts n{};
    host()->get_counts(&n);
    *c = {n.properties, n.cores, n.streams, n.buffers, n.modules};
}

OX_API ox_stream *ox_control_context_get_stream(ox_context *context, uint32_t index) {
    CONTROL_CHECK_MAIN();
    return context != nullptr ? host()->context_get_stream(context, index) : nullptr;
}

OX_API const kel_pod *ox_control_stream_get_offer(ox_stream *stream) {
    CONTROL_CHECK_MAIN();
    // Null in gives null out, so the result of ox_control_context_get_stream can be passed
    // straight in, even past the last stream.
    return stream != nullptr ? host()->stream_get_offer(stream) : nullptr;
}

OX_API void ox_control_stream_get_stats(ox_stream *stream, ox_control_stream_stats *stats) {
    CONTROL_CHECK_MAIN();
    if (stats == nullptr) return;
    *stats = {};
    // The caller's struct is already zeroed here, so a null stream yields zero counts rather than
    // stale ones.
    if (stream == nullptr) return;
    ox_seam_stream_stats st{};
    host()->stream_get_stats(stream, &st);
    *stats = {st.cycles, st.dequeued, st.queued};
}

OX_API const ox_properties *ox_control_module_get_info(ox_impl_module *module) {
    CONTROL_CHECK_MAIN();
    return module != nullptr ? host()->module_get_info(module) : nullptr;
}

OX_API const kel_log_topic *ox_control_log_topic_find(const char *name) {
    return host()->log_topic_find(name);
}
