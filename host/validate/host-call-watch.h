// Watches a loaded module's calls into the host library. The module's
// references to the host's functions (its PLT and GOT slots) are pointed at
// wrappers that pass each call on. Once the module has been destroyed, or
// when a call names a host object that is gone, the call is recorded with the
// place it came from and not carried out, so that a module calling the host
// after its end is named instead of reading freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace validate::host_calls {

// [main] Points the references of the loaded object at `path` to host
// functions at the wrappers. Done before the host loads it (the caller holds
// it loaded with dlopen), the calls of its initialisation are seen too. The number of references
// redirected, or a negative errno value (-ENOENT: no such object is loaded, -ENOTSUP: not on this
// processor).
int watch(const char *path);
// [main] The module has been destroyed: later calls are refused. Cleared by
// the next watch().
void mark_destroyed();

// The host objects the module made through watched calls (its cores and
// streams), the first `n` of a kind into `out`; their number.
enum class object_kind { core, stream };
size_t objects_made(object_kind kind, void **out, size_t n);
// [main] `object` is gone ("on a stream already destroyed"): later calls
// that name it are refused.
void mark_gone(const void *object, const char *what);

struct refused_call {
    const char *function;  // "ox_stream_destroy"
    const char *why;       // "after its destroy", "on a stream already destroyed"
    uintptr_t call_offset; // the return address, relative to the module's base
};
// [main] Calls refused since the last watch(), and the first `n` of them.
uint64_t refused(refused_call *first, size_t n);

// [main] "ox_stream_destroy() on a stream already destroyed, from sink_free",
// one text per distinct function and caller, "; "-joined; empty when none.
std::string describe_refused(const char *module_path);

} // namespace validate::host_calls
