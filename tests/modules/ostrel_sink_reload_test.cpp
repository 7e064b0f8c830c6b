// Loading and unloading the sink many times in one process, several
// instances alive at once, each with its own arguments: nothing of them may
// stay behind (host objects, open files, mappings; leaks fail the
// AddressSanitizer build).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sink_test_util.h"

using namespace sink_test;

namespace {

struct instance {
    ox_impl_module *module;
    std::string name;
};

// Loads `n` instances with distinct arguments, checks each got its own, and
// destroys them all, which unloads the shared object.
void cycle(host &h, int first, int n) {
    std::vector<instance> alive;
    for (int i = first; i < first + n; i++) {
        std::string name = "sink-" + std::to_string(i);
        std::string args = "node.name=" + name + " audio.rate=" + std::to_string(8000 + i) +
                           (i % 3 == 0 ? " stream.props={ audio.format=F32 }" : "");
        ox_impl_module *m = h.load(args.c_str());
        ASSERT_NE(m, nullptr) << args;
        alive.push_back({m, name});
    }
    for (uint32_t i = 0; i < alive.size(); i++) {
        ox_stream *s = h.stream(i);
        ASSERT_NE(s, nullptr);
        const char *got = ox_properties_get(ox_stream_get_properties(s), "node.name");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(alive[i].name, got);
    }
    // Destroy out of order, so the unload happens with the last one.
    for (size_t i = 1; i < alive.size(); i += 2)
        ox_impl_module_destroy(alive[i].module);
    for (size_t i = 0; i < alive.size(); i += 2)
        ox_impl_module_destroy(alive[i].module);
    h.drain();
}

} // namespace

TEST(OstrelSinkReload, ThousandLoadsLeaveNothingBehind) {
    host h;
    constexpr int per_cycle = 4;
    constexpr int loads = 1000;

    // Warm up: the first loads map the object and settle the host's and the
    // loader's own caches, at both ends of the rates used below (the rate
    // sets the size of the sink's level ring, and a sanitizer's allocator
    // opens a region per size once).
    cycle(h, 0, per_cycle);
    cycle(h, loads - per_cycle, per_cycle);
    ox_control_counts before = counts();
    size_t fds = count_fds();
    size_t maps = count_maps();

    for (int i = per_cycle; i < loads; i += per_cycle) {
        cycle(h, i, per_cycle);
        if (HasFatalFailure()) return;
    }

    EXPECT_EQ(counts(), before);
    EXPECT_EQ(count_fds(), fds);
    // Mappings may merge or be given back, never pile up: an object left
    // mapped by an unload adds several a load, thousands here. A sanitizer's
    // allocator may still open a region for a size it meets late, and a
    // thread's stack may not be given back yet, hence the small slack.
    EXPECT_LE(count_maps(), maps + 4);
}
