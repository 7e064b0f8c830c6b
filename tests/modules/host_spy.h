// Spies on a few host calls made by the sink module. Linking host_spy.cpp
// into a test executable (with its symbols exported) puts these definitions
// in front of the host library's, for the module's calls as for everyone's;
// each one records what the module asked for and forwards to the host.
// Only calls made from the module's own code are recorded.
#pragma once

#include <cstdint>
#include <string>

struct ox_core;

struct host_spy_record {
    uint32_t connects;          // ox_context_connect
    uint32_t disconnects;       // ox_core_disconnect
    uint32_t schedule_destroys; // ox_impl_module_schedule_destroy
    uint32_t stream_news;       // ox_stream_new
    // The last ox_context_connect: its property set as "key=value" pairs
    // ("key=(null)" for an absent value), in item order, and its result.
    std::string connect_props;
    ox_core *connected_core;
    std::string stream_name; // name passed to the last ox_stream_new
};

host_spy_record host_spy_get();
void host_spy_reset();
