// Runs real modules on the host's data thread under the real-time sanitizer
// runtime: a correct sink must pass thousands of cycles unreported, and a
// sink that allocates in its process callback must be reported.
#include <gtest/gtest.h>

#include "ombrix/control.h"
#include "ombrix/daemon.h"
#include "ombrix/ombrix.h"

// The runtime is linked in whole; it must be set up before anything else
// runs, as a compiler-driven build would arrange.
extern "C" void __rtsan_init();
__attribute__((section(".preinit_array"), used)) static void (*rtsan_preinit)() = __rtsan_init;

namespace {

struct graph_host {
    ox_main_loop *loop = nullptr;
    ox_context *context = nullptr;

    explicit graph_host(const char *module_dir) {
        static int argc = 1;
        static char arg0[] = "rtsan-test";
        static char *argv0[] = {arg0, nullptr};
        static char **argv = argv0;
        ox_init(&argc, &argv);
        ox_log_set_level(KEL_LOG_LEVEL_WARN);
        loop = ox_main_loop_new();
        context = ox_context_new(
            loop, ox_properties_new("module.dir", module_dir, "graph.clock", "free", nullptr), 0);
    }
    ~graph_host() {
        ox_context_destroy(context);
        ox_main_loop_destroy(loop);
    }
    ox_impl_module *load(const char *name, const char *args) {
        ox_impl_module *m = ox_context_load_module(context, name, args, nullptr);
        for (int i = 0; i < 100 && ox_main_loop_iterate(loop, 0) > 0; i++) {
        }
        return m;
    }
};

// Runs `cycles` cycles of `module_name` loaded from `dir` and checks that
// every buffer came back.
void run_sink(const char *dir, const char *module_name, uint64_t cycles) {
    graph_host host(dir);
    ASSERT_NE(host.load(module_name, ""), nullptr);
    ox_stream *stream = ox_control_context_get_stream(host.context, 0);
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
