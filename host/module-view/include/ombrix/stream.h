// Streams: a node of the graph that produces or consumes buffers.
#pragma once

#include "kel/buffer/buffer.h"
#include "kel/utils/dict.h"
#include "kel/utils/hook.h"
#include "ombrix/core.h"
#include "ombrix/defs.h"
#include "ombrix/properties.h"

struct kel_pod;
struct kel_command;
struct ox_stream;

enum ox_stream_state {
    OX_STREAM_STATE_ERROR = -1,
    OX_STREAM_STATE_UNCONNECTED = 0,
    OX_STREAM_STATE_CONNECTING = 1,
    OX_STREAM_STATE_PAUSED = 2,
    OX_STREAM_STATE_STREAMING = 3,
};

// A buffer handed out by a stream.
struct ox_buffer {
    struct kel_buffer *buffer;
    void *user_data;
    uint64_t size;      // frames in the buffer, for audio
    uint64_t requested; // frames the graph asked for, for audio
    uint64_t time;
};

struct ox_stream_control {
    const char *name;
    uint32_t flags;
    float def;
    float min;
    float max;
    const float *values;
    uint32_t n_values;
    uint32_t max_values;
};

#define OX_ANY_TARGET 0xffffffffu // no particular target: the host chooses

enum ox_stream_flags {
    OX_STREAM_FLAG_NONE = 0,
    OX_STREAM_FLAG_AUTOCONNECT = (1 << 0),    // link the stream without further request
    OX_STREAM_FLAG_INACTIVE = (1 << 1),       // start inactive
    OX_STREAM_FLAG_MAP_BUFFERS = (1 << 2),    // map buffer memory into the process
    OX_STREAM_FLAG_DRIVER = (1 << 3),         // the stream drives the graph
    OX_STREAM_FLAG_RT_PROCESS = (1 << 4),     // call process on the real-time data thread
    OX_STREAM_FLAG_NO_CONVERT = (1 << 5),     // no conversion of the format
    OX_STREAM_FLAG_EXCLUSIVE = (1 << 6),      // exclusive access to the target
    OX_STREAM_FLAG_DONT_RECONNECT = (1 << 7), // do not move when the target goes away
    OX_STREAM_FLAG_ALLOC_BUFFERS = (1 << 8),  // the stream allocates its own buffers
};

#define OX_VERSION_STREAM_EVENTS 2

// Events of a stream. `process` runs on the data thread when the stream was
// connected with OX_STREAM_FLAG_RT_PROCESS, otherwise on the main thread; all
// others run on the main thread. Empty slots are allowed. A listener may
// destroy the stream (or close its core) from inside any event that runs on
// the main thread, its error state included: the host touches nothing of it
// afterwards, and the stream's destroy event is delivered inside that call.
struct ox_stream_events {
    uint32_t version; // OX_VERSION_STREAM_EVENTS
    void (*destroy)(void *data);
    void (*state_changed)(void *data, enum ox_stream_state old, enum ox_stream_state state,
                          const char *error);
    void (*control_info)(void *data, uint32_t id, const struct ox_stream_control *control);
    void (*io_changed)(void *data, uint32_t id, void *area, uint32_t size);
    void (*param_changed)(void *data, uint32_t id, const struct kel_pod *param);
    void (*add_buffer)(void *data, struct ox_buffer *buffer);
    void (*remove_buffer)(void *data, struct ox_buffer *buffer);
    // [data] a buffer is ready (input) or wanted (output). Must not allocate,
    // lock, sleep, wait, poll or join: only dequeue, queue and log.
    void (*process)(void *data);
    void (*drained)(void *data);
    void (*command)(void *data, const struct kel_command *command);
    void (*trigger_done)(void *data);
};

// [main] A new stream on `core`. Takes over `props` in every case. Null with
// errno set on failure.
OX_API struct ox_stream *ox_stream_new(struct ox_core *core, const char *name,
                                       struct ox_properties *props);
// [main] Emits `destroy`, possibly inside this call, and frees the stream.
// No callback of the stream runs during or after the return.
OX_API void ox_stream_destroy(struct ox_stream *stream);
// [main]
OX_API void ox_stream_add_listener(struct ox_stream *stream, struct kel_hook *listener,
                                   const struct ox_stream_events *events, void *data);
// [main] Connects the stream with `n_params` parameters (copied; the
// EnumFormat object among them is the offered format). Returns 0 or a
// positive value, or a negative errno value.
OX_API int ox_stream_connect(struct ox_stream *stream, enum kel_direction direction,
                             uint32_t target_id, uint32_t flags, const struct kel_pod **params,
                             uint32_t n_params);
// [main]
OX_API int ox_stream_disconnect(struct ox_stream *stream);
// [main] The stream's state and, in `error`, the reason given for it (or null).
OX_API enum ox_stream_state ox_stream_get_state(struct ox_stream *stream, const char **error);
// [any] The name of a state ("streaming"), "invalid-state" for no state.
OX_API const char *ox_stream_state_as_string(enum ox_stream_state state);
// [main] The stream's property set as the host holds it, or null.
OX_API const struct ox_properties *ox_stream_get_properties(struct ox_stream *stream);
// [any] The stream's node id, fixed at creation; OX_ID_ANY for null.
OX_API uint32_t ox_stream_get_node_id(struct ox_stream *stream);
// [data or the thread that runs process] The next ready buffer, or null with
// errno EPIPE when none is ready.
OX_API struct ox_buffer *ox_stream_dequeue_buffer(struct ox_stream *stream);
// [data or the thread that runs process] Hands a buffer back. -EINVAL for a
// buffer that is not the stream's.
OX_API int ox_stream_queue_buffer(struct ox_stream *stream, struct ox_buffer *buffer);
