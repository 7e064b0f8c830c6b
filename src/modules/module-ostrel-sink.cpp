// The ostrel sink: one virtual audio sink node. The entry settles a raw audio
// format from the argument string, offers it on an input stream that the host
// links by itself, and the real-time process callback reports the valid region
// of every buffer it receives before handing the buffer back.
//
// Threads: everything runs on the host's main thread except
// playback_stream_process, which runs on its real-time data thread and only
// reads `impl->stream` and the log topic.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kel/param/audio/raw-json.h"
#include "kel/param/audio/raw-utils.h"
#include "kel/param/audio/raw.h"
#include "kel/param/param.h"
#include "kel/pod/builder.h"
#include "kel/pod/pod.h"
#include "kel/utils/defs.h"
#include "kel/utils/dict.h"
#include "kel/utils/hook.h"
#include "kel/utils/result.h"
#include "ombrix/ombrix.h"

namespace {

// One instance per loaded module; zero-filled, so hooks start unlinked. Its
// address is the user data of every listener it registers.
struct impl {
    struct ox_context *context;      // not owned
    struct ox_properties *props;     // owned: arguments plus defaults
    struct ox_impl_module *module;   // not owned
    struct kel_hook module_listener; // module_events on module

    struct ox_core *core; // shared (context's) or owned (do_disconnect)
    struct kel_hook core_proxy_listener;
    struct kel_hook core_listener;

    struct ox_properties *stream_props; // owned until handed to the stream
    struct ox_stream *stream;           // owned
    struct kel_hook stream_listener;

    struct kel_audio_info_raw info;
    uint32_t frame_size;

