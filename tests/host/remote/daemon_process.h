// Real daemon and client processes of the built ombrix for the tests, each
// in its own runtime directory (XDG_RUNTIME_DIR set to a temporary one).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "command_runner.h"
#include "ombrix/daemon.h"

namespace remotetest {

using cmdtest::count_of;

// One process of the built ombrix with its output gathered.
struct process : cmdtest::process {
    using cmdtest::process::start;
    // Starts ombrix with `args`; `debug` is OMBRIX_DEBUG; `uid` > 0 runs it
    // as that user; `env` adds to its environment.
    bool start(const std::vector<std::string> &args, const char *debug = "2", uid_t uid = 0,
               const std::vector<std::string> &env = {}) {
        cmdtest::command c;
        c.argv = {OMBRIX_BIN};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.env = {std::string("OMBRIX_DEBUG=") + debug};
        c.env.insert(c.env.end(), env.begin(), env.end());
        c.uid = uid;
        return start(c);
    }
};

// A runtime directory of the test's own, in XDG_RUNTIME_DIR for the test
// and everything it starts.
struct runtime_dir {
    std::string path;
    runtime_dir() {
        char tmpl[] = "/tmp/ombrix-remote-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        path = d ? d : "";
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        unsetenv("OMBRIX_REMOTE");
    }
    ~runtime_dir() {
        std::string cmd = "rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
    }
    std::string socket(const std::string &name = "ombrix-0") const { return path + "/" + name; }
};

// Waits until a daemon answers a stats request on `name`.
inline bool serving(const char *name = "ombrix-0", double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ox_remote_stats st{};
    while (ox_remote_get_stats(name, &st) != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The cycles the graph of the daemon serving `name` has run, or -1.
inline long long graph_cycles(const char *name = "ombrix-0") {
    long long cycles = -1;
    const ox_graph_events events = {
        .version = OX_VERSION_GRAPH_EVENTS,
        .node = nullptr,
        .link = nullptr,
        .info = [](void *d,
                   const ox_graph_info *i) { *static_cast<long long *>(d) = (long long)i->cycles; },
    };
    char why[256] = "";
    if (ox_remote_get_graph(name, &events, &cycles, why, sizeof(why)) != 0) return -1;
    return cycles;
}

// Waits until the daemon's graph has run `n` more cycles than when asked: on
// a loaded machine a stretch of wall time may hold fewer cycles than it
// spans (the graph's clock starts over after a stall).
inline bool wait_cycles(long long n, const char *name = "ombrix-0", double seconds = 20) {
    long long from = graph_cycles(name);
    if (from < 0) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (graph_cycles(name) < from + n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The daemon's records after something ended are those it had before: every
// count but the clients' (the asking connection is one of them either way).
inline void expect_same_records(const ox_remote_stats &after, const ox_remote_stats &base) {
    EXPECT_EQ(after.nodes, base.nodes);
    EXPECT_EQ(after.regions, base.regions);
    EXPECT_EQ(after.streams, base.streams);
    EXPECT_EQ(after.cores, base.cores);
    EXPECT_EQ(after.buffers, base.buffers);
    EXPECT_EQ(after.properties, base.properties);
    EXPECT_EQ(after.descriptors, base.descriptors);
}

// A number in a summary line: the one before `unit` (" frames").
inline long long number_before(const std::string &text, const std::string &unit) {
    size_t p = text.find(unit);
    if (p == std::string::npos) return -1;
    size_t b = text.rfind(' ', p - 1);
    return atoll(text.c_str() + (b == std::string::npos ? 0 : b + 1));
}

// The number that follows `label` in `text`, or -1.
inline long long number_after(const std::string &text, const std::string &label) {
    size_t p = text.find(label);
    return p == std::string::npos ? -1 : atoll(text.c_str() + p + label.size());
}

// What a recorder said of what it took: "took F frames of node N "NAME" from
// its frame S, delay D frames ...".
struct taken {
    long long frames, first, delay, lost;
};

inline taken taken_of(const std::string &out) {
    size_t p = out.find(" took ");
    std::string line = p == std::string::npos ? "" : out.substr(p);
    return {number_after(line, " took "), number_after(line, "from its frame "),
            number_after(line, "delay "), number_before(line, " frames lost")};
}

// The summary line of the ostrel sink that client `pid` made (its node is
// named after the process), or "".
inline std::string summary_of(const std::string &text, pid_t pid) {
    std::string name = "\"ostrel-sink-" + std::to_string(pid) + "-1\": ";
    size_t p = text.find(name);
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

} // namespace remotetest
