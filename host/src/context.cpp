// Context, cores and proxies.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "module-path.h"
#include "node.h"
#include "remote/connection.h"

using namespace ox;

namespace {

int core_method_add_listener(void *object, kel_hook *listener, const ox_core_events *events,
                             void *data) {
    // ox_core_add_listener's check, made where the header's inline call lands
    ::ox::check_main("ox_core_add_listener");
    auto *core = static_cast<ox_core *>(object);
    if (core == nullptr || listener == nullptr) return -EINVAL;
    kel_hook_list_append(&core->core_listeners, listener, events, data);
    return 0;
}

int core_method_hello(void *, uint32_t) {
    return 0;
}
// Hands the caller's number straight back and emits nothing to the core's listeners.
int core_method_sync(void *, uint32_t, int seq) {
    return seq;
}
int core_method_pong(void *, uint32_t, int) {
    return 0;
}
int core_method_error(void *, uint32_t, int, int, const char *) {
    return 0;
}

const ox_core_methods core_methods = {
    OX_VERSION_CORE_METHODS, core_method_add_listener, core_method_hello,
    core_method_sync,        core_method_pong,         core_method_error,
};

// What a core that ended leaves in its memory: an interface whose methods
// say so, since a module reaches them without entering the library first.
[[noreturn]] void dead_core_call(void *object, const char *func) {
    record_misuse(func, record_kind::core, nullptr, object);
}
const ox_core_methods dead_core_methods = {
    OX_VERSION_CORE_METHODS,
    [](void *object, kel_hook *, const ox_core_events *, void *) -> int {
        dead_core_call(object, "ox_core_add_listener");
    },
    [](void *object, uint32_t) -> int { dead_core_call(object, "the core's hello method"); },
    [](void *object, uint32_t, int) -> int { dead_core_call(object, "the core's sync method"); },
    [](void *object, uint32_t, int) -> int { dead_core_call(object, "the core's pong method"); },
    [](void *object, uint32_t, int, int, const char *) -> int {
        dead_core_call(object, "the core's error method");
    },
};

ox_core *core_new(ox_context *context, ox_properties *props, size_t user_data_size, bool own) {
    auto *core = new_record<ox_core>(record_kind::core);
    if (core == nullptr) return fail_taking(props, ENOMEM);
    core->proxy.iface = {OX_TYPE_INTERFACE_Core, OX_VERSION_CORE, {&core_methods, core}};
    kel_hook_list_init(&core->proxy.listeners);
    kel_hook_list_init(&core->core_listeners);
    core->context = context;
    core->props = props;
    core->own = own;
    core->user_data.assign(user_data_size, 0);
    context->cores.push_back(core);
    counts().cores.fetch_add(1, std::memory_order_relaxed);
    return core;
}

// [reader] A recording failed: the main thread hears of it through the
// graph's notice, as of a file that failed while playing.
void tap_failed(void *data) {
    uint64_t one = 1;
    (void)!write(static_cast<ox_context *>(data)->graph.notify_fd, &one, sizeof(one));
}

// The context's number `key` of `props`: `def` when it is not there, else
// a whole number of decimal digits from `lo` to `hi`. False, with one line
// naming the key, for anything else.
bool whole_in(const ox_properties *props, const char *key, uint32_t lo, uint32_t hi, uint32_t def,
              const char *unit, uint32_t *out) {
    const char *text = ox_properties_get(props, key);
    *out = def;
    if (text == nullptr) return true;
    uint64_t v = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9' && v <= hi)
        v = v * 10 + uint64_t(*p++ - '0');
    if (p == text || *p != '\0' || v < lo || v > hi) {
        ox_log_error(&log_host, "%s \"%s\" is not a whole number%s from %u to %u", key, text, unit,
                     lo, hi);
        return false;
    }
    *out = uint32_t(v);
    return true;
}

// "playback.tone": a frequency above 0 Hz, 440 when it is not there.
bool tone_of(const ox_properties *props, double *out) {
    const char *text = ox_properties_get(props, "playback.tone");
    *out = 440.0;
    if (text == nullptr) return true;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || !(v > 0.0)) {
        ox_log_error(&log_host, "playback.tone \"%s\" is not a frequency in Hz above 0", text);
        return false;
    }
    *out = v;
    return true;
}

} // namespace

