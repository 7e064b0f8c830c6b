// See host_spy.h. Runs on the main thread, like the calls it wraps, except
// the buffer and log calls, which the data thread makes as well: on that
// thread they only forward, or swap a buffer through atomics.

#include "host_spy.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>

#include "alloc_probe.h"
#include "ombrix/ombrix.h"

namespace {

host_spy_record record;
ox_control_op fail_op = OX_CONTROL_OP_COUNT;
int fail_err = 0;

// The trace is kept only on the thread that last reset the spy (the main
// thread), so the data thread never reaches it.
thread_local bool tracing = false;
std::vector<std::string> trace;
std::map<const ox_properties *, std::string> set_names;
uint32_t sets_created = 0;
std::map<const kel_hook *, std::string> hook_kinds;

// Called at the module's call of `op`, before it is forwarded.
void arm_if(ox_control_op op) {
    if (fail_op != op) return;
    ox_control_fail(op, fail_err, 0, 1);
    fail_op = OX_CONTROL_OP_COUNT;
}

template <typename F>
F next(const char *name) {
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) abort();
    return reinterpret_cast<F>(sym);
}

// The file of the shared object that `caller` lies in ("" when none).
// Keeps errno, which the module reads after the calls the spy wraps.
const char *object_of(void *caller) {
    int err = errno;
    Dl_info info;
    const char *file =
        dladdr(caller, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
    errno = err;
    return file;
}

const char *const module_file = "libombrix-module-ostrel-sink";

// Whether the call comes from the module's code.
bool from_module(void *caller) {
    return strstr(object_of(caller), module_file) != nullptr;
}

// The same for an entry that only modules call. A module that ends a
// callback with such a call may jump to it, which leaves the callback's
// caller (the host's emitter, or the test) as the return address: any call
// but one from another module is the module's.
bool from_module_only_entry(void *caller) {
    const char *file = object_of(caller);
    return strstr(file, module_file) != nullptr || strstr(file, "libombrix-module-") == nullptr;
}

// Whether a call is traced: the tracing thread, from the module's code.
bool traced(void *caller) {
    return tracing && from_module(caller);
}

void note(std::string line) {
    int err = errno;
    trace.push_back(std::move(line));
    errno = err;
}

std::string set_name(const ox_properties *props) {
    if (props == nullptr) return "(null)";
    auto it = set_names.find(props);
    return it != set_names.end() ? it->second : "P?";
}

std::string name_new_set(const ox_properties *props) {
    if (props == nullptr) return "(null)";
    std::string name = "P" + std::to_string(++sets_created);
    set_names[props] = name;
    return name;
}

const char *or_null(const char *s) {
    return s != nullptr ? s : "(null)";
}

// Hooks the module registers report their removal through kel_hook's own
// `removed` callback, which the host leaves unset.
void hook_removed(kel_hook *hook) {
    if (!tracing) return;
    auto it = hook_kinds.find(hook);
    note("remove " + (it != hook_kinds.end() ? it->second : std::string("(unknown)")) +
         " listener");
}

void watch_hook(kel_hook *hook, const char *kind) {
    if (hook == nullptr) return;
    hook_kinds[hook] = kind;
    hook->removed = hook_removed;
}

void record_freed(void *) {
    if (tracing) note("free record");
}

// A listener about to be registered: one the module registers has its
// table and data recorded and is traced. Returns whether it is the module's,
// whose hook is then watched once the host has added it.
template <typename Events>
bool note_listener(void *caller, const char *kind, const Events *events, void *data,
                   const Events *&events_at, void *&data_at) {
    if (!from_module(caller)) return false;
    events_at = events;
    data_at = data;
    if (tracing) note(std::string(kind) + " listener");
    return true;
}

// --- the core's method table ------------------------------------------------

// A core's listeners are registered through the method table its interface
// points at, not through an exported call: the module's cores get a copy of
// the table whose add_listener records before forwarding.
const ox_core_methods *host_core_methods = nullptr;
ox_core_methods spied_core_methods;

int spied_core_add_listener(void *object, kel_hook *listener, const ox_core_events *events,
                            void *data) {
    bool mine = note_listener(__builtin_return_address(0), "core", events, data, record.core_events,
                              record.core_data);
    int res = host_core_methods->add_listener(object, listener, events, data);
    if (mine) watch_hook(listener, "core");
    return res;
}

void spy_on_core(ox_core *core) {
    if (core == nullptr) return;
    auto *iface = reinterpret_cast<kel_interface *>(core);
    const auto *methods = static_cast<const ox_core_methods *>(iface->cb.funcs);
    if (methods == nullptr || methods == &spied_core_methods) return;
    if (host_core_methods == nullptr) {
        host_core_methods = methods;
        spied_core_methods = *methods;
        spied_core_methods.add_listener = spied_core_add_listener;
    }
    if (methods == host_core_methods) iface->cb.funcs = &spied_core_methods;
}

// --- buffers without data planes --------------------------------------------

using dequeue_fn = ox_buffer *(*)(ox_stream *);
using queue_fn = int (*)(ox_stream *, ox_buffer *);
using logtv_fn = void (*)(kel_log_level, const kel_log_topic *, const char *, int, const char *,
                          const char *, va_list);
// Looked up before main, so the data thread never runs a first-use guard.
const dequeue_fn real_dequeue = next<dequeue_fn>("ox_stream_dequeue_buffer");
const queue_fn real_queue = next<queue_fn>("ox_stream_queue_buffer");
const logtv_fn real_logtv = next<logtv_fn>("ox_log_logtv");

std::atomic<uint32_t> planeless_left{0};
std::atomic<uint32_t> planeless_back{0};
std::atomic<ox_buffer *> planeless_held{nullptr};
kel_buffer planeless_planes{}; // no metas, no datas
ox_buffer planeless{&planeless_planes, nullptr, 0, 0, 0};

} // namespace

