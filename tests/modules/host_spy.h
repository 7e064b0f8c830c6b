// Spies on a few host calls made by the sink module. Linking host_spy.cpp
// into a test executable (with its symbols exported) puts these definitions
// in front of the host library's, for the module's calls as for everyone's;
// each one records what the module asked for and forwards to the host.
// Only calls made from the module's own code are recorded.
#pragma once

#include <cstdint>
#include <string>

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
};

host_spy_record host_spy_get();
void host_spy_reset();

// Makes the module's next call of the operation `op` fail with `err`: right
// before that call reaches the host, the failure is injected through
// ox_control_fail, so the host's own calls of the same operation (such as the
// loader's) are left alone.
void host_spy_fail_module_call(ox_control_op op, int err);
