// The test control library: injected failures, forced events, counts of live
// host objects. Built against the host's internal headers, it reads the
// host's records and writes only their control fields (chunk overrides,
// starvation, the free-running clock's cycle requests); whatever runs host
// code goes through the host's seam table.
#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <semaphore.h>

#include "control-seam.h"
#include "objects.h"
#include "ombrix/control.h"

namespace {

// The static local fetches the seam table once, on first use, and later calls reuse the same
// pointer.
const ox_host_seam *host() {
    static const ox_host_seam *seam = ox__control_seam();
    return seam;
}

// A macro and not a function, so that __func__ names the control entry point that was called.
#define CONTROL_CHECK_MAIN() host()->check_main(__func__)

// The fault points in the order of the control operations.
constexpr ox_seam_point op_points[] = {
    OX_SEAM_PROPERTIES_NEW, OX_SEAM_PROPERTIES_NEW_STRING, OX_SEAM_CONTEXT_CONNECT,
    OX_SEAM_STREAM_NEW,     OX_SEAM_STREAM_CONNECT,
};
// This checks only the length. The order must be kept by hand, since ox_control_fail uses the
// operation as an index here.
static_assert(std::size(op_points) == OX_CONTROL_OP_COUNT, "one fault point per operation");

// count is the gate: it is stored last with release and read first with acquire, so a nonzero
// count comes with the err and skip stored before it.
struct failure_plan {
    std::atomic<int> err{0};
    std::atomic<uint32_t> skip{0};
    std::atomic<uint32_t> count{0};
};

// Indexed by seam point, not by control operation; op_points translates between the two.
failure_plan plans[OX_SEAM_POINT_COUNT];
// -1 means no override is pending.
std::atomic<int> connect_result{-1};

// [any] The hook the host's fault points ask.
int take(void *, ox_seam_point point) {
    if (point == OX_SEAM_CONNECT_RESULT) {
        // The exchange consumes the override, so a stored 5 is returned to the first ask and the
        // next one gets 0.
        int r = connect_result.exchange(-1);
        return r > 0 ? r : 0;
    }
    if (point >= OX_SEAM_POINT_COUNT) return 0;
    failure_plan &p = plans[point];
    if (p.count.load(std::memory_order_acquire) == 0) return 0;
    // With skip 2, count 1 and err 5, the first two calls lower skip to 0 and pass, the third
    // lowers count to 0 and returns 5, and the fourth stops at the count test.
    uint32_t skip = p.skip.load(std::memory_order_relaxed);
    if (skip > 0) {
        p.skip.store(skip - 1, std::memory_order_relaxed);
        return 0;
    }
    p.count.fetch_sub(1, std::memory_order_acq_rel);
    return p.err.load(std::memory_order_relaxed);
}

// The hook goes in with the first plan; without one, it answers 0 anyway.
void install_hook() {
    // A plain flag, which relies on callers keeping to the main thread. ox_control_reset leaves
    // the hook installed.
    static bool done = false;
    if (done) return;
    done = true;
    host()->set_hook(take, nullptr);
}

// Monotonic time, so setting the system clock does not move a deadline.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

} // namespace

// ---- plans --------------------------------------------------------------------

OX_API void ox_control_fail(ox_control_op op, int err, uint32_t skip, uint32_t count) {
    if (op < 0 || op >= OX_CONTROL_OP_COUNT) return;
    install_hook();
    failure_plan &p = plans[op_points[op]];
    // Closes the plan before its fields change; the last store opens it again, or leaves it
    // cancelled when count is 0.
    p.count.store(0, std::memory_order_release);
    // 5 and -5 both store 5, and 0 becomes EIO, because take returning 0 means no failure.
    p.err.store(err > 0 ? err : (err < 0 ? -err : EIO), std::memory_order_relaxed);
    p.skip.store(skip, std::memory_order_relaxed);
    p.count.store(count, std::memory_order_release);
}