    unsigned int do_disconnect : 1; // the module opened `core` and closes it
};

// One topic per loaded object, shared by every instance. The host may set its
// level fields once it is registered.
struct kel_log_topic mod_topic_value = {0, "mod.ostrel-sink", KEL_LOG_LEVEL_NONE, false};
const struct kel_log_topic *const mod_topic = &mod_topic_value;

// Every message goes through the host's level test first (ox_logt).
#define mod_log_error(...) ox_log_error(mod_topic, __VA_ARGS__)
#define mod_log_debug(...) ox_log_debug(mod_topic, __VA_ARGS__)

// Published as users have always read it, the "]" that closes the position
// entry and the trailing blank included.
const char *const module_usage = "( node.latency=<latency as fraction> ) "
                                 "( node.name=<name of the nodes> ) "
                                 "( node.description=<description of the nodes> ) "
                                 "( audio.format=<format, default:S16> ) "
                                 "( audio.rate=<sample rate, default: 48000> ) "
                                 "( audio.channels=<number of channels, default:2> ) "
                                 "( audio.position=<channel map, default:[ FL FR ]> ] "
                                 "( stream.props=<properties> ) ";

const struct kel_dict_item module_props[] = {
    {"module.author", "The ostrel sink developers"},
    {"module.description", "An ostrel audio sink"},
    {"module.usage", module_usage},
    {"module.version", "1.5.0"},
};

const struct kel_dict_item audio_default_items[] = {
    {"audio.format", "S16"},
    {"audio.rate", "48000"},
    {"audio.position", "[ FL FR ]"},
};
const struct kel_dict audio_defaults = KEL_DICT_INIT_ARRAY(audio_default_items);

// A host creator that failed is expected to set errno; should one leave it at
// 0, the failure must still not read as success.
int failure_errno() {
    return errno > 0 ? -errno : -EIO;
}

void impl_destroy(struct impl *impl);

// --- audio format ----------------------------------------------------------

void parse_audio_info(const struct ox_properties *props, struct kel_audio_info_raw *info) {
    kel_audio_info_raw_init_dict_keys(info, &audio_defaults, &props->dict, "audio.format",
                                      "audio.rate", "audio.channels", "audio.position", nullptr);
}

// Bytes per sample; 0 for formats this sink cannot size.
uint32_t sample_size(uint32_t format) {
    switch (format) {
    case KEL_AUDIO_FORMAT_S8:
    case KEL_AUDIO_FORMAT_U8:
    case KEL_AUDIO_FORMAT_ULAW:
    case KEL_AUDIO_FORMAT_ALAW: return 1;
    case KEL_AUDIO_FORMAT_S16_LE:
    case KEL_AUDIO_FORMAT_S16_BE:
    case KEL_AUDIO_FORMAT_U16_LE: return 2;
    case KEL_AUDIO_FORMAT_S24_LE:
    case KEL_AUDIO_FORMAT_S24_BE:
    case KEL_AUDIO_FORMAT_U24_LE: return 3;
    case KEL_AUDIO_FORMAT_S24_32_LE:
    case KEL_AUDIO_FORMAT_S24_32_BE:
    case KEL_AUDIO_FORMAT_S32_LE:
    case KEL_AUDIO_FORMAT_S32_BE:
    case KEL_AUDIO_FORMAT_U32_LE:
    case KEL_AUDIO_FORMAT_U32_BE:
    case KEL_AUDIO_FORMAT_F32_LE:
    case KEL_AUDIO_FORMAT_F32_BE: return 4;
    case KEL_AUDIO_FORMAT_F64_LE:
    case KEL_AUDIO_FORMAT_F64_BE: return 8;
    default: return 0;
    }
}

int calc_frame_size(const struct kel_audio_info_raw *info) {
    return static_cast<int>(sample_size(info->format) * info->channels);
}

// --- sink stream -----------------------------------------------------------

void stream_destroy(void *data) {
    auto *impl = static_cast<struct impl *>(data);
    kel_hook_remove(&impl->stream_listener);
    impl->stream = nullptr;
}

void stream_state_changed(void *data, enum ox_stream_state old, enum ox_stream_state state,
                          const char *error) {
    (void)old;
    (void)error;
    auto *impl = static_cast<struct impl *>(data);
    switch (state) {
    case OX_STREAM_STATE_ERROR:
    case OX_STREAM_STATE_UNCONNECTED: ox_impl_module_schedule_destroy(impl->module); break;
    default: break;
    }
}

// [data] No allocation, no lock: below INFO a cycle is one dequeue, one level
// test and one queue.
void playback_stream_process(void *data) {
    auto *impl = static_cast<struct impl *>(data);
    struct ox_buffer *buf = ox_stream_dequeue_buffer(impl->stream);
    if (buf == nullptr) {
        mod_log_debug("out of buffers: %m");
        return;
    }
    if (ox_log_topic_enabled(mod_topic, KEL_LOG_LEVEL_INFO)) {
        uint32_t size = 0;
        void *samples = nullptr;
        if (buf->buffer->n_datas > 0) {
            const struct kel_data *d = &buf->buffer->datas[0];
            // Clamp to the plane so a chunk that claims more than the
            // plane holds never points past it.
            uint32_t offs = KEL_MIN(d->chunk->offset, d->maxsize);
            size = KEL_MIN(d->chunk->size, d->maxsize - offs);
            samples = KEL_PTROFF(d->data, offs, void);
        }
        // The `size` bytes at `samples` are the consumed audio; a sink that
        // renders them would do so here.
        ox_log_logt(KEL_LOG_LEVEL_INFO, mod_topic, __FILE__, __LINE__, __func__,
                    "got buffer of size %d and data %p", static_cast<int>(size), samples);
    }
    ox_stream_queue_buffer(impl->stream, buf);
}

const struct ox_stream_events playback_stream_events = {
    .version = OX_VERSION_STREAM_EVENTS,
    .destroy = stream_destroy,
    .state_changed = stream_state_changed,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = playback_stream_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

int create_stream(struct impl *impl) {
    // The property set goes to the stream operation whether or not a stream
    // comes back.
    impl->stream = ox_stream_new(impl->core, "ostrel sink", impl->stream_props);
    int err = impl->stream == nullptr ? failure_errno() : 0;
    impl->stream_props = nullptr;
    if (impl->stream == nullptr) return err;

    ox_stream_add_listener(impl->stream, &impl->stream_listener, &playback_stream_events, impl);

    // 64 positioned channels take 416 bytes, so the offer always fits.
    uint8_t buffer[1024];
    struct kel_pod_builder b;
    kel_pod_builder_init(&b, buffer, sizeof(buffer));
    const struct kel_pod *params[1];
    params[0] = kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &impl->info);
    if (params[0] == nullptr) return -ENOSPC;

    int res = ox_stream_connect(impl->stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET,
                                OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS |
                                    OX_STREAM_FLAG_RT_PROCESS,
                                params, 1);
    return res < 0 ? res : 0;
}

// --- core connection and teardown ------------------------------------------

void core_error(void *data, uint32_t id, int seq, int res, const char *message) {
    auto *impl = static_cast<struct impl *>(data);
    mod_log_error("error id:%u seq:%d res:%d (%s): %s", id, seq, res, kel_strerror(res), message);
    if (id == OX_CORE_OBJECT_ID && res == -EPIPE) ox_impl_module_schedule_destroy(impl->module);
}

const struct ox_core_events core_events = {
    .version = OX_VERSION_CORE_EVENTS,
    .info = nullptr,
    .done = nullptr,
    .ping = nullptr,
    .error = core_error,
    .remove_id = nullptr,
    .bound_id = nullptr,
    .add_mem = nullptr,
    .remove_mem = nullptr,
    .bound_props = nullptr,
};

// The proxy listener belongs to the proxy going away and goes with it.
void core_destroy(void *data) {
    auto *impl = static_cast<struct impl *>(data);
    kel_hook_remove(&impl->core_listener);
    impl->core = nullptr;
    ox_impl_module_schedule_destroy(impl->module);
}

const struct ox_proxy_events core_proxy_events = {
    .version = OX_VERSION_PROXY_EVENTS,
    .destroy = core_destroy,
    .bound = nullptr,
    .removed = nullptr,
    .done = nullptr,
    .error = nullptr,
    .bound_props = nullptr,
};

void module_destroy(void *data) {
    auto *impl = static_cast<struct impl *>(data);
    kel_hook_remove(&impl->module_listener);
    impl_destroy(impl);
}

const struct ox_impl_module_events module_events = {
    .version = OX_VERSION_IMPL_MODULE_EVENTS,
    .destroy = module_destroy,
    .free = nullptr,
    .initialized = nullptr,
    .registered = nullptr,
};

int connect_core(struct impl *impl) {
    impl->core =
        static_cast<struct ox_core *>(ox_context_get_object(impl->context, OX_TYPE_INTERFACE_Core));
    if (impl->core == nullptr) {
        const char *remote = ox_properties_get(impl->props, "remote.name");
        // The new set passes to the connect operation in every case.
        impl->core =
            ox_context_connect(impl->context, ox_properties_new("remote.name", remote, nullptr), 0);
        impl->do_disconnect = true;
    }
    if (impl->core == nullptr) {
        int res = failure_errno();
        mod_log_error("can't connect: %m");
        return res;
    }
    ox_proxy_add_listener(reinterpret_cast<struct ox_proxy *>(impl->core),
                          &impl->core_proxy_listener, &core_proxy_events, impl);
    ox_core_add_listener(impl->core, &impl->core_listener, &core_events, impl);
    return 0;
}

void impl_destroy(struct impl *impl) {
    // The stream goes first: once it is destroyed no process callback runs.
    if (impl->stream != nullptr) ox_stream_destroy(impl->stream);
    if (impl->core != nullptr) {
        if (impl->do_disconnect) {
            // Its proxy's destroy event (core_destroy) may arrive inside.
            ox_core_disconnect(impl->core);
        } else {
            // A shared core outlives the instance: take our listeners off it
            // before the record that holds them is freed.
            kel_hook_remove(&impl->core_listener);
            kel_hook_remove(&impl->core_proxy_listener);
            impl->core = nullptr;
        }
    }
    ox_properties_free(impl->stream_props);
    ox_properties_free(impl->props);
    free(impl);
}

// --- entry -----------------------------------------------------------------

void copy_props(struct impl *impl, const struct ox_properties *props, const char *key) {
    const char *value = ox_properties_get(props, key);
    if (value != nullptr && ox_properties_get(impl->stream_props, key) == nullptr)
        ox_properties_set(impl->stream_props, key, value);
}

void set_default(struct ox_properties *props, const char *key, const char *value) {
    if (ox_properties_get(props, key) == nullptr) ox_properties_set(props, key, value);
}

} // namespace

