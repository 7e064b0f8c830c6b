// An example module built outside the project tree: a sink that counts the
// audio frames it consumes and reports the total when it is destroyed.
//
// Build against an installed tree with pkg-config alone (see build.sh), then
//   ombrix --duration 2 ./libombrix-module-frame-counter.so
#include <cerrno>
#include <cstdlib>

#include <kel/param/audio/raw-utils.h>
#include <kel/param/audio/raw.h>
#include <kel/param/param.h>
#include <kel/pod/builder.h>
#include <ombrix/ombrix.h>

// Plays the part of an audio sink that adds up the frames it receives and logs the total at the
// end. The init function allocates one `counter`, connects a stream with a fixed stereo float
// format at 48000 Hz, and passes the counter to the callbacks as their data pointer. Buffers then
// arrive in on_process, while a stream error or disconnection schedules the module's destruction.
// Teardown runs through on_module_destroy and counter_free, which ends the stream before it reads
// the total.
static kel_log_topic topic_value = {0, "mod.frame-counter", KEL_LOG_LEVEL_NONE, false};
static kel_log_topic *const topic = &topic_value;

__attribute__((constructor)) static void topic_register() {
    ox_log_topic_register(&topic_value);
}
// The topic lives in this shared object's memory, so it must be unregistered before the object is
// unloaded.
__attribute__((destructor)) static void topic_unregister() {
    ox_log_topic_unregister(&topic_value);
}

struct counter {
    ox_impl_module *module;
    kel_hook module_listener;
    ox_stream *stream;
    kel_hook stream_listener;
    ox_core *core; // opened by the module in a context without a graph of its own
    kel_hook core_proxy_listener;
    uint32_t frame_size;
    uint64_t frames; // written on the data thread only, read after the stream is gone
};

// [data] Counts the valid frames of each buffer and hands it back.
static void on_process(void *data) {
    auto *c = static_cast<counter *>(data);
    ox_buffer *b = ox_stream_dequeue_buffer(c->stream);
    if (b == nullptr) return;
    const kel_data *d = &b->buffer->datas[0];
    // The chunk size is capped at the buffer's capacity, and a partial frame is dropped by the
    // division. With 8-byte frames, a chunk of 2048 bytes adds 256.
    c->frames += KEL_MIN(d->chunk->size, d->maxsize) / c->frame_size;
    ox_stream_queue_buffer(c->stream, b);
}

static void on_stream_destroy(void *data) {
    auto *c = static_cast<counter *>(data);
    kel_hook_remove(&c->stream_listener);
    // Clearing the pointer keeps counter_free from destroying the stream a second time if it went
    // away first.
    c->stream = nullptr;
}

static void on_state_changed(void *data, ox_stream_state, ox_stream_state state, const char *) {
    auto *c = static_cast<counter *>(data);
    if (state == OX_STREAM_STATE_ERROR || state == OX_STREAM_STATE_UNCONNECTED)
        ox_impl_module_schedule_destroy(c->module);
}

static const ox_stream_events stream_events = {
    .version = OX_VERSION_STREAM_EVENTS,
    .destroy = on_stream_destroy,
    .state_changed = on_state_changed,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = on_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

// The connection to the daemon broke: the core goes, and the module with it.
static void on_core_destroy(void *data) {
    auto *c = static_cast<counter *>(data);
    c->core = nullptr; // the listener went with the proxy
    ox_impl_module_schedule_destroy(c->module);
}

static const ox_proxy_events core_proxy_events = {
    .version = OX_VERSION_PROXY_EVENTS,
    .destroy = on_core_destroy,
    .bound = nullptr,
    .removed = nullptr,
    .done = nullptr,
    .error = nullptr,
    .bound_props = nullptr,
};

static void counter_free(counter *c) {
    if (c->stream != nullptr) ox_stream_destroy(c->stream);
    if (c->core != nullptr) {
        kel_hook_remove(&c->core_proxy_listener);
        ox_core_disconnect(c->core);
    }
    ox_log_info(topic, "consumed %llu frames", (unsigned long long)c->frames);
    free(c);
}

static void on_module_destroy(void *data) {
    auto *c = static_cast<counter *>(data);
    // The hook is stored inside the counter, so it must be unlinked before counter_free releases
    // that memory.
    kel_hook_remove(&c->module_listener);
    counter_free(c);
}

static const ox_impl_module_events module_events = {
    .version = OX_VERSION_IMPL_MODULE_EVENTS,
    .destroy = on_module_destroy,
    .free = nullptr,
    .initialized = nullptr,
    .registered = nullptr,
};

extern "C" OX_EXPORT int ombrix__module_init(ox_impl_module *module, const char *) {
    auto *c = static_cast<counter *>(calloc(1, sizeof(counter)));
    if (c == nullptr) return -errno;
    c->module = module;
    ox_context *context = ox_impl_module_get_context(module);
    auto *core = static_cast<ox_core *>(ox_context_get_object(context, OX_TYPE_INTERFACE_Core));
    if (core == nullptr) {
        // No graph of the context's own (`ombrix --remote`): a daemon's.
        core = c->core = ox_context_connect(context, nullptr, 0);
        if (core == nullptr) {
            int res = -errno;
            free(c);
            return res;
        }
        ox_proxy_add_listener(reinterpret_cast<ox_proxy *>(core), &c->core_proxy_listener,
                              &core_proxy_events, c);
    }

    kel_audio_info_raw info = {};
    info.format = KEL_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = KEL_AUDIO_CHANNEL_FL;
    info.position[1] = KEL_AUDIO_CHANNEL_FR;
    c->frame_size = 4 * info.channels;

    c->stream = ox_stream_new(
        core, "frame counter",
        ox_properties_new("media.class", "Audio/Sink", "node.name", "frame-counter", nullptr));
    if (c->stream == nullptr) {
        int res = -errno;
        counter_free(c);
        return res;
    }
    ox_stream_add_listener(c->stream, &c->stream_listener, &stream_events, c);

    uint8_t buffer[1024];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buffer, sizeof(buffer));
    const kel_pod *params[1] = {kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info)};
    int res = ox_stream_connect(c->stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET,
                                OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS |
                                    OX_STREAM_FLAG_RT_PROCESS,
                                params, 1);
    if (res < 0) {
        counter_free(c);
        return res;
    }
    ox_impl_module_add_listener(module, &c->module_listener, &module_events, c);
    return 0;
}
