// [main] The public stream API and a stream's state: creation, listeners,
// connection (the offer is copied here and read on a later pass of the main
// loop), disconnection and destruction; and the two calls through which
// whoever runs process takes and hands back buffers.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "node.h"
#include "pod-reader.h"

namespace ox {

void release_record(ox_stream *s) {
    ox_properties_free(s->props);
    delete s->controls.load(std::memory_order_relaxed);
    bury_record(s, record_kind::stream);
    counts().streams.fetch_sub(1, std::memory_order_relaxed);
}

bool set_state(ox_stream *s, ox_stream_state state, const char *error) {
    if (s->state == state &&
        ((error == nullptr && s->error.empty()) || (error != nullptr && s->error == error)))
        return true;
    ox_stream_state old = s->state;
    s->state = state;
    s->error = error ? error : "";
    std::string err = s->error; // the stream may go inside the emission
    // the daemon hears of a failure before the stream's owner, who may
    // destroy the stream in its state event; so may the daemon
    hold<ox_stream> keep(s);
    if (state == OX_STREAM_STATE_ERROR) {
        emit_node_failed(s, err.empty() ? "the stream failed" : err.c_str());
        if (!keep.alive()) return false;
    }
    return emit_stream(s, [&](const ox_stream_events *ev, void *data) {
        if (ev->state_changed)
            ev->state_changed(data, old, state, err.empty() ? nullptr : err.c_str());
    });
}

bool fail_stream(ox_stream *s, const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    ox_node_log(KEL_LOG_LEVEL_ERROR, s, "%s", text);
    return set_state(s, OX_STREAM_STATE_ERROR, text);
}

void stream_force_state(ox_stream *s, ox_stream_state state, const char *error) {
    // The flag is published before the listeners hear of the state, since one of them may destroy
    // the stream. It is true for STREAMING alone.
    if (s->linked) s->active.store(state == OX_STREAM_STATE_STREAMING, std::memory_order_release);
    set_state(s, state, error);
}

void stream_core_gone(ox_stream *s) {
    hold<ox_stream> keep(s);
    unlink_stream(s);
    if (!keep.alive()) return;
    s->core = nullptr;
    loop_cancel(s->context->loop, s);
    if (s->state != OX_STREAM_STATE_UNCONNECTED && s->state != OX_STREAM_STATE_ERROR)
        set_state(s, OX_STREAM_STATE_UNCONNECTED, "the connection was closed");
}

} // namespace ox

using namespace ox;

OX_API ox_stream *ox_stream_new(ox_core *core, const char *name, ox_properties *props) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(core, record_kind::core);
    OX_CHECK_RECORD(props, record_kind::properties);
    if (int err = ask_control(OX_SEAM_STREAM_NEW)) return fail_taking(props, err);
    if (core == nullptr || name == nullptr || core->destroying) return fail_taking(props, EINVAL);
    if (props == nullptr) {
        props = new_empty_properties();
        if (props == nullptr) return nullptr;
    }
    auto *s = new_record<ox_stream>(record_kind::stream);
    if (s == nullptr) return fail_taking(props, ENOMEM);
    s->context = core->context;
    s->core = core;
    s->name = name;
    s->props = props;
    kel_hook_list_init(&s->listeners);
    s->node_id = core->context->next_id++;
    s->state = OX_STREAM_STATE_UNCONNECTED;
    s->memfd = -1;
    core->context->streams.push_back(s);
    counts().streams.fetch_add(1, std::memory_order_relaxed);
    return s;
}

OX_API void ox_stream_destroy(ox_stream *stream) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(stream, record_kind::stream);
    if (stream == nullptr || stream->destroying) return;
    stream->destroying = true;
    ox_context *ctx = stream->context;
    // out of the context's list first, so that a listener destroying the
    // context meanwhile does not come back to it; the context's memory stays
    // until this returns
    hold<ox_context> keep_context(ctx);
    auto &streams = ctx->streams;
    for (auto it = streams.begin(); it != streams.end(); ++it) {
        if (*it == stream) {
            streams.erase(it);
            break;
        }
    }
    // off the data thread first: no process runs from here on
    unlink_stream(stream);
    free_link(stream);
    loop_cancel(ctx->loop, stream);
    emit<ox_stream_events>(&stream->listeners, 0, [](const ox_stream_events *ev, void *data) {
        if (ev->destroy) ev->destroy(data);
    });
    hook_list_detach_all(&stream->listeners);
    // destroyed from one of its own events: freed when that returns
    end_life(stream);
}

OX_API void ox_stream_add_listener(ox_stream *stream, kel_hook *listener,
                                   const ox_stream_events *events, void *data) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(stream, record_kind::stream);
    if (stream == nullptr || listener == nullptr) return;
    kel_hook_list_append(&stream->listeners, listener, events, data);
    // (a remote stream served on the main loop is on no data thread)
    if (stream->linked && (stream->remote == nullptr || stream->remote->on_data_thread)) {
        // the data thread holds a copy of the process calls: swap it while
        // the stream is off the graph
        graph *g = &stream->context->graph;
        graph_send(g, graph_cmd::REMOVE, stream);
        snapshot_calls(stream);
        graph_send(g, graph_cmd::ADD, stream);
    }
}

