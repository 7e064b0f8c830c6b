// Listeners that destroy what an event is about, from inside the event: a
// module destroying its stream or core from each of the host's events, and
// a daemon destroying the module or the whole context from the context's,
// the module's and the core's events. The host must go on without touching
// what went (the asan build sees any use after free) and leave nothing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "host_test_util.h"

namespace {

using hosttest::env;
using hosttest::log_capture;

std::string fixture_props(const std::string &more = "graph.clock=free") {
    return std::string("module.dir=") + FIXTURE_DIR + " " + more;
}

// What the test does to bring the event about, after loading the module.
enum class then { run, drop_core, core_error, unload };

void bring_about(env &e, ox_impl_module *&m, then t) {
    hosttest::drain(e.loop);
    switch (t) {
    case then::run: break;
    case then::drop_core: ox_control_core_drop(e.core()); break;
    case then::core_error:
        ox_control_core_error(e.core(), OX_CORE_OBJECT_ID, 1, -EIO, "test");
        break;
    case then::unload:
        ox_impl_module_destroy(m);
        m = nullptr;
        break;
    }
    hosttest::drain(e.loop);
    if (e.context != nullptr && t != then::unload) ox_control_run_cycles(e.context, 4);
}

TEST(Teardown, ModuleMayDestroyItsStreamOrCoreInsideEveryEvent) {
    struct when {
        const char *args;
        then t;
    };
    const when cases[] = {
        {"destroy=stream on=connecting", then::run},
        {"destroy=stream on=paused", then::run},
        {"destroy=stream on=add_buffer", then::run},
        {"destroy=stream on=streaming", then::run},
        {"destroy=stream on=initialized", then::run},
        {"destroy=stream on=process", then::run},
        // the test tone cannot be made at 99 Hz: the link fails after the
        // buffers were handed out
        {"destroy=stream on=error rate=99", then::run},
        {"destroy=stream on=remove_buffer rate=99", then::run},
        {"destroy=stream on=remove_buffer", then::drop_core},
        {"destroy=stream on=unconnected", then::drop_core},
        {"destroy=stream on=proxy_destroy", then::drop_core},
        {"destroy=stream on=core_error", then::core_error},
        {"destroy=stream on=destroy", then::unload},
        {"destroy=stream on=module_destroy", then::unload},
        {"destroy=core on=core_error", then::core_error},
        {"destroy=core on=proxy_destroy", then::drop_core},
        {"destroy=core on=paused connect=true", then::run},
        {"destroy=core on=add_buffer connect=true", then::run},
        {"destroy=core on=streaming connect=true", then::run},
        {"destroy=core on=remove_buffer connect=true rate=99", then::run},
        {"destroy=core on=error connect=true rate=99", then::run},
        {"destroy=core on=module_destroy connect=true", then::unload},
    };
    auto before = hosttest::counts();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        log_capture cap;
        {
            env e(fixture_props().c_str());
            ox_impl_module *m =
                ox_context_load_module(e.context, "fixture-destroyer", c.args, nullptr);
            ASSERT_NE(m, nullptr) << cap.all();
            bring_about(e, m, c.t);
            EXPECT_EQ(cap.count("fixture-destroyer: destroyed"), 1u) << cap.all();
        }
        EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
    }
}

// A daemon's listener that destroys the module, or the context, in one event.
struct daemon_side {
    env *e = nullptr;
    ox_impl_module *module = nullptr;
    std::string on;
    bool context = false; // destroys the context, else the module
    int done = 0;
    kel_hook context_hook{}, module_hook{}, proxy_hook{}, core_hook{};

    void destroy_in(const char *event) {
        if (on != event || done++ > 0) return;
        if (context) {
            ox_context *ctx = e->context;
            e->context = nullptr; // the test's env does not destroy it again
            ox_context_destroy(ctx);
        } else {
            ox_impl_module *m = module;
            module = nullptr;
            ox_impl_module_destroy(m);
        }
    }
    static const ox_context_events context_events;
    static const ox_impl_module_events module_events;
    static const ox_proxy_events proxy_events;
    static const ox_core_events core_events;
};

