// Helpers for host tests: a loop and context per test, a log capture, a
// wait that dispatches the main loop, and a hand-written format offer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/control.h"
#include "ombrix/daemon.h"
#include "ombrix/ombrix.h"

namespace hosttest {

// A stream event table with only these slots filled, the rest empty.
constexpr ox_stream_events stream_events(void (*process)(void *), void (*destroy)(void *) = nullptr,
                                         void (*state_changed)(void *, ox_stream_state,
                                                               ox_stream_state,
                                                               const char *) = nullptr) {
    // Slots not named here start out null. The function is constexpr so that probes can keep their
    // table as a static member, which outlives the hooks that point to it.
    ox_stream_events ev{};
    ev.version = OX_VERSION_STREAM_EVENTS;
    ev.destroy = destroy;
    ev.state_changed = state_changed;
    ev.process = process;
    return ev;
}

// Proxy and core event tables with only these slots filled.
constexpr ox_proxy_events proxy_events(void (*destroy)(void *)) {
    ox_proxy_events ev{};
    ev.version = OX_VERSION_PROXY_EVENTS;
    ev.destroy = destroy;
    return ev;
}
constexpr ox_core_events core_events(void (*error)(void *, uint32_t, int, int, const char *)) {
    ox_core_events ev{};
    ev.version = OX_VERSION_CORE_EVENTS;
    ev.error = error;
    return ev;
}

// Every log line, from any thread.
struct log_capture {
    std::mutex lock;
    std::vector<std::string> lines;
    // May be called on any thread, hence the lock; the text comes with a length and is copied into
    // a string of the capture's own.
    static void sink(void *data, const char *line, size_t len) {
        auto *self = static_cast<log_capture *>(data);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.emplace_back(line, len);
    }
    // Registers this very object, so it has to stay where it is. The destructor sets no sink
    // instead of the one before, so captures have to follow one another and not nest.
    log_capture() { ox_control_set_log_sink(sink, this); }
    ~log_capture() { ox_control_set_log_sink(nullptr, nullptr); }
    size_t count(const std::string &needle) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto &l : lines)
            if (l.find(needle) != std::string::npos) n++;
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> g(lock);
        std::string s;
        for (const auto &l : lines)
            s += l;
        return s;
    }
};

inline ox_control_counts counts() {
    ox_control_counts c{};
    ox_control_get_counts(&c);
    return c;
}

inline bool same_counts(const ox_control_counts &a, const ox_control_counts &b) {
    return a.properties == b.properties && a.cores == b.cores && a.streams == b.streams &&
           a.buffers == b.buffers && a.modules == b.modules;
}

// Dispatches the loop until `pred` holds or `seconds` pass.
inline bool wait_for(ox_main_loop *loop, const std::function<bool()> &pred, double seconds = 10.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The predicate is tried before the first pass and again after the last, so a condition that
    // already holds costs no dispatch. The bounded wait in a pass lets a change made by the data
    // thread be noticed too.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ox_main_loop_iterate(loop, 10);
    }
    return true;
}

// Runs every pass that has work, without waiting.
inline void drain(ox_main_loop *loop) {
    // Stops at the first pass that reports no work, and after 100 passes in any case, so a
    // callback that keeps queueing itself cannot hang the test.
    for (int i = 0; i < 100 && ox_main_loop_iterate(loop, 0) > 0; i++) {
    }
}

// A loop and a context, created from a property string.
struct env {
    ox_main_loop *loop = nullptr;
    ox_context *context = nullptr;
    explicit env(const char *props = "graph.clock=free") {
        ox_init(nullptr, nullptr);
        loop = ox_main_loop_new();
        // The context is null when the properties are refused, which some tests are after, so
        // check it before use.
        context = ox_context_new(loop, ox_properties_new_string(props), 0);
    }
    ~env() {
        ox_context_destroy(context);
        ox_main_loop_destroy(loop);
    }
    // Asked for anew at each call, so it turns null once the core has been dropped, or if the
    // context was made without one.
    ox_core *core() {
        return static_cast<ox_core *>(ox_context_get_object(context, OX_TYPE_INTERFACE_Core));
    }
};

// Writes pods in the wire layout: 8-byte headers, bodies padded to 8.
struct pod_writer {
    std::vector<uint8_t> bytes;
    void u32(uint32_t v) {
        uint8_t b[4];
        memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
    }
    void pad() {
        while (bytes.size() % 8)
            bytes.push_back(0);
    }
    void patch(size_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }
};