namespace ox {

void release_record(ox_core *core) {
    ox_properties_free(core->props);
    void *memory = bury_record(core, record_kind::core);
    new (memory)
        kel_interface{OX_TYPE_INTERFACE_Core, OX_VERSION_CORE, {&dead_core_methods, memory}};
    counts().cores.fetch_sub(1, std::memory_order_relaxed);
}

void release_record(ox_context *ctx) {
    ox_properties_free(ctx->props);
    bury_record(ctx, record_kind::context);
}

void core_free(ox_core *core) {
    if (core->destroying) return;
    core->destroying = true;
    ox_context *context = core->context;
    // out of the context's list first, so that a listener destroying the
    // context meanwhile does not come back to it
    hold<ox_context> keep_context(context);
    auto &cores = context->cores;
    for (auto it = cores.begin(); it != cores.end(); ++it) {
        if (*it == core) {
            cores.erase(it);
            break;
        }
    }
    if (context->own_core == core) context->own_core = nullptr;
    emit<ox_proxy_events>(&core->proxy.listeners, 0, [](const ox_proxy_events *ev, void *data) {
        if (ev->destroy) ev->destroy(data);
    });
    hook_list_detach_all(&core->proxy.listeners);
    hook_list_detach_all(&core->core_listeners);
    // a listener may destroy streams meanwhile (a context torn down has none)
    for_each_live_stream(context, [core](ox_stream *s) {
        if (s->core == core) stream_core_gone(s);
    });
    remote::client_close(core);
    end_life(core);
}

} // namespace ox

OX_API void ox_init(int *, char **[]) {
    OX_CHECK_MAIN();
    if (get_thread_role() == thread_role::unknown) set_thread_role(thread_role::main);
    log_register_own_topics();
    log_init_from_env();
}

OX_API void ox_deinit(void) {
    OX_CHECK_MAIN();
}

OX_API const char *ox_get_library_version(void) {
    return OMBRIX_VERSION;
}

constexpr double max_duration_s = OX_GRAPH_DURATION_MAX_S;

OX_API ox_context *ox_context_new(ox_main_loop *loop, ox_properties *props, size_t user_data_size) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(props, record_kind::properties);
    log_register_own_topics();
    log_init_from_env();
    if (loop == nullptr) return fail_taking(props, EINVAL);
    if (props == nullptr) {
        props = new_empty_properties();
        if (props == nullptr) return nullptr;
    }
    uint32_t rate = 0, quantum = 0;
    double tone_hz = 0;
    if (!whole_in(props, "graph.rate", OX_GRAPH_RATE_MIN, OX_GRAPH_RATE_MAX, OX_GRAPH_RATE_DEFAULT,
                  " of Hz", &rate) ||
        !whole_in(props, "graph.quantum", OX_GRAPH_QUANTUM_MIN, OX_GRAPH_QUANTUM_MAX,
                  OX_GRAPH_QUANTUM_DEFAULT, "", &quantum) ||
        !tone_of(props, &tone_hz))
        return fail_taking(props, EINVAL);
    auto *ctx = new_record<ox_context>(record_kind::context);
    if (ctx == nullptr) return fail_taking(props, ENOMEM);
    ctx->loop = loop;
    ctx->props = props;
    ctx->next_id = 1;
    ctx->user_data.assign(user_data_size, 0);
    const char *name = ox_properties_get(props, "core.name");
    ctx->core_name = (name && *name) ? name : "ombrix-0";
    ctx->module_path = module_search_path(ox_properties_get(props, "module.dir"));
    ctx->tone_hz = tone_hz;
    const char *silence = ox_properties_get(props, "playback.silence");
    ctx->silence = silence != nullptr && strcmp(silence, "true") == 0;
    // A bad duration would end the run at a time nobody asked for: refused.
    const char *duration = ox_properties_get(props, "graph.duration");
    ctx->duration_s = 0;
    if (duration != nullptr) {
        char *end = nullptr;
        double v = strtod(duration, &end);
        if (end == duration || *end != '\0' || !(v > 0.0) || v > max_duration_s) {
            ox_log_error(&log_host,
                         "graph.duration \"%s\" is not a number of seconds above 0 and at "
                         "most %.0f",
                         duration, max_duration_s);
            free_record(ctx);
            return fail_taking(props, EINVAL);
        }
        ctx->duration_s = v;
    }
    const char *file = ox_properties_get(props, "playback.file");
    if (file != nullptr) ctx->play_file = file;
    const char *record = ox_properties_get(props, "record.file");
    if (record != nullptr) ctx->record_file = record;
    kel_hook_list_init(&ctx->listeners);

    const char *clock = ox_properties_get(props, "graph.clock");
    bool free_running = clock != nullptr && strcmp(clock, "free") == 0;
    // without a graph of its own the context runs only nodes of a remote
    // graph, and has no core of its own either
    const char *own_graph = ox_properties_get(props, "context.graph");
    ctx->own_graph = own_graph == nullptr || strcmp(own_graph, "false") != 0;
    ctx->graph.driven = !ctx->own_graph;
    const char *remote = ox_properties_get(props, "remote.name");
    if (remote != nullptr) ctx->remote_default = remote;
    // The taps' reader first: the data thread wakes it after every cycle.
    ctx->taps = ox_tap_reader_new(tap_failed, ctx);
    if (ctx->taps == nullptr) {
        int err = errno;
        ox_properties_free(props);
        free_record(ctx);
        errno = err;
        return nullptr;
    }
    int r = graph_init(&ctx->graph, ctx, rate, quantum, free_running);
    if (r < 0) {
        ox_tap_reader_free(ctx->taps);
        ox_properties_free(props);
        free_record(ctx);
        errno = -r;
        return nullptr;
    }
    const char *with_core = ox_properties_get(props, "context.core");
    if (ctx->own_graph && (with_core == nullptr || strcmp(with_core, "false") != 0)) {
        ox_properties *cp = new_empty_properties();
        if (cp != nullptr) ox_properties_set(cp, "core.name", ctx->core_name.c_str());
        ctx->own_core = cp ? core_new(ctx, cp, 0, true) : nullptr;
        if (ctx->own_core == nullptr) {
            int err = errno;
            graph_shutdown(&ctx->graph);
            ox_tap_reader_free(ctx->taps);
            ox_properties_free(props);
            free_record(ctx);
            errno = err;
            return nullptr;
        }
    }
    return ctx;
}

