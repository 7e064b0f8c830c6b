// A free-running host context for benchmarks: the graph runs only when asked,
// as fast as the data thread can go. bench/modules includes this to load a
// real module beside the host's own fixture sink.
#pragma once

#include <cstring>
#include <vector>

#include "ombrix/control.h"
#include "ombrix/daemon.h"
#include "ombrix/ombrix.h"

namespace hostbench {

struct context {
    ox_main_loop *loop = nullptr;
    ox_context *ctx = nullptr;

    // `extra` is appended to the context's property string.
    explicit context(const char *extra = "") {
        ox_init(nullptr, nullptr);
        loop = ox_main_loop_new();
        std::string props = std::string("graph.clock=free ") + extra;
        ctx = ox_context_new(loop, ox_properties_new_string(props.c_str()), 0);
    }
    ~context() {
        ox_context_destroy(ctx);
        ox_main_loop_destroy(loop);
    }
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    ox_core *core() {
        return static_cast<ox_core *>(ox_context_get_object(ctx, OX_TYPE_INTERFACE_Core));
    }
    // Loads a module (name or path); null on failure.
    ox_impl_module *load(const char *name, const char *args) {
        return ox_context_load_module(ctx, name, args, nullptr);
    }
    // Runs the main loop until every queued state change is delivered.
    void settle() {
        for (int i = 0; i < 100 && ox_main_loop_iterate(loop, 0) > 0; i++) {
        }
    }
    int run(uint64_t cycles) { return ox_control_run_cycles(ctx, cycles); }
};

// An EnumFormat object for S16LE, 48000 Hz, FL FR, in the wire layout.
inline std::vector<uint32_t> s16_stereo_offer() {
    std::vector<uint32_t> w = {
        0,       15, 0x40003, 3, 1, 0, 4,       3, 1,       0,  2, 0, 4,     3,
        1,       0,  0x10001, 0, 4, 3, 259,     0, 0x10003, 0,  4, 4, 48000, 0,
        0x10004, 0,  4,       4, 2, 0, 0x10005, 0, 16,      13, 4, 3, 3,     4,
    };
    w[0] = uint32_t(w.size() * 4 - 8);
    return w;
}

// The host's fixture sink: it only dequeues and queues, so a cycle of it is
// what the host costs on its own.
struct fixture_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    static void process(void *d) {
        auto *self = static_cast<fixture_sink *>(d);
        ox_buffer *b = ox_stream_dequeue_buffer(self->stream);
        if (b != nullptr) ox_stream_queue_buffer(self->stream, b);
    }
    static constexpr ox_stream_events events = {OX_VERSION_STREAM_EVENTS,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                process,
                                                nullptr,
                                                nullptr,
                                                nullptr};
    // Offers S16LE, 48000 Hz, FL FR and connects with `flags`.
    bool start(ox_core *core, uint32_t flags, kel_direction dir = KEL_DIRECTION_INPUT) {
        stream = ox_stream_new(core, "bench sink", nullptr);
        if (stream == nullptr) return false;
        ox_stream_add_listener(stream, &hook, &events, this);
        auto offer = s16_stereo_offer();
        const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
        return ox_stream_connect(stream, dir, OX_ANY_TARGET, flags, params, 1) >= 0;
    }
};

// The flags a real-time sink connects with.
constexpr uint32_t rt_sink_flags =
    OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_RT_PROCESS;

} // namespace hostbench
