// See host_spy.h. Runs on the main thread only, like the calls it wraps.

#include "host_spy.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "ombrix/ombrix.h"

namespace {

host_spy_record record;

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

std::string describe(const ox_properties *props) {
    if (props == nullptr) return "(no set)";
    std::string out;
    for (uint32_t i = 0; i < props->dict.n_items; i++) {
        const kel_dict_item &it = props->dict.items[i];
        if (!out.empty()) out += ' ';
        out += it.key;
        out += '=';
        out += it.value != nullptr ? it.value : "(null)";
    }
    return out;
}

} // namespace

host_spy_record host_spy_get() {
    return record;
}
void host_spy_reset() {
    record = host_spy_record{};
}

extern "C" {

OX_EXPORT ox_core *ox_context_connect(ox_context *context, ox_properties *props,
                                      size_t user_data_size) {
    using fn = ox_core *(*)(ox_context *, ox_properties *, size_t);
    static fn real = next<fn>("ox_context_connect");
    bool mine = from_module(__builtin_return_address(0));
    std::string desc = mine ? describe(props) : std::string();
    ox_core *core = real(context, props, user_data_size);
    if (mine) {
        int err = errno;
        record.connects++;
        record.connect_props = desc;
        record.connected_core = core;
        errno = err;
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
    }
    return real(core, name, props);
}

} // extern "C"
