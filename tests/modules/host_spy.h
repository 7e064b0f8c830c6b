// Spies on a few host calls made by the sink module. The module under spy is
// a copy of the built one, linked from the same objects with its references
// to these entry points (and to calloc and free) bound to the spy's wrappers
// (-Wl,--wrap), and with this library, which the test links as well. So
// exactly the module's own calls reach the spy, however its code was
// generated; each wrapper records what the module asked for and calls the
// host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ombrix/ombrix.h"

#include "ombrix/control.h"

struct host_spy_record {
    uint32_t connects;          // ox_context_connect
    uint32_t disconnects;       // ox_core_disconnect
    uint32_t schedule_destroys; // ox_impl_module_schedule_destroy
    uint32_t stream_news;       // ox_stream_new
    // The last ox_context_connect: the "remote.name" of its property set
    // ("(absent)" when the set has none) and its result.
    std::string connect_remote;
    ox_core *connected_core;
    std::string stream_name; // name passed to the last ox_stream_new
    // The arguments of the last ox_stream_connect.
    uint32_t connect_direction;
    uint32_t connect_target;
    uint32_t connect_flags;
    uint32_t connect_n_params;
    // The event tables and user data the module registered last, as the
    // host received them (the core's through its interface's method table).
    const ox_impl_module_events *module_events;
    const ox_core_events *core_events;
    const ox_proxy_events *proxy_events;
    const ox_stream_events *stream_events;
    void *module_data, *core_data, *proxy_data, *stream_data;
};

host_spy_record host_spy_get();
// Clears the record and the trace, forgets the names of property sets, traces
// from now on on the calling thread (the main thread) and watches the next
// block the module callocs.
void host_spy_reset();

// The module's calls on the main thread since the last reset, in order, one
// short line each. Property sets are named P1, P2, ... in the order the module
// creates them; "(null)" stands for a null set. Lines:
//   "P1 = new_string <args>", "P2 = new[ key=value...]", "set P1 key=value",
//   "setf P1 key=<formatted>", "update P2 <text>", "properties_free P1",
//   "get_object <type> -> core|null", "connect P3 -> core|null",
//   "proxy listener", "core listener", "stream listener", "module listener",
//   "remove <proxy|core|stream|module> listener" (a hook the module
//   registered, taken off with kel_hook_remove), "stream_new <name> P2",
//   "stream_connect", "stream_destroy", "core_disconnect",
//   "schedule_destroy", "update_properties <n> items", "log <E|W|I|D|T>
//   <format>", and "free record" when the first block the module callocs
//   after the reset (its instance record) is freed.
std::vector<std::string> host_spy_trace();
// Empties the trace only: set names and the watched record are kept, so the
// teardown of an instance traced since the reset can be traced on its own.
void host_spy_trace_clear();

// The next `count` buffers the module dequeues come as a buffer without data
// planes (n_datas 0, no metas) carrying the real one's size, requested and
// time; when the module queues it, the real buffer goes back to the host.
// [any] for the data thread's calls; arm from the main thread.
void host_spy_planeless_buffers(uint32_t count);
// How many planeless buffers the module queued back since armed.
uint32_t host_spy_planeless_returned();

// Makes the module's next call of the operation `op` fail with `err`: right
// before that call reaches the host, the failure is injected through `fail`
// (the test's ox_control_fail), so the host's own calls of the same operation
// (such as the loader's) are left alone.
using host_spy_fail_fn = void (*)(ox_control_op op, int err, uint32_t skip, uint32_t count);
void host_spy_fail_module_call_through(host_spy_fail_fn fail, ox_control_op op, int err);
inline void host_spy_fail_module_call(ox_control_op op, int err) {
    host_spy_fail_module_call_through(ox_control_fail, op, err);
}

// The module's next calloc fails with `err` (0 cancels); whether it has.
void host_spy_fail_module_calloc(int err);
bool host_spy_calloc_failed();