OX_API void ox_context_destroy(ox_context *context) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    if (context == nullptr || context->destroying) return;
    context->destroying = true;
    // A listener may destroy the context from one of its events: it is torn
    // down at once and its memory stays until the host returns from the event.
    hold<ox_context> keep(context);
    // Records of earlier contexts have had their time: their memory goes now.
    graveyard_empty();
    // clients of a daemon first: their nodes are no module's
    remote::server_free(context->server);
    context->server = nullptr;
    // modules next, the last loaded first
    while (!context->modules.empty())
        ox_impl_module_destroy(context->modules.back());
    // what modules left behind
    if (!context->streams.empty())
        ox_log_warn(&log_host, "%zu stream(s) left at context destruction",
                    context->streams.size());
    while (!context->streams.empty())
        ox_stream_destroy(context->streams.back());
    while (!context->cores.empty()) {
        ox_core *c = context->cores.back();
        if (!c->own)
            ox_log_warn(&log_host, "core %p left connected at context destruction", (void *)c);
        core_free(c);
    }
    graph_shutdown(&context->graph);
    ox_tap_reader_free(context->taps);
    hook_list_detach_all(&context->listeners);
    loop_cancel(context->loop, context);
    // torn down: the hold above frees it on the way out (end_life here would
    // leave the compiler a path where the hold reads freed memory)
    context->live.ended = true;
}

OX_API ox_main_loop *ox_context_get_main_loop(ox_context *context) {
    OX_CHECK_RECORD(context, record_kind::context);
    return context ? context->loop : nullptr;
}

OX_API void *ox_context_get_object(ox_context *context, const char *type) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    if (context == nullptr || type == nullptr) return nullptr;
    if (strcmp(type, OX_TYPE_INTERFACE_Core) == 0) return context->own_core;
    return nullptr;
}

OX_API ox_core *ox_context_connect(ox_context *context, ox_properties *props,
                                   size_t user_data_size) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    OX_CHECK_RECORD(props, record_kind::properties);
    if (int err = ask_control(OX_SEAM_CONTEXT_CONNECT)) return fail_taking(props, err);
    if (context == nullptr) return fail_taking(props, EINVAL);
    if (props == nullptr) {
        props = new_empty_properties();
        if (props == nullptr) return nullptr;
    }
    // The host decides which graph a name reaches: the context's own when it
    // runs one under that name, else the daemon serving it.
    const char *remote = ox_properties_get(props, "remote.name");
    std::string name = remote != nullptr && *remote != '\0' ? remote
                       : !context->remote_default.empty()   ? context->remote_default
                                                            : remote::default_name();
    if (context->own_graph && name == context->core_name)
        return core_new(context, props, user_data_size, false);
    ox_core *core = core_new(context, props, user_data_size, false);
    if (core == nullptr) return nullptr;
    int r = remote::client_open(core, name);
    if (r < 0) {
        core_free(core);
        errno = -r;
        return nullptr;
    }
    return core;
}

OX_API int ox_core_disconnect(ox_core *core) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(core, record_kind::core);
    if (core == nullptr) return -EINVAL;
    core_free(core);
    return 0;
}

OX_API void ox_proxy_add_listener(ox_proxy *proxy, kel_hook *listener,
                                  const ox_proxy_events *events, void *data) {
    OX_CHECK_MAIN();
    // every proxy is a core today
    check_record(proxy, record_kind::core, __func__, "proxy");
    if (proxy == nullptr || listener == nullptr) return;
    kel_hook_list_append(&proxy->listeners, listener, events, data);
}

OX_API void ox_context_add_listener(ox_context *context, kel_hook *listener,
                                    const ox_context_events *events, void *data) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    if (context == nullptr || listener == nullptr) return;
    kel_hook_list_append(&context->listeners, listener, events, data);
}

OX_API int ox_check_record_file(const char *path, char *why, size_t why_size) {
    if (path == nullptr) return -EINVAL;
    return ox_recorder_check(path, nullptr, why, why_size);
}
