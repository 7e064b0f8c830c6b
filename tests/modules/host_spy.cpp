// See host_spy.h. Every __wrap_ function below is reached only from the
// spied module's code: its link turned the module's references to the entry
// point into references to the wrapper, which records and calls the real
// one. Runs on the main thread, like the calls it wraps, except the buffer,
// log and heap calls, which the data thread makes as well: on that thread
// they only forward, or swap a buffer through atomics.

#include "host_spy.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ombrix/ombrix.h"

namespace {

host_spy_record record;
ox_control_op fail_op = OX_CONTROL_OP_COUNT;
int fail_err = 0;
host_spy_fail_fn fail_through = nullptr;

// The trace is kept only on the thread that last reset the spy (the main
// thread), so the data thread never reaches it.
// Static TLS: the spy is loaded with the executable, and the data thread's
// reads of it must not allocate.
__attribute__((tls_model("initial-exec"))) thread_local bool tracing = false;
std::vector<std::string> trace;
std::map<const ox_properties *, std::string> set_names;
uint32_t sets_created = 0;
std::map<const kel_hook *, std::string> hook_kinds;

// Called at the module's call of `op`, before it is forwarded.
void arm_if(ox_control_op op) {
    if (fail_op != op) return;
    fail_through(op, fail_err, 0, 1);
    fail_op = OX_CONTROL_OP_COUNT;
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

// The module's heap: the first block it callocs after a reset is its
// instance record, watched until freed; one calloc may be made to fail.
std::atomic<bool> watch_next_calloc{false};
std::atomic<void *> watched_block{nullptr};
std::atomic<int> calloc_fail_err{0};
std::atomic<bool> calloc_failed{false};

// A listener about to be registered: one the module registers has its
// table and data recorded and is traced. Returns whether it is the module's,
// whose hook is then watched once the host has added it.
template <typename Events>
void note_listener(const char *kind, const Events *events, void *data, const Events *&events_at,
                   void *&data_at) {
    events_at = events;
    data_at = data;
    if (tracing) note(std::string(kind) + " listener");
}

// --- the core's method table ------------------------------------------------

// A core's listeners are registered through the method table its interface
// points at, not through an exported call: the cores the module obtains get
// a copy of the table whose add_listener records before forwarding. The host
// adds its own listeners directly, and the tests add none to these cores, so
// whatever comes through the copy is the module's.
const ox_core_methods *host_core_methods = nullptr;
ox_core_methods spied_core_methods;

int spied_core_add_listener(void *object, kel_hook *listener, const ox_core_events *events,
                            void *data) {
    note_listener("core", events, data, record.core_events, record.core_data);
    int res = host_core_methods->add_listener(object, listener, events, data);
    watch_hook(listener, "core");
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
    watched_block.store(nullptr);
    watch_next_calloc.store(true);
}

std::vector<std::string> host_spy_trace() {
    return trace;
}

void host_spy_trace_clear() {
    trace.clear();
}

void host_spy_fail_module_call_through(host_spy_fail_fn fail, ox_control_op op, int err) {
    fail_through = fail;
    fail_op = op;
    fail_err = err;
}

void host_spy_fail_module_calloc(int err) {
    calloc_failed.store(false);
    calloc_fail_err.store(err);
}

bool host_spy_calloc_failed() {
    return calloc_failed.load();
}

void host_spy_planeless_buffers(uint32_t count) {
    planeless_back = 0;
    planeless_left.store(count, std::memory_order_release);
}

uint32_t host_spy_planeless_returned() {
    return planeless_back.load(std::memory_order_acquire);
}

// The spied module's references to these names were bound to the wrappers
// by its link (-Wl,--wrap); each wrapper calls the real entry point by name.
extern "C" {

ox_core *__wrap_ox_context_connect(ox_context *context, ox_properties *props,
                                   size_t user_data_size) {
    const char *remote = props != nullptr ? ox_properties_get(props, "remote.name") : nullptr;
    record.connect_remote = remote != nullptr ? remote : "(absent)";
    arm_if(OX_CONTROL_CONTEXT_CONNECT);
    std::string name = tracing ? set_name(props) : "";
    ox_core *core = ox_context_connect(context, props, user_data_size);
    record.connects++;
    record.connected_core = core;
    spy_on_core(core);
    if (tracing) note("connect " + name + (core != nullptr ? " -> core" : " -> null"));
    return core;
}

void *__wrap_ox_context_get_object(ox_context *context, const char *type) {
    void *object = ox_context_get_object(context, type);
    if (object != nullptr && type != nullptr && strcmp(type, OX_TYPE_INTERFACE_Core) == 0)
        spy_on_core(static_cast<ox_core *>(object));
    if (tracing)
        note(std::string("get_object ") + or_null(type) +
             (object != nullptr ? " -> core" : " -> null"));
    return object;
}

int __wrap_ox_core_disconnect(ox_core *core) {
    record.disconnects++;
    if (tracing) note("core_disconnect");
    return ox_core_disconnect(core);
}

int __wrap_ox_impl_module_schedule_destroy(ox_impl_module *module) {
    record.schedule_destroys++;
    if (tracing) note("schedule_destroy");
    return ox_impl_module_schedule_destroy(module);
}

void __wrap_ox_impl_module_add_listener(ox_impl_module *module, kel_hook *listener,
                                        const ox_impl_module_events *events, void *data) {
    note_listener("module", events, data, record.module_events, record.module_data);
    ox_impl_module_add_listener(module, listener, events, data);
    watch_hook(listener, "module");
}

int __wrap_ox_impl_module_update_properties(ox_impl_module *module, const kel_dict *dict) {
    if (tracing)
        note("update_properties " + std::to_string(dict != nullptr ? dict->n_items : 0) + " items");
    return ox_impl_module_update_properties(module, dict);
}

void __wrap_ox_proxy_add_listener(ox_proxy *proxy, kel_hook *listener,
                                  const ox_proxy_events *events, void *data) {
    note_listener("proxy", events, data, record.proxy_events, record.proxy_data);
    ox_proxy_add_listener(proxy, listener, events, data);
    watch_hook(listener, "proxy");
}

ox_stream *__wrap_ox_stream_new(ox_core *core, const char *name, ox_properties *props) {
    record.stream_news++;
    record.stream_name = name != nullptr ? name : "(null)";
    arm_if(OX_CONTROL_STREAM_NEW);
    if (tracing) note(std::string("stream_new ") + or_null(name) + " " + set_name(props));
    return ox_stream_new(core, name, props);
}

void __wrap_ox_stream_add_listener(ox_stream *stream, kel_hook *listener,
                                   const ox_stream_events *events, void *data) {
    note_listener("stream", events, data, record.stream_events, record.stream_data);
    ox_stream_add_listener(stream, listener, events, data);
    watch_hook(listener, "stream");
}

int __wrap_ox_stream_connect(ox_stream *stream, enum kel_direction direction, uint32_t target_id,
                             uint32_t flags, const struct kel_pod **params, uint32_t n_params) {
    record.connect_direction = direction;
    record.connect_target = target_id;
    record.connect_flags = flags;
    record.connect_n_params = n_params;
    arm_if(OX_CONTROL_STREAM_CONNECT);
    if (tracing) note("stream_connect");
    return ox_stream_connect(stream, direction, target_id, flags, params, n_params);
}

void __wrap_ox_stream_destroy(ox_stream *stream) {
    if (tracing) note("stream_destroy");
    ox_stream_destroy(stream);
}

// [data] Allocates nothing.
ox_buffer *__wrap_ox_stream_dequeue_buffer(ox_stream *stream) {
    ox_buffer *b = ox_stream_dequeue_buffer(stream);
    if (b == nullptr || planeless_left.load(std::memory_order_acquire) == 0) return b;
    planeless_left.fetch_sub(1, std::memory_order_acq_rel);
    planeless.size = b->size;
    planeless.requested = b->requested;
    planeless.time = b->time;
    planeless.user_data = b->user_data;
    planeless_held.store(b, std::memory_order_release);
    return &planeless;
}

// [data]
int __wrap_ox_stream_queue_buffer(ox_stream *stream, ox_buffer *buffer) {
    if (buffer == &planeless) {
        buffer = planeless_held.exchange(nullptr, std::memory_order_acq_rel);
        planeless_back.fetch_add(1, std::memory_order_acq_rel);
    }
    return ox_stream_queue_buffer(stream, buffer);
}

// [any] The module's lines are traced by their format, which holds no
// varying pointer; the data thread's only forward.
void __wrap_ox_log_logt(enum kel_log_level level, const struct kel_log_topic *topic,
                        const char *file, int line, const char *func, const char *fmt, ...) {
    if (tracing) {
        static const char letters[] = "?EWIDT";
        char letter = level >= KEL_LOG_LEVEL_NONE && level <= KEL_LOG_LEVEL_TRACE
                          ? letters[static_cast<int>(level)]
                          : '?';
        note(std::string("log ") + letter + " " + or_null(fmt));
    }
    va_list args;
    va_start(args, fmt);
    ox_log_logtv(level, topic, file, line, func, fmt, args);
    va_end(args);
}

ox_properties *__wrap_ox_properties_new(const char *key, ...) {
    // Rebuilt from the pairs: there is no va_list form to forward to.
    arm_if(OX_CONTROL_PROPERTIES_NEW);
    ox_properties *props = ox_properties_new(nullptr);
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
    if (tracing) note(name_new_set(props) + " = new" + pairs);
    return props;
}

ox_properties *__wrap_ox_properties_new_string(const char *str) {
    arm_if(OX_CONTROL_PROPERTIES_NEW_STRING);
    ox_properties *props = ox_properties_new_string(str);
    if (tracing) note(name_new_set(props) + " = new_string " + or_null(str));
    return props;
}

void __wrap_ox_properties_free(ox_properties *props) {
    if (tracing) note("properties_free " + set_name(props));
    ox_properties_free(props);
}

int __wrap_ox_properties_set(ox_properties *props, const char *key, const char *value) {
    if (tracing) note("set " + set_name(props) + " " + or_null(key) + "=" + or_null(value));
    return ox_properties_set(props, key, value);
}

int __wrap_ox_properties_setf(ox_properties *props, const char *key, const char *format, ...) {
    if (tracing) {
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
    int res = ox_properties_setva(props, key, format, args);
    va_end(args);
    return res;
}

int __wrap_ox_properties_update_string(ox_properties *props, const char *str, size_t size) {
    if (tracing)
        note("update " + set_name(props) + " " +
             (str != nullptr ? std::string(str, size) : std::string("(null)")));
    return ox_properties_update_string(props, str, size);
}

// [any]
void *__wrap_calloc(size_t n, size_t size) {
    if (int err = calloc_fail_err.exchange(0); err != 0) {
        calloc_failed.store(true);
        errno = err;
        return nullptr;
    }
    void *block = calloc(n, size);
    if (block != nullptr && watch_next_calloc.exchange(false)) watched_block.store(block);
    return block;
}

// [any]
void __wrap_free(void *block) {
    if (block != nullptr && watched_block.load(std::memory_order_relaxed) == block &&
        watched_block.exchange(nullptr) == block && tracing)
        note("free record");
    free(block);
}

} // extern "C"
