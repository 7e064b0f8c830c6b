// The one door between the host and its test control library (host/control/):
// a versioned table of every operation the controls perform, handed out by
// ox__control_seam(). The control library is built with this header alone
// (its directory holds nothing else), never with the host's records, so a
// rebuilt host changes nothing the controls rely on but this table. The host's
// own code meets the controls only at its fault points, where creators ask the
// hook the control library installed (ox::ask_control). Internal: neither
// modules nor daemons see it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ombrix/core.h"
#include "ombrix/defs.h"
#include "ombrix/stream.h"

struct kel_log_topic;
struct kel_pod;
struct ox_context;
struct ox_impl_module;

// Where a control plan may change what the host does.
enum ox_seam_point : uint32_t {
    OX_SEAM_PROPERTIES_NEW,        // ox_properties_new fails
    OX_SEAM_PROPERTIES_NEW_STRING, // ox_properties_new_string fails
    OX_SEAM_CONTEXT_CONNECT,       // ox_context_connect fails
    OX_SEAM_STREAM_NEW,            // ox_stream_new fails
    OX_SEAM_STREAM_CONNECT,        // ox_stream_connect fails (returns -errno)
    OX_SEAM_CONNECT_RESULT,        // ox_stream_connect returns a result other than 0
    OX_SEAM_POINT_COUNT,
};

// [any] What the plans say at `point`: for a failure point the errno the call
// fails with, for OX_SEAM_CONNECT_RESULT the positive result it returns; 0 to
// go on as usual.
typedef int (*ox_seam_hook)(void *data, enum ox_seam_point point);
// Called with enter 1 right before and 0 right after a stream's process
// callback, on the thread that calls it.
typedef void (*ox_seam_rt_probe)(void *data, int enter);
// Takes every log line instead of stderr, on the thread that logs.
typedef void (*ox_seam_log_sink)(void *data, const char *line, size_t len);

// Host objects alive now, across every context.
struct ox_seam_counts {
    uint32_t properties;
    uint32_t cores;
    uint32_t streams;
    uint32_t buffers;
    uint32_t modules;
};

// Cycles a stream ran, buffers handed to and returned by it.
struct ox_seam_stream_stats {
    uint64_t cycles;
    uint64_t dequeued;
    uint64_t queued;
};

// Entries are only ever appended, and an entry whose meaning changes is a new
// entry: a host whose table has at least the version a control library was
// built for serves it.
#define OX_VERSION_HOST_SEAM 1

struct ox_host_seam {
    uint32_t version; // OX_VERSION_HOST_SEAM
    // [main] Installs the hook of the fault points; null removes it.
    void (*set_hook)(ox_seam_hook hook, void *data);
    // [any] Aborts with a message naming `func` when called on the data thread.
    void (*check_main)(const char *func);
    // [any]
    void (*get_counts)(struct ox_seam_counts *counts);
    // [main] Moves a stream to `state`, delivered as state_changed; a linked
    // stream is served by the data thread only while streaming.
    void (*stream_set_state)(struct ox_stream *stream, enum ox_stream_state state,
                             const char *error);
    // [main] Delivers an error event to the core's listeners.
    void (*core_error)(struct ox_core *core, uint32_t id, int seq, int res, const char *message);
    // [main] Frees a core as the host does when its remote goes away.
    void (*core_free)(struct ox_core *core);
    // [main] Null removes the probe or the sink.
    void (*set_rt_probe)(ox_seam_rt_probe probe, void *data);
    void (*set_log_sink)(ox_seam_log_sink sink, void *data);
    // [main] The registered log topic named `name`, or null.
    const struct kel_log_topic *(*log_topic_find)(const char *name);
    // [main] The next `count` buffers filled for the stream carry this chunk
    // offset and size.
    void (*stream_override_chunk)(struct ox_stream *stream, uint32_t offset, uint32_t size,
                                  uint32_t count);
    // [main] The next `count` cycles of the stream have no buffer ready.
    void (*stream_starve)(struct ox_stream *stream, uint32_t count);
    // [main] Runs `cycles` cycles of a free-running context's graph, waits
    // for them while dispatching its main loop, then does what they left for
    // the main thread. -EINVAL when the graph is not free-running or not
    // running, -ETIMEDOUT after a minute without a cycle, -ECANCELED when a
    // listener destroyed the context meanwhile.
    int (*run_cycles)(struct ox_context *context, uint64_t cycles);
    // [main] The context's streams in creation order; null past the end.
    struct ox_stream *(*context_get_stream)(struct ox_context *context, uint32_t index);
    // [main] The host's copy of the EnumFormat object offered at connect, or null.
    const struct kel_pod *(*stream_get_offer)(struct ox_stream *stream);
    // [main]
    void (*stream_get_stats)(struct ox_stream *stream, struct ox_seam_stream_stats *stats);
    // [main] The properties the module published, or null.
    const struct ox_properties *(*module_get_info)(struct ox_impl_module *module);
};

// [any] The host's seam table; never null.
OX_API const struct ox_host_seam *ox__control_seam(void);