struct offer_desc {
    uint32_t media_type = 1;    // audio
    uint32_t media_subtype = 1; // raw
    uint32_t format = 259;      // S16LE
    uint32_t rate = 48000;
    uint32_t channels = 2;
    std::vector<uint32_t> position = {3, 4}; // FL FR
    bool choice_format = false;              // the format as an Enum choice
    // When false, the format property is left out and choice_format has no effect.
    bool with_format = true;
    uint32_t object_id = 3; // EnumFormat
};

inline std::vector<uint8_t> make_offer(const offer_desc &s) {
    pod_writer w;
    w.u32(0); // size, patched below
    w.u32(15);
    w.u32(0x40003);
    w.u32(s.object_id);
    // Adds 24 bytes: key, a zero word, a header of size 4 and type 3, the value, and a zero word
    // that fills the 4-byte body up to 8.
    auto prop_id = [&](uint32_t key, uint32_t v) {
        w.u32(key), w.u32(0), w.u32(4), w.u32(3), w.u32(v), w.u32(0);
    };
    auto prop_int = [&](uint32_t key, uint32_t v) {
        w.u32(key), w.u32(0), w.u32(4), w.u32(4), w.u32(v), w.u32(0);
    };
    prop_id(1, s.media_type);
    prop_id(2, s.media_subtype);
    if (s.with_format) {
        if (s.choice_format) {
            // Enum choice: default first, then two alternatives
            w.u32(0x10001), w.u32(0);
            // The body is 16 bytes of fixed words, the next four written, and three 4-byte values:
            // 28, filled up to 32 by the pad.
            w.u32(16 + 3 * 4), w.u32(19);
            w.u32(3), w.u32(0), w.u32(4), w.u32(3);
            w.u32(s.format), w.u32(283), w.u32(259);
            w.pad();
        } else {
            prop_id(0x10001, s.format);
        }
    }
    prop_int(0x10003, s.rate);
    prop_int(0x10004, s.channels);
    if (!s.position.empty()) {
        w.u32(0x10005), w.u32(0);
        // Two channels give 8 + 8 = 16 and need no padding; three give 20 and are padded to 24.
        w.u32(8 + 4 * uint32_t(s.position.size())), w.u32(13);
        w.u32(4), w.u32(3);
        for (uint32_t p : s.position)
            w.u32(p);
        w.pad();
    }
    // The size leaves out the outer 8-byte header. The default offer has 16 bytes of start, five
    // properties of 24 and 32 for the positions, 168 in all, so 160 is written.
    w.patch(0, uint32_t(w.bytes.size() - 8));
    return w.bytes;
}

// A stream with recorded events, created directly on a core.
struct stream_probe {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    std::vector<ox_stream_state> states;
    std::vector<std::string> errors;
    std::vector<bool> states_on_main;
    // Atomic because process may run on the data thread while the test reads the count.
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> process_off_main{0};
    std::atomic<bool> destroyed{false};
    std::thread::id main_id = std::this_thread::get_id();
    bool dequeue_and_queue = true;

    static void on_destroy(void *d) {
        auto *p = static_cast<stream_probe *>(d);
        p->destroyed = true;
        kel_hook_remove(&p->hook);
        // Tells the destructor that the stream is gone, so it is not destroyed twice.
        p->stream = nullptr;
    }
    static void on_state(void *d, ox_stream_state, ox_stream_state state, const char *error) {
        auto *p = static_cast<stream_probe *>(d);
        p->states.push_back(state);
        // Kept in step with states: the same index in the three vectors is the same event, with an
        // empty text for no error.
        p->errors.push_back(error ? error : "");
        p->states_on_main.push_back(std::this_thread::get_id() == p->main_id);
    }
    static void on_process(void *d) {
        auto *p = static_cast<stream_probe *>(d);
        if (std::this_thread::get_id() != p->main_id)
            p->process_off_main.fetch_add(1, std::memory_order_relaxed);
        if (p->dequeue_and_queue) {
            ox_buffer *b = ox_stream_dequeue_buffer(p->stream);
            if (b != nullptr) ox_stream_queue_buffer(p->stream, b);
        }
        p->processed.fetch_add(1, std::memory_order_relaxed);
    }
    static constexpr ox_stream_events events = stream_events(on_process, on_destroy, on_state);

    stream_probe(ox_core *core, const char *props = nullptr, const char *name = "probe") {
        stream = ox_stream_new(core, name, props ? ox_properties_new_string(props) : nullptr);
        if (stream != nullptr) ox_stream_add_listener(stream, &hook, &events, this);
    }
    ~stream_probe() {
        if (stream != nullptr) ox_stream_destroy(stream);
    }
    int connect(const std::vector<uint8_t> &offer, uint32_t flags) {
        // Points into offer, which is often a temporary of the caller's and lives just until the
        // call is over.
        const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
        return ox_stream_connect(stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, flags, params, 1);
    }
};

} // namespace hosttest
