// Shared set-up for the ostrel sink tests: a host main loop and context, the
// real module loaded through the host's loader, and a capture of log lines.
#pragma once

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/control.h"
#include "ombrix/daemon.h"
#include "ombrix/ombrix.h"

#ifndef OSTREL_MODULE_DIR
#error "OSTREL_MODULE_DIR must name the directory of the built modules"
#endif
// Where the host loads the module from: the built module's directory, or the
// spied copy's (host_spy.h).
#ifndef OSTREL_LOAD_DIR
#define OSTREL_LOAD_DIR OSTREL_MODULE_DIR
#endif

inline bool operator==(const ox_control_counts &a, const ox_control_counts &b) {
    return a.properties == b.properties && a.cores == b.cores && a.streams == b.streams &&
           a.buffers == b.buffers && a.modules == b.modules;
}

inline std::ostream &operator<<(std::ostream &os, const ox_control_counts &c) {
    return os << "{properties " << c.properties << ", cores " << c.cores << ", streams "
              << c.streams << ", buffers " << c.buffers << ", modules " << c.modules << "}";
}

namespace sink_test {

constexpr const char *module_name = "ostrel-sink";
constexpr const char *topic = "mod.ostrel-sink";

// One captured line, split into what the tests compare.
struct log_line {
    char level; // 'E', 'W', 'I', 'D' or 'T'
    std::string topic;
    std::string text; // the formatted message, without the trailing newline
    std::string raw;
};

// Collects every line the host logs while it is installed. Lines may come
// from the data thread.
class log_capture {
  public:
    log_capture() { ox_control_set_log_sink(&log_capture::sink, this); }
    ~log_capture() { ox_control_set_log_sink(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<log_line> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // The lines of the module's topic.
    std::vector<log_line> module_lines() {
        std::vector<log_line> out;
        for (auto &l : lines())
            if (l.topic == topic) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

    static log_line parse(const char *line, size_t len);

  private:
    static void sink(void *data, const char *line, size_t len) {
        auto *self = static_cast<log_capture *>(data);
        log_line l = parse(line, len);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->lines_.push_back(std::move(l));
    }

    std::mutex lock_;
    std::vector<log_line> lines_;
};

// The host writes "<level letter> <date> <time> [<topic>] <file>:<line>
// <function>(): <text>"; the level letter, the topic and the text are
// compared.
inline log_line log_capture::parse(const char *line, size_t len) {
    log_line l;
    l.raw.assign(line, len);
    while (!l.raw.empty() && (l.raw.back() == '\n' || l.raw.back() == '\r'))
        l.raw.pop_back();
    l.level = l.raw.empty() ? '?' : l.raw[0];
    size_t open = l.raw.find(" [");
    size_t close = open == std::string::npos ? open : l.raw.find("] ", open);
    if (close != std::string::npos) {
        l.topic = l.raw.substr(open + 2, close - open - 2);
        size_t text = l.raw.find("(): ", close);
        if (text != std::string::npos) l.text = l.raw.substr(text + 4);
    }
    return l;
}

// True when the captured line ends with `text`.
inline bool ends_with(const std::string &s, const std::string &text) {
    return s.size() >= text.size() && s.compare(s.size() - text.size(), text.size(), text) == 0;
}

using extra_props = std::vector<std::pair<const char *, const char *>>;

inline ox_control_counts counts() {
    ox_control_counts c{};
    ox_control_get_counts(&c);
    return c;
}

// A main loop and a context that loads modules from the build tree. The
// graph is free-running unless asked otherwise, so cycles run only when a
// test asks for them.
struct host {
    ox_main_loop *loop = nullptr;
    ox_context *context = nullptr;

    explicit host(const extra_props &extra = {}) {
        static int argc = 1;
        static char arg0[] = "ostrel-sink-test";
        static char *argv0[] = {arg0, nullptr};
        static char **argv = argv0;
        ox_init(&argc, &argv);
        ox_control_reset();
        loop = ox_main_loop_new();
        ox_properties *props =
            ox_properties_new("module.dir", OSTREL_LOAD_DIR, "graph.clock", "free", nullptr);
        for (auto &[k, v] : extra)
            ox_properties_set(props, k, v);
        context = ox_context_new(loop, props, 0);
    }
    ~host() {
        if (context != nullptr) ox_context_destroy(context);
        if (loop != nullptr) ox_main_loop_destroy(loop);
        ox_control_reset();
        ox_log_set_patterns("");
        ox_log_set_level(KEL_LOG_LEVEL_WARN);
    }
    host(const host &) = delete;
    host &operator=(const host &) = delete;

    // Loads an instance and lets the host finish what it defers to the main
    // loop (negotiating and linking the stream).
    ox_impl_module *load(const char *args) {
        ox_impl_module *m = ox_context_load_module(context, module_name, args, nullptr);
        int err = errno;
        drain();
        errno = err;
        return m;
    }
    // Runs every piece of main-loop work that is ready, such as a scheduled
    // module destruction.
    void drain() {
        for (int i = 0; i < 100 && ox_main_loop_iterate(loop, 0) > 0; i++) {
        }
    }
    ox_stream *stream(uint32_t index = 0) { return ox_control_context_get_stream(context, index); }
    ox_core *own_core() {
        return static_cast<ox_core *>(ox_context_get_object(context, OX_TYPE_INTERFACE_Core));
    }
};

// Sets the module topic's effective level.
inline void set_module_level(kel_log_level level) {
    std::string pattern = std::string(topic) + ":" + std::to_string(static_cast<int>(level));
    ASSERT_EQ(ox_log_set_patterns(pattern.c_str()), 0);
}

inline size_t count_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

inline size_t count_maps() {
    size_t n = 0;
    if (FILE *f = fopen("/proc/self/maps", "r")) {
        int c;
        while ((c = fgetc(f)) != EOF)
            if (c == '\n') n++;
        fclose(f);
    }
    return n;
}

} // namespace sink_test