OX_API void ox_control_stream_connect_result(int result) {
    install_hook();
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

// ---- forced events --------------------------------------------------------------

OX_API void ox_control_core_error(ox_core *core, uint32_t id, int seq, int res,
                                  const char *message) {
    CONTROL_CHECK_MAIN();
    if (core != nullptr) host()->core_error(core, id, seq, res, message);
}

OX_API void ox_control_core_drop(ox_core *core) {
    CONTROL_CHECK_MAIN();
    // The core is freed here, so the caller's pointer is dead afterwards.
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
    if (stream == nullptr) return;
    stream->override_offset.store(offset, std::memory_order_relaxed);
    stream->override_size.store(size, std::memory_order_relaxed);
    // Stored last with release, so a reader that acquires this count also sees the offset and size
    // that belong to it.
    stream->override_count.store(count, std::memory_order_release);
}

OX_API void ox_control_stream_starve(ox_stream *stream, uint32_t count) {
    CONTROL_CHECK_MAIN();
    if (stream != nullptr) stream->starve.store(count, std::memory_order_relaxed);
}

OX_API int ox_control_run_cycles(ox_context *context, uint64_t cycles) {
    CONTROL_CHECK_MAIN();
    if (context == nullptr) return -EINVAL;
    ox::graph *g = &context->graph;
    if (!g->free_running || !g->running) return -EINVAL;
    // The target is a running total: with 10 cycles already requested, asking for 5 waits for 15,
    // including any that an earlier call timed out on.
    uint64_t target = g->cycles_requested.fetch_add(cycles) + cycles;
    // Posted after the request is added, so the woken thread finds it.
    sem_post(&g->wake);
    uint64_t deadline = now_ns() + 60ull * 1000000000ull;
    while (g->cycles_done.load(std::memory_order_acquire) < target) {
        // The request is not withdrawn on a timeout; those cycles still count in later targets.
        if (now_ns() > deadline) return -ETIMEDOUT;
        // Iterating the loop instead of sleeping lets main-thread work run during the wait. An
        // error ends the wait early, without the final graph_notify.
        int r = ox_main_loop_iterate(context->loop, 100);
        if (r < 0) return r;
    }
    // what the last cycles left for the main thread
    host()->graph_notify(context);
    return 0;
}

OX_API void ox_control_set_rt_probe(ox_control_rt_probe probe, void *data) {
    CONTROL_CHECK_MAIN();
    host()->set_rt_probe(probe, data);
}

OX_API void ox_control_set_log_sink(ox_control_log_sink sink, void *data) {
    host()->set_log_sink(sink, data);
}

// ---- reading records ------------------------------------------------------------

OX_API void ox_control_get_counts(ox_control_counts *c) {
    if (c == nullptr) return;
    // The public struct is filled by position, so the initializer must follow the field order of
    // ox_control_counts.
    ox_seam_counts n{};
    host()->get_counts(&n);
    *c = {n.properties, n.cores, n.streams, n.buffers, n.modules};
}

OX_API ox_stream *ox_control_context_get_stream(ox_context *context, uint32_t index) {
    CONTROL_CHECK_MAIN();
    if (context == nullptr || index >= context->streams.size()) return nullptr;
    return context->streams[index];
}

OX_API const kel_pod *ox_control_stream_get_offer(ox_stream *stream) {
    CONTROL_CHECK_MAIN();
    if (stream == nullptr || stream->offer.empty()) return nullptr;
    // Points into the stream's own storage, so it is valid only while the stream lives and its
    // offer is unchanged.
    return reinterpret_cast<const kel_pod *>(stream->offer.data());
}

OX_API void ox_control_stream_get_stats(ox_stream *stream, ox_control_stream_stats *stats) {
    CONTROL_CHECK_MAIN();
    if (stats == nullptr) return;
    *stats = {};
    // The stats are cleared before this test, so a null stream reads as all zeros.
    if (stream == nullptr) return;
    // Three separate loads, not one snapshot: while cycles run, the counts may be from slightly
    // different moments.
    stats->cycles = stream->cycles.load(std::memory_order_acquire);
    stats->dequeued = stream->dequeued.load(std::memory_order_acquire);
    stats->queued = stream->queued_count.load(std::memory_order_acquire);
}

OX_API const ox_properties *ox_control_module_get_info(ox_impl_module *module) {
    CONTROL_CHECK_MAIN();
    return module ? module->info : nullptr;
}

OX_API const kel_log_topic *ox_control_log_topic_find(const char *name) {
    return host()->log_topic_find(name);
}
