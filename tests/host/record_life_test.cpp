// A call on a host record that ended (a stream destroyed twice, a core used
// after its disconnection, a property set freed twice) aborts with a line
// that names the call and the record, in any daemon: the record's memory is
// still the host's then, so the asan build of this test proves that nothing
// freed is read on the way.
#include <string>

#include "host_test_util.h"

namespace {

std::string with_fixtures() {
    return std::string("graph.clock=free module.dir=") + FIXTURE_DIR;
}

ox_stream *connected_stream(hosttest::env &e) {
    ox_stream *s = ox_stream_new(e.core(), "sink", nullptr);
    auto offer = hosttest::make_offer({});
    const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
    ox_stream_connect(s, KEL_DIRECTION_INPUT, OX_ANY_TARGET,
                      OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS, params, 1);
    hosttest::drain(e.loop);
    return s;
}

void nothing(void *) {}
const ox_proxy_events proxy_events = {
    OX_VERSION_PROXY_EVENTS, nothing, nullptr, nullptr, nullptr, nullptr, nullptr};
const ox_core_events core_events = {OX_VERSION_CORE_EVENTS,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

struct misuse_case {
    const char *label;
    void (*run)();
    const char *line; // a regular expression
};

const misuse_case cases[] = {
    {"stream_destroyed_twice",
     [] {
         hosttest::env e;
         ox_stream *s = connected_stream(e);
         ox_stream_destroy(s);
         ox_stream_destroy(s);
     },
     "ombrix: ox_stream_destroy on a stream already destroyed"},
    {"stream_connected_after_destroy",
     [] {
         hosttest::env e;
         ox_stream *s = ox_stream_new(e.core(), "sink", nullptr);
         ox_stream_destroy(s);
         ox_stream_connect(s, KEL_DIRECTION_INPUT, OX_ANY_TARGET, 0, nullptr, 0);
     },
     "ombrix: ox_stream_connect on a stream already destroyed"},
    // The data thread's entries check too.
    {"buffer_dequeued_after_destroy",
     [] {
         hosttest::env e;
         ox_stream *s = connected_stream(e);
         ox_stream_destroy(s);
         ox_stream_dequeue_buffer(s);
     },
     "ombrix: ox_stream_dequeue_buffer on a stream already destroyed"},
    {"core_disconnected_twice",
     [] {
         hosttest::env e;
         ox_core *c = ox_context_connect(e.context, nullptr, 0);
         ox_core_disconnect(c);
         ox_core_disconnect(c);
     },
     "ombrix: ox_core_disconnect on a core already destroyed"},
    {"stream_made_on_a_closed_core",
     [] {
         hosttest::env e;
         ox_core *c = ox_context_connect(e.context, nullptr, 0);
         ox_core_disconnect(c);
         ox_stream_new(c, "sink", nullptr);
     },
     "ombrix: ox_stream_new on a core already destroyed"},
    // ox_core_add_listener is inline: it reaches the host through the
    // interface a closed core leaves in its memory.
    {"listener_added_to_a_closed_core",
     [] {
         hosttest::env e;
         ox_core *c = ox_context_connect(e.context, nullptr, 0);
         ox_core_disconnect(c);
         kel_hook hook{};
         ox_core_add_listener(c, &hook, &core_events, nullptr);
     },
     "ombrix: ox_core_add_listener on a core already destroyed"},
    {"listener_added_to_a_closed_proxy",
     [] {
         hosttest::env e;
         ox_core *c = ox_context_connect(e.context, nullptr, 0);
         ox_core_disconnect(c);
         kel_hook hook{};
         ox_proxy_add_listener(reinterpret_cast<ox_proxy *>(c), &hook, &proxy_events, nullptr);
     },
     "ombrix: ox_proxy_add_listener on a proxy already destroyed"},
    {"properties_freed_twice",
     [] {
         ox_properties *p = ox_properties_new("a", "1", nullptr);
         ox_properties_free(p);
         ox_properties_free(p);
     },
     "ombrix: ox_properties_free on a property set already freed"},
    {"properties_read_after_free",
     [] {
         ox_properties *p = ox_properties_new("a", "1", nullptr);
         ox_properties_free(p);
         ox_properties_get(p, "a");
     },
     "ombrix: ox_properties_get on a property set already freed"},
    // A set handed to ox_stream_new is the stream's: freed by its caller as
    // well, it is found when the stream frees it.
    {"properties_freed_after_handing_them_over",
     [] {
         hosttest::env e;
         ox_properties *p = ox_properties_new("node.name", "x", nullptr);
         ox_stream *s = ox_stream_new(e.core(), "sink", p);
         ox_properties_free(p);
         ox_stream_destroy(s);
     },
     "ombrix: ox_properties_free on a property set already freed"},
    {"module_destroyed_twice",
     [] {
         hosttest::env e(with_fixtures().c_str());
         ox_impl_module *m =
             ox_context_load_module(e.context, "fixture-sink", "no-stream=true", nullptr);
         ox_impl_module_destroy(m);
         ox_impl_module_destroy(m);
     },
     "ombrix: ox_impl_module_destroy on a module already destroyed"},
    {"global_read_after_its_module",
     [] {
         hosttest::env e(with_fixtures().c_str());
         ox_impl_module *m =
             ox_context_load_module(e.context, "fixture-sink", "no-stream=true", nullptr);
         ox_global *g = ox_impl_module_get_global(m);
         ox_impl_module_destroy(m);
         ox_global_get_id(g);
     },
     "ombrix: ox_global_get_id on a module's global already destroyed"},
    {"context_destroyed_twice",
     [] {
         ox_main_loop *loop = ox_main_loop_new();
         ox_context *c = ox_context_new(loop, ox_properties_new("graph.clock", "free", nullptr), 0);
         ox_context_destroy(c);
         ox_context_destroy(c);
     },
     "ombrix: ox_context_destroy on a context already destroyed"},
    // One kind for another is named as such.
    {"stream_passed_as_a_core",
     [] {
         hosttest::env e;
         ox_stream *s = ox_stream_new(e.core(), "sink", nullptr);
         ox_core_disconnect(reinterpret_cast<ox_core *>(s));
     },
     "ombrix: ox_core_disconnect on a stream, not a core"},
};

class RecordMisuse : public ::testing::TestWithParam<misuse_case> {};

TEST_P(RecordMisuse, AbortsWithALineNamingTheCallAndTheRecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().run(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Calls, RecordMisuse, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.label); });

// A record that ended in one of its own events is still served by the host
// until the event returns, and only then ends: a second destroy inside the
// event is no misuse.
TEST(RecordLife, DestroyInsideItsOwnDestroyEventIsNoMisuse) {
    hosttest::env e;
    struct holder {
        ox_stream *stream;
        kel_hook hook{};
    } h{ox_stream_new(e.core(), "sink", nullptr)};
    static const ox_stream_events events = hosttest::stream_events(
        nullptr, [](void *d) { ox_stream_destroy(static_cast<holder *>(d)->stream); });
    ox_stream_add_listener(h.stream, &h.hook, &events, &h);
    ox_control_counts before = hosttest::counts();
    ox_stream_destroy(h.stream);
    EXPECT_EQ(hosttest::counts().streams, before.streams - 1);
}

} // namespace
