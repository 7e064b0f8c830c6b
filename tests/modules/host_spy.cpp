// See host_spy.h. Runs on the main thread only, like the calls it wraps.

#include "host_spy.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "ombrix/ombrix.h"

namespace {

host_spy_record record;
ox_control_op fail_op = OX_CONTROL_OP_COUNT;
int fail_err = 0;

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

bool from_module(void *caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           strstr(info.dli_fname, "libombrix-module-ostrel-sink") != nullptr;
}

} // namespace

host_spy_record host_spy_get() {
    return record;
}

void host_spy_reset() {
    record = host_spy_record{};
    fail_op = OX_CONTROL_OP_COUNT;
}

void host_spy_fail_module_call(ox_control_op op, int err) {
    fail_op = op;
    fail_err = err;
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
    ox_core *core = real(context, props, user_data_size);
    if (mine) {
        record.connects++;
        record.connected_core = core;
    }
    return core;
}

OX_EXPORT int ox_core_disconnect(ox_core *core) {
    using fn = int (*)(ox_core *);
    static fn real = next<fn>("ox_core_disconnect");
    if (from_module(__builtin_return_address(0))) record.disconnects++;
    return real(core);
}

OX_EXPORT int ox_impl_module_schedule_destroy(ox_impl_module *module) {
    using fn = int (*)(ox_impl_module *);
    static fn real = next<fn>("ox_impl_module_schedule_destroy");
    if (from_module(__builtin_return_address(0))) record.schedule_destroys++;
    return real(module);
}

OX_EXPORT ox_stream *ox_stream_new(ox_core *core, const char *name, ox_properties *props) {
    using fn = ox_stream *(*)(ox_core *, const char *, ox_properties *);
    static fn real = next<fn>("ox_stream_new");
    bool mine = from_module(__builtin_return_address(0));
    if (mine) {
        record.stream_news++;
        record.stream_name = name != nullptr ? name : "(null)";
        arm_if(OX_CONTROL_STREAM_NEW);
    }
    return real(core, name, props);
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
    }
    return real(stream, direction, target_id, flags, params, n_params);
}

OX_EXPORT ox_properties *ox_properties_new(const char *key, ...) {
    // Rebuilt from the pairs: there is no va_list form to forward to.
    using fn = ox_properties *(*)(const char *, ...);
    static fn real = next<fn>("ox_properties_new");
    if (from_module(__builtin_return_address(0))) arm_if(OX_CONTROL_PROPERTIES_NEW);
    ox_properties *props = real(nullptr);
    if (props == nullptr) return nullptr;
    va_list args;
    va_start(args, key);
    for (const char *k = key; k != nullptr; k = va_arg(args, const char *)) {
        const char *v = va_arg(args, const char *);
        ox_properties_set(props, k, v);
    }
    va_end(args);
    return props;
}

OX_EXPORT ox_properties *ox_properties_new_string(const char *str) {
    using fn = ox_properties *(*)(const char *);
    static fn real = next<fn>("ox_properties_new_string");
    if (from_module(__builtin_return_address(0))) arm_if(OX_CONTROL_PROPERTIES_NEW_STRING);
    return real(str);
}

} // extern "C"
