// Control interface for tests: fault injection, forced events and counts of
// live host objects. Implemented by the test control library (ombrix-control),
// not by libombrix-0.3: neither modules nor daemons see it.
#pragma once

#include "ombrix/core.h"
#include "ombrix/daemon.h"
#include "ombrix/defs.h"
#include "ombrix/stream.h"

struct kel_pod;

// Host operations whose failure can be injected.
enum ox_control_op {
    OX_CONTROL_PROPERTIES_NEW,        // ox_properties_new
    OX_CONTROL_PROPERTIES_NEW_STRING, // ox_properties_new_string
    OX_CONTROL_CONTEXT_CONNECT,       // ox_context_connect
    OX_CONTROL_STREAM_NEW,            // ox_stream_new
    OX_CONTROL_STREAM_CONNECT,        // ox_stream_connect (returns -err)
    OX_CONTROL_OP_COUNT,
};

// [main] The calls of `op` after the next `skip` ones fail with errno `err`,
// `count` times (0 cancels).
OX_API void ox_control_fail(enum ox_control_op op, int err, uint32_t skip, uint32_t count);
// [main] Makes ox_stream_connect return `result` (>= 0) instead of 0, once.
OX_API void ox_control_stream_connect_result(int result);
// [main] Cancels every injected failure and override.
OX_API void ox_control_reset(void);

// [main] Delivers a core error event to the core's listeners.
OX_API void ox_control_core_error(struct ox_core *core, uint32_t id, int seq, int res,
                                  const char *message);
// [main] Drops a core connection as if the remote went away: its proxy's
// destroy event is delivered and the core is freed.
OX_API void ox_control_core_drop(struct ox_core *core);
// [main] Moves a stream to `state`, delivered as state_changed.
OX_API void ox_control_stream_set_state(struct ox_stream *stream, enum ox_stream_state state,
                                        const char *error);
// [main] The next `count` buffers the producer fills for `stream` carry this
// chunk offset and size instead of the real ones.
OX_API void ox_control_stream_override_chunk(struct ox_stream *stream, uint32_t offset,
                                             uint32_t size, uint32_t count);
// [main] The next `count` cycles of `stream` have no buffer ready.
OX_API void ox_control_stream_starve(struct ox_stream *stream, uint32_t count);

// Host objects alive now, across every context.
struct ox_control_counts {
    uint32_t properties;
    uint32_t cores;
    uint32_t streams;
    uint32_t buffers;
    uint32_t modules;
};
// [any]
OX_API void ox_control_get_counts(struct ox_control_counts *counts);

// [main] The streams of a context, in creation order; null past the end.
OX_API struct ox_stream *ox_control_context_get_stream(struct ox_context *context, uint32_t index);
// [main] The EnumFormat object the stream offered at connect (the host's
// copy), or null.
OX_API const struct kel_pod *ox_control_stream_get_offer(struct ox_stream *stream);
// [main] The properties published by the module (ox_impl_module_update_properties).
OX_API const struct ox_properties *ox_control_module_get_info(struct ox_impl_module *module);
// [main] Counts of cycles run, buffers handed to and returned by the stream.
struct ox_control_stream_stats {
    uint64_t cycles;
    uint64_t dequeued;
    uint64_t queued;
};
OX_API void ox_control_stream_get_stats(struct ox_stream *stream,
                                        struct ox_control_stream_stats *stats);
// [main] Runs the graph of a free-running context ("graph.clock" = "free")
// for `cycles` cycles and waits for them, dispatching main-loop work.
// -ETIMEDOUT when no cycle ran for a minute; -ECANCELED when a listener
// destroyed the context meanwhile (it is gone, and the cycles with it).
OX_API int ox_control_run_cycles(struct ox_context *context, uint64_t cycles);

// [main] Calls `probe` with enter 1 right before and enter 0 right after the
// host calls a stream's process callback, on the thread that calls it, so a
// test can count allocations and locks inside the callback. Null removes it.
typedef void (*ox_control_rt_probe)(void *data, int enter);
OX_API void ox_control_set_rt_probe(ox_control_rt_probe probe, void *data);

// [main] Sends every log line to `sink` instead of stderr (null restores
// stderr). The sink takes the logger thread's place: it runs on the thread
// that logs, the data thread included.
typedef void (*ox_control_log_sink)(void *data, const char *line, size_t len);
OX_API void ox_control_set_log_sink(ox_control_log_sink sink, void *data);

// [main] The registered log topic named `name`, or null.
OX_API const struct kel_log_topic *ox_control_log_topic_find(const char *name);
