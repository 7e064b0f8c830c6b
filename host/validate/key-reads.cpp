// See key-reads.h. The definition below is the one every module binds to,
// in every check: outside a recording it only passes the call on.
#include "key-reads.h"

#include <dlfcn.h>
#include <mutex>

#include "ombrix/properties.h"

namespace validate::key_reads {

namespace {

using get_function = const char *(*)(const ox_properties *, const char *);

// The library's definition and the objects whose own calls are not the
// module's, found once at start-up: nothing is looked up on a data thread.
struct lookup {
    get_function next = nullptr;
    const void *self_base = nullptr;    // the validator's executable
    const void *library_base = nullptr; // libombrix
};

const void *object_base(const void *address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

lookup resolve() {
    lookup l;
    l.next = reinterpret_cast<get_function>(dlsym(RTLD_NEXT, "ox_properties_get"));
    l.self_base = object_base(reinterpret_cast<const void *>(&resolve));
    l.library_base = object_base(reinterpret_cast<const void *>(l.next));
    return l;
}

const lookup found = resolve();

// What a recording noted; a module may read from a thread of its own. The
// switch is read with the compiler's builtins: an instantiation of
// std::atomic<bool> here, built with a sanitizer, could be the one the probe
// (built without, and run before the sanitizer is set up) links to.
struct record {
    bool on = false;
    std::mutex lock;
    std::vector<std::string> keys;
};
record recorded;

void note(const void *caller, const char *key) {
    const void *base = object_base(caller);
    if (base == found.self_base || base == found.library_base) return;
    std::lock_guard<std::mutex> hold(recorded.lock);
    for (const std::string &k : recorded.keys)
        if (k == key) return;
    recorded.keys.emplace_back(key);
}

} // namespace

void begin() {
    std::lock_guard<std::mutex> hold(recorded.lock);
    recorded.keys.clear();
    __atomic_store_n(&recorded.on, true, __ATOMIC_RELAXED);
}

std::vector<std::string> end() {
    __atomic_store_n(&recorded.on, false, __ATOMIC_RELAXED);
    std::lock_guard<std::mutex> hold(recorded.lock);
    return std::move(recorded.keys);
}

} // namespace validate::key_reads

OX_API const char *ox_properties_get(const ox_properties *props, const char *key) {
    using namespace validate::key_reads;
    if (__atomic_load_n(&recorded.on, __ATOMIC_RELAXED) && key != nullptr)
        note(__builtin_return_address(0), key);
    return found.next != nullptr ? found.next(props, key) : nullptr;
}
