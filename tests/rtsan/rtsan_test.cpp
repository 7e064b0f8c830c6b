// Runs real modules on the host's data thread under the real-time sanitizer
// runtime: a correct sink must pass thousands of cycles unreported, and a
// sink that allocates in its process callback must be reported.
#include <gtest/gtest.h>

#include "sink_test_util.h"

// The runtime is linked in whole; it must be set up before anything else
// runs, as a compiler-driven build would arrange.
extern "C" void __rtsan_init();
__attribute__((section(".preinit_array"), used)) static void (*rtsan_preinit)() = __rtsan_init;

namespace {

// Runs `cycles` cycles of `module_name` loaded from `dir` and checks that
// every buffer came back.
void run_sink(const char *dir, const char *module_name, uint64_t cycles) {
    sink_test::host host(sink_test::extra_props{{"module.dir", dir}});
    ASSERT_NE(ox_context_load_module(host.context, module_name, "", nullptr), nullptr);
    host.drain();
    ox_stream *stream = host.stream();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(ox_control_run_cycles(host.context, cycles), 0);
    ox_control_stream_stats stats{};
    ox_control_stream_get_stats(stream, &stats);
    EXPECT_GE(stats.cycles, cycles);
    EXPECT_EQ(stats.dequeued, stats.queued);
    EXPECT_GT(stats.queued, 0u);
}

TEST(RealTimeSanitizer, OstrelSinkRunsTenThousandCyclesUnreported) {
    run_sink(OSTREL_MODULE_DIR, "ostrel-sink", 10000);
}

TEST(RealTimeSanitizer, AllocationInProcessIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_sink(FIXTURE_MODULE_DIR, "rt-allocating-sink", 100),
                 "Real-time violation.*malloc");
}

} // namespace