daemon_side *of(void *d) {
    return static_cast<daemon_side *>(d);
}
const ox_context_events daemon_side::context_events = {
    OX_VERSION_CONTEXT_EVENTS,
    [](void *d, const ox_node_info *) { of(d)->destroy_in("node_linked"); },
    [](void *d, const ox_node_info *, const char *) { of(d)->destroy_in("node_failed"); },
    [](void *d, const ox_node_info *, const ox_node_stats *) {
        of(d)->destroy_in("node_unlinked");
    },
    [](void *d) { of(d)->destroy_in("playback_end"); },
};
const ox_impl_module_events daemon_side::module_events = {
    OX_VERSION_IMPL_MODULE_EVENTS,
    [](void *d) { of(d)->destroy_in("module_destroy"); },
    [](void *d) { of(d)->destroy_in("module_free"); },
    nullptr,
    nullptr,
};
const ox_proxy_events daemon_side::proxy_events = {
    OX_VERSION_PROXY_EVENTS,
    [](void *d) { of(d)->destroy_in("proxy_destroy"); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
const ox_core_events daemon_side::core_events = {
    OX_VERSION_CORE_EVENTS,
    nullptr,
    nullptr,
    nullptr,
    [](void *d, uint32_t, int, int, const char *) { of(d)->destroy_in("core_error"); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A short WAV file of silence, written by hand: 16-bit stereo at 48000 Hz.
std::string silent_wav(uint32_t frames) {
    std::string path = testing::TempDir() + "ombrix-teardown-" + std::to_string(getpid()) + ".wav";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    uint32_t data = frames * 4, riff = 36 + data, fmt_size = 16, rate = 48000, bytes = rate * 4;
    uint16_t pcm = 1, channels = 2, align = 4, bits = 16;
    fwrite("RIFF", 1, 4, f), fwrite(&riff, 4, 1, f), fwrite("WAVEfmt ", 1, 8, f);
    fwrite(&fmt_size, 4, 1, f), fwrite(&pcm, 2, 1, f), fwrite(&channels, 2, 1, f);
    fwrite(&rate, 4, 1, f), fwrite(&bytes, 4, 1, f), fwrite(&align, 2, 1, f);
    fwrite(&bits, 2, 1, f), fwrite("data", 1, 4, f), fwrite(&data, 4, 1, f);
    std::string zeros(data, '\0');
    fwrite(zeros.data(), 1, zeros.size(), f);
    fclose(f);
    return path;
}

TEST(Teardown, DaemonMayDestroyTheModuleOrTheContextInsideEveryEvent) {
    struct when {
        const char *event;
        const char *module; // and its arguments
        const char *args;
        then t;
        bool with_file; // plays a short file, whose end is an event
    };
    const when cases[] = {
        {"node_linked", "fixture-sink", "", then::run, false},
        {"node_failed", "fixture-destroyer", "rate=99", then::run, false},
        {"node_unlinked", "fixture-sink", "", then::drop_core, false},
        {"playback_end", "fixture-sink", "", then::run, true},
        {"proxy_destroy", "fixture-sink", "", then::drop_core, false},
        {"core_error", "fixture-sink", "", then::core_error, false},
        {"module_destroy", "fixture-sink", "", then::unload, false},
        {"module_free", "fixture-sink", "", then::unload, false},
    };
    std::string wav = silent_wav(1024);
    ASSERT_FALSE(wav.empty());
    auto before = hosttest::counts();
    for (const auto &c : cases) {
        for (bool whole_context : {false, true}) {
            SCOPED_TRACE(std::string(c.event) + (whole_context ? ": context" : ": module"));
            log_capture cap;
            {
                // a file plays on the real clock: the control that runs
                // free cycles does not expect the context to go inside them
                env e(fixture_props(c.with_file ? "playback.file=" + wav : "graph.clock=free")
                          .c_str());
                daemon_side d;
                d.e = &e;
                d.on = c.event;
                d.context = whole_context;
                ox_context_add_listener(e.context, &d.context_hook, &daemon_side::context_events,
                                        &d);
                ox_proxy_add_listener(reinterpret_cast<ox_proxy *>(e.core()), &d.proxy_hook,
                                      &daemon_side::proxy_events, &d);
                ox_core_add_listener(e.core(), &d.core_hook, &daemon_side::core_events, &d);
                d.module = ox_context_load_module(e.context, c.module, c.args, nullptr);
                ASSERT_NE(d.module, nullptr) << cap.all();
                ox_impl_module_add_listener(d.module, &d.module_hook, &daemon_side::module_events,
                                            &d);
                ox_impl_module *m = d.module;
                bring_about(e, m, c.t);
                if (c.with_file) hosttest::wait_for(e.loop, [&] { return d.done > 0; });
                EXPECT_EQ(d.done, 1) << cap.all();
                if (whole_context) {
                    EXPECT_EQ(e.context, nullptr);
                }
                // (a list that went left each of its hooks linked to itself)
                kel_hook_remove(&d.context_hook);
                kel_hook_remove(&d.module_hook);
                kel_hook_remove(&d.proxy_hook);
                kel_hook_remove(&d.core_hook);
            }
            EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before)) << cap.all();
        }
    }
    unlink(wav.c_str());
}

// Main-loop work that destroys the context while a control runs its cycles:
// the run ends at once, says so, and touches nothing of what went.
TEST(Teardown, ContextDestroyedWhileItsCyclesRunEndsTheRun) {
    auto before = hosttest::counts();
    log_capture cap;
    {
        env e(fixture_props().c_str());
        ASSERT_NE(ox_context_load_module(e.context, "fixture-sink", "", nullptr), nullptr);
        hosttest::drain(e.loop);
        ox_main_loop_add_timer(
            e.loop, 0,
            [](void *d) {
                auto *en = static_cast<env *>(d);
                ox_context *ctx = en->context;
                en->context = nullptr; // the env does not destroy it again
                ox_context_destroy(ctx);
            },
            &e);
        ox_context *ctx = e.context;
        // more cycles than can run before the loop's first pass
        EXPECT_EQ(ox_control_run_cycles(ctx, 100000000), -ECANCELED);
        EXPECT_EQ(e.context, nullptr);
    }
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before)) << cap.all();
}

// An entry that returns a positive value has not failed, nor succeeded: the
// load fails, and the instance is destroyed as at the end of a run before its
// code is unloaded.
TEST(Teardown, EntryReturningAPositiveValueFailsTheLoadAndEndsTheInstance) {
    auto before = hosttest::counts();
    log_capture cap;
    {
        env e(fixture_props().c_str());
        errno = 0;
        EXPECT_EQ(ox_context_load_module(e.context, "fixture-sink", "return=1", nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(cap.count("module fixture-sink: entry returned 1, which is neither 0 nor a "
                            "negative errno value"),
                  1u)
            << cap.all();
        std::string all = cap.all();
        size_t destroy = all.find("fixture-sink: destroy"), fr = all.find("fixture-sink: free");
        size_t unload = all.find("fixture-sink: unloaded");
        EXPECT_TRUE(destroy != std::string::npos && destroy < fr && fr < unload) << all;
        EXPECT_EQ(ox_control_context_get_stream(e.context, 0), nullptr);
        EXPECT_EQ(hosttest::counts().modules, before.modules);
    }
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
}

} // namespace