extern "C" OX_EXPORT int ombrix__module_init(struct ox_impl_module *module, const char *args) {
    struct ox_context *context = ox_impl_module_get_context(module);
    uint32_t id = ox_global_get_id(ox_impl_module_get_global(module));
    auto pid = static_cast<unsigned int>(getpid());
    int res;

    kel_log_topic_init(ox_log_get(), &mod_topic_value);

    auto *impl = static_cast<struct impl *>(calloc(1, sizeof(struct impl)));
    if (impl == nullptr) return failure_errno();

    mod_log_debug("module %p: new %s", static_cast<void *>(impl),
                  args != nullptr ? args : "(null)");

    if (args == nullptr) args = "";

    struct ox_properties *props = ox_properties_new_string(args);
    if (props == nullptr) {
        res = failure_errno();
        mod_log_error("can't create properties: %m");
        goto error;
    }
    impl->props = props;

    impl->stream_props = ox_properties_new(nullptr);
    if (impl->stream_props == nullptr) {
        res = failure_errno();
        mod_log_error("can't create properties: %m");
        goto error;
    }

    impl->module = module;
    impl->context = context;

    set_default(props, "node.virtual", "true");
    set_default(props, "media.class", "Audio/Sink");
    if (ox_properties_get(props, "node.name") == nullptr)
        ox_properties_setf(props, "node.name", "ostrel-sink-%u-%u", pid, id);
    set_default(props, "node.description", ox_properties_get(props, "node.name"));

    if (const char *str = ox_properties_get(props, "stream.props"); str != nullptr)
        ox_properties_update_string(impl->stream_props, str, strlen(str));

    copy_props(impl, props, "audio.rate");
    copy_props(impl, props, "audio.channels");
    copy_props(impl, props, "audio.position");
    copy_props(impl, props, "node.name");
    copy_props(impl, props, "node.description");
    copy_props(impl, props, "node.group");
    copy_props(impl, props, "node.latency");
    copy_props(impl, props, "node.virtual");
    copy_props(impl, props, "media.class");

    parse_audio_info(impl->stream_props, &impl->info);
    impl->frame_size = static_cast<uint32_t>(calc_frame_size(&impl->info));
    if (impl->frame_size == 0) {
        res = -EINVAL;
        mod_log_error("can't parse audio format");
        goto error;
    }

    if ((res = connect_core(impl)) < 0) goto error;

    if ((res = create_stream(impl)) < 0) goto error;

    ox_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);

    {
        const struct kel_dict dict = KEL_DICT_INIT_ARRAY(module_props);
        ox_impl_module_update_properties(module, &dict);
    }
    return 0;

error:
    impl_destroy(impl);
    return res;
}

// Load and unload hooks: the topic is registered before any entry call and
// stays registered while the object is mapped.
__attribute__((constructor)) static void mod_topic_value_register_construct() {
    ox_log_topic_register(&mod_topic_value);
}

__attribute__((destructor)) static void mod_topic_value_register_destroy() {
    ox_log_topic_unregister(&mod_topic_value);
}