host_spy_record host_spy_get() {
    return record;
}

void host_spy_reset() {
    record = host_spy_record{};
    fail_op = OX_CONTROL_OP_COUNT;
    tracing = true;
    trace.clear();
    set_names.clear();
    sets_created = 0;
    alloc_probe_watch_calloc_from("libombrix-module-ostrel-sink", record_freed, nullptr);
}

std::vector<std::string> host_spy_trace() {
    return trace;
}

void host_spy_trace_clear() {
    trace.clear();
}

void host_spy_fail_module_call(ox_control_op op, int err) {
    fail_op = op;
    fail_err = err;
}

void host_spy_planeless_buffers(uint32_t count) {
    planeless_back = 0;
    planeless_left.store(count, std::memory_order_release);
}

uint32_t host_spy_planeless_returned() {
    return planeless_back.load(std::memory_order_acquire);
}

extern "C" {

OX_EXPORT ox_core *ox_context_connect(ox_context *context, ox_properties *props,
                                      size_t user_data_size) {
    using fn = ox_core *(*)(ox_context *, ox_properties *, size_t);
    static fn real = next<fn>("ox_context_connect");
    bool mine = from_module(__builtin_return_address(0));
    if (mine) {
        const char *remote = props != nullptr ? ox_properties_get(props, "remote.name") : nullptr;
        record.connect_remote = remote != nullptr ? remote : "(absent)";
        arm_if(OX_CONTROL_CONTEXT_CONNECT);
    }
    std::string name = mine && tracing ? set_name(props) : "";
    ox_core *core = real(context, props, user_data_size);
    if (mine) {
        record.connects++;
        record.connected_core = core;
        spy_on_core(core);
        if (tracing) note("connect " + name + (core != nullptr ? " -> core" : " -> null"));
    }
    return core;
}

OX_EXPORT void *ox_context_get_object(ox_context *context, const char *type) {
    using fn = void *(*)(ox_context *, const char *);
    static fn real = next<fn>("ox_context_get_object");
    void *object = real(context, type);
    if (from_module(__builtin_return_address(0))) {
        if (object != nullptr && type != nullptr && strcmp(type, OX_TYPE_INTERFACE_Core) == 0)
            spy_on_core(static_cast<ox_core *>(object));
        if (tracing)
            note(std::string("get_object ") + or_null(type) +
                 (object != nullptr ? " -> core" : " -> null"));
    }
    return object;
}

OX_EXPORT int ox_core_disconnect(ox_core *core) {
    using fn = int (*)(ox_core *);
    static fn real = next<fn>("ox_core_disconnect");
    if (from_module(__builtin_return_address(0))) {
        record.disconnects++;
        if (tracing) note("core_disconnect");
    }
    return real(core);
}

OX_EXPORT int ox_impl_module_schedule_destroy(ox_impl_module *module) {
    using fn = int (*)(ox_impl_module *);
    static fn real = next<fn>("ox_impl_module_schedule_destroy");
    if (from_module_only_entry(__builtin_return_address(0))) {
        record.schedule_destroys++;
        if (tracing) note("schedule_destroy");
    }
    return real(module);
}

OX_EXPORT void ox_impl_module_add_listener(ox_impl_module *module, kel_hook *listener,
                                           const ox_impl_module_events *events, void *data) {
    using fn = void (*)(ox_impl_module *, kel_hook *, const ox_impl_module_events *, void *);
    static fn real = next<fn>("ox_impl_module_add_listener");
    bool mine = note_listener(__builtin_return_address(0), "module", events, data,
                              record.module_events, record.module_data);
    real(module, listener, events, data);
    if (mine) watch_hook(listener, "module");
}

OX_EXPORT int ox_impl_module_update_properties(ox_impl_module *module, const kel_dict *dict) {
    using fn = int (*)(ox_impl_module *, const kel_dict *);
    static fn real = next<fn>("ox_impl_module_update_properties");
    if (traced(__builtin_return_address(0)))
        note("update_properties " + std::to_string(dict != nullptr ? dict->n_items : 0) + " items");
    return real(module, dict);
}

OX_EXPORT void ox_proxy_add_listener(ox_proxy *proxy, kel_hook *listener,
                                     const ox_proxy_events *events, void *data) {
    using fn = void (*)(ox_proxy *, kel_hook *, const ox_proxy_events *, void *);
    static fn real = next<fn>("ox_proxy_add_listener");
    bool mine = note_listener(__builtin_return_address(0), "proxy", events, data,
                              record.proxy_events, record.proxy_data);
    real(proxy, listener, events, data);
    if (mine) watch_hook(listener, "proxy");
}

OX_EXPORT ox_stream *ox_stream_new(ox_core *core, const char *name, ox_properties *props) {
    using fn = ox_stream *(*)(ox_core *, const char *, ox_properties *);
    static fn real = next<fn>("ox_stream_new");
    bool mine = from_module(__builtin_return_address(0));
    if (mine) {
        record.stream_news++;
        record.stream_name = name != nullptr ? name : "(null)";
        arm_if(OX_CONTROL_STREAM_NEW);
        if (tracing) note(std::string("stream_new ") + or_null(name) + " " + set_name(props));
    }
    return real(core, name, props);
}

OX_EXPORT void ox_stream_add_listener(ox_stream *stream, kel_hook *listener,
                                      const ox_stream_events *events, void *data) {
    using fn = void (*)(ox_stream *, kel_hook *, const ox_stream_events *, void *);
    static fn real = next<fn>("ox_stream_add_listener");
    bool mine = note_listener(__builtin_return_address(0), "stream", events, data,
                              record.stream_events, record.stream_data);
    real(stream, listener, events, data);
    if (mine) watch_hook(listener, "stream");
}

OX_EXPORT int ox_stream_connect(ox_stream *stream, enum kel_direction direction, uint32_t target_id,
                                uint32_t flags, const struct kel_pod **params, uint32_t n_params) {
    using fn = int (*)(ox_stream *, kel_direction, uint32_t, uint32_t, const kel_pod **, uint32_t);
    static fn real = next<fn>("ox_stream_connect");
    if (from_module(__builtin_return_address(0))) {
        record.connect_direction = direction;
        record.connect_target = target_id;
        record.connect_flags = flags;
        record.connect_n_params = n_params;
        arm_if(OX_CONTROL_STREAM_CONNECT);
        if (tracing) note("stream_connect");
    }
    return real(stream, direction, target_id, flags, params, n_params);
}

OX_EXPORT void ox_stream_destroy(ox_stream *stream) {
    using fn = void (*)(ox_stream *);
    static fn real = next<fn>("ox_stream_destroy");
    if (traced(__builtin_return_address(0))) note("stream_destroy");
    real(stream);
}

// [data] Allocates nothing; looks at its caller only while armed.
OX_EXPORT ox_buffer *ox_stream_dequeue_buffer(ox_stream *stream) {
    ox_buffer *b = real_dequeue(stream);
    if (b == nullptr || planeless_left.load(std::memory_order_acquire) == 0) return b;
    if (!from_module(__builtin_return_address(0))) return b;
    planeless_left.fetch_sub(1, std::memory_order_acq_rel);
    planeless.size = b->size;
    planeless.requested = b->requested;
    planeless.time = b->time;
    planeless.user_data = b->user_data;
    planeless_held.store(b, std::memory_order_release);
    return &planeless;
}

// [data]
OX_EXPORT int ox_stream_queue_buffer(ox_stream *stream, ox_buffer *buffer) {
    if (buffer == &planeless) {
        buffer = planeless_held.exchange(nullptr, std::memory_order_acq_rel);
        planeless_back.fetch_add(1, std::memory_order_acq_rel);
    }
    return real_queue(stream, buffer);
}

// [any] The module's lines are traced by their format, which holds no
// varying pointer; the data thread's only forward.
OX_EXPORT void ox_log_logt(enum kel_log_level level, const struct kel_log_topic *topic,
                           const char *file, int line, const char *func, const char *fmt, ...) {
    if (traced(__builtin_return_address(0))) {
        static const char letters[] = "?EWIDT";
        char letter = level >= KEL_LOG_LEVEL_NONE && level <= KEL_LOG_LEVEL_TRACE
                          ? letters[static_cast<int>(level)]
                          : '?';
        note(std::string("log ") + letter + " " + or_null(fmt));
    }
    va_list args;
    va_start(args, fmt);
    real_logtv(level, topic, file, line, func, fmt, args);
    va_end(args);
}

OX_EXPORT ox_properties *ox_properties_new(const char *key, ...) {
    // Rebuilt from the pairs: there is no va_list form to forward to.
    using fn = ox_properties *(*)(const char *, ...);
    static fn real = next<fn>("ox_properties_new");
    bool mine = from_module(__builtin_return_address(0));
    if (mine) arm_if(OX_CONTROL_PROPERTIES_NEW);
    ox_properties *props = real(nullptr);
    std::string pairs;
    if (props != nullptr) {
        va_list args;
        va_start(args, key);
        for (const char *k = key; k != nullptr; k = va_arg(args, const char *)) {
            const char *v = va_arg(args, const char *);
            ox_properties_set(props, k, v);
            pairs += std::string(" ") + k + "=" + or_null(v);
        }
        va_end(args);
    }
    if (mine && tracing) note(name_new_set(props) + " = new" + pairs);
    return props;
}

OX_EXPORT ox_properties *ox_properties_new_string(const char *str) {
    using fn = ox_properties *(*)(const char *);
    static fn real = next<fn>("ox_properties_new_string");
    bool mine = from_module(__builtin_return_address(0));
    if (mine) arm_if(OX_CONTROL_PROPERTIES_NEW_STRING);
    ox_properties *props = real(str);
    if (mine && tracing) note(name_new_set(props) + " = new_string " + or_null(str));
    return props;
}

OX_EXPORT void ox_properties_free(ox_properties *props) {
    using fn = void (*)(ox_properties *);
    static fn real = next<fn>("ox_properties_free");
    if (traced(__builtin_return_address(0))) note("properties_free " + set_name(props));
    real(props);
}

OX_EXPORT int ox_properties_set(ox_properties *props, const char *key, const char *value) {
    using fn = int (*)(ox_properties *, const char *, const char *);
    static fn real = next<fn>("ox_properties_set");
    if (traced(__builtin_return_address(0)))
        note("set " + set_name(props) + " " + or_null(key) + "=" + or_null(value));
    return real(props, key, value);
}

OX_EXPORT int ox_properties_setf(ox_properties *props, const char *key, const char *format, ...) {
    using fn = int (*)(ox_properties *, const char *, const char *, va_list);
    static fn real = next<fn>("ox_properties_setva");
    if (traced(__builtin_return_address(0))) {
        char text[256] = "(null)";
        if (format != nullptr) {
            va_list args;
            va_start(args, format);
            vsnprintf(text, sizeof(text), format, args);
            va_end(args);
        }
        note("setf " + set_name(props) + " " + or_null(key) + "=" + text);
    }
    va_list args;
    va_start(args, format);
    int res = real(props, key, format, args);
    va_end(args);
    return res;
}

OX_EXPORT int ox_properties_update_string(ox_properties *props, const char *str, size_t size) {
    using fn = int (*)(ox_properties *, const char *, size_t);
    static fn real = next<fn>("ox_properties_update_string");
    if (traced(__builtin_return_address(0)))
        note("update " + set_name(props) + " " +
             (str != nullptr ? std::string(str, size) : std::string("(null)")));
    return real(props, str, size);
}

} // extern "C"