OX_API int ox_stream_connect(ox_stream *stream, kel_direction direction, uint32_t target_id,
                             uint32_t flags, const kel_pod **params, uint32_t n_params) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(stream, record_kind::stream);
    if (int err = ask_control(OX_SEAM_STREAM_CONNECT)) return -err;
    if (stream == nullptr || (n_params > 0 && params == nullptr)) return -EINVAL;
    if (direction != KEL_DIRECTION_INPUT && direction != KEL_DIRECTION_OUTPUT) return -EINVAL;
    if (stream->core == nullptr) return -EPIPE;
    if (stream->state != OX_STREAM_STATE_UNCONNECTED && stream->state != OX_STREAM_STATE_ERROR)
        return -EBUSY;
    std::vector<std::vector<uint8_t>> copies;
    std::vector<uint8_t> offer;
    for (uint32_t i = 0; i < n_params; i++) {
        if (params[i] == nullptr) return -EINVAL;
        uint32_t size;
        memcpy(&size, params[i], sizeof(size));
        if (size > (1u << 20)) return -EINVAL; // no parameter is that large
        const auto *bytes = reinterpret_cast<const uint8_t *>(params[i]);
        copies.emplace_back(bytes, bytes + 8 + size);
        if (offer.empty() && pod_is_enum_format(bytes, 8 + size_t(size))) offer = copies.back();
    }
    stream->direction = direction;
    stream->target = target_id;
    stream->flags = flags;
    stream->params = std::move(copies);
    stream->offer = std::move(offer);
    int result = ask_control(OX_SEAM_CONNECT_RESULT); // 0 unless a test forces another
    if (!set_state(stream, OX_STREAM_STATE_CONNECTING, nullptr)) return result;
    loop_defer(stream->context->loop, stream, [stream] { negotiate(stream); });
    return result;
}

OX_API int ox_stream_disconnect(ox_stream *stream) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(stream, record_kind::stream);
    if (stream == nullptr) return -EINVAL;
    hold<ox_stream> keep(stream);
    unlink_stream(stream);
    if (!keep.alive()) return 0;
    loop_cancel(stream->context->loop, stream);
    set_state(stream, OX_STREAM_STATE_UNCONNECTED, nullptr);
    return 0;
}

OX_API ox_stream_state ox_stream_get_state(ox_stream *stream, const char **error) {
    // the error text is the main thread's: read anywhere else, it races
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(stream, record_kind::stream);
    if (stream == nullptr) {
        if (error) *error = nullptr;
        return OX_STREAM_STATE_ERROR;
    }
    if (error) *error = stream->error.empty() ? nullptr : stream->error.c_str();
    return stream->state;
}

OX_API const char *ox_stream_state_as_string(ox_stream_state state) {
    switch (state) {
    case OX_STREAM_STATE_ERROR: return "error";
    case OX_STREAM_STATE_UNCONNECTED: return "unconnected";
    case OX_STREAM_STATE_CONNECTING: return "connecting";
    case OX_STREAM_STATE_PAUSED: return "paused";
    case OX_STREAM_STATE_STREAMING: return "streaming";
    }
    // Reached by values outside the enum.
    return "invalid-state";
}

OX_API const ox_properties *ox_stream_get_properties(ox_stream *stream) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(stream, record_kind::stream);
    return stream ? stream->props : nullptr;
}

OX_API uint32_t ox_stream_get_node_id(ox_stream *stream) {
    OX_CHECK_RECORD(stream, record_kind::stream);
    return stream ? stream->node_id : OX_ID_ANY;
}

OX_API ox_buffer *ox_stream_dequeue_buffer(ox_stream *stream) {
    OX_CHECK_RECORD(stream, record_kind::stream);
    stream_buffer *b;
    if (stream == nullptr || !stream->ready.pop(b)) {
        errno = EPIPE;
        return nullptr;
    }
    b->with_consumer.store(true, std::memory_order_relaxed);
    stream->dequeued.fetch_add(1, std::memory_order_relaxed);
    return &b->ob;
}

OX_API int ox_stream_queue_buffer(ox_stream *stream, ox_buffer *buffer) {
    OX_CHECK_RECORD(stream, record_kind::stream);
    if (stream == nullptr || buffer == nullptr) return -EINVAL;
    stream_buffer *b = nullptr;
    for (uint32_t i = 0; i < stream->n_buffers; i++)
        if (&stream->buffers[i].ob == buffer) b = &stream->buffers[i];
    if (b == nullptr || !b->with_consumer.load(std::memory_order_relaxed)) return -EINVAL;
    b->with_consumer.store(false, std::memory_order_relaxed);
    if (!stream->queued.push(b)) return -ENOSPC; // cannot happen: the ring holds every buffer
    stream->queued_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
