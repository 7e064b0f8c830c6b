// A client's core in this process against a real daemon process: streams
// of a remote core behave as those of the context's own (process on the data
// thread or the main loop, disconnect and connect again, the node's counts),
// the daemon negotiates the offer, and the daemon's death reaches the core's
// and the streams' listeners in order.
#include <csignal>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "host_test_util.h"

using hosttest::make_offer;
using hosttest::stream_probe;
using hosttest::wait_for;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;

namespace {

constexpr uint32_t rt_flags =
    OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_RT_PROCESS;
constexpr uint32_t main_flags = OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS;

// What reaches a core's listeners and the context's, in order.
struct journal {
    std::vector<std::string> events;
    const stream_probe *watch = nullptr; // its state changes so far, at each event
    std::vector<size_t> states_then;
    std::vector<ox_node_stats> unlinked;
    kel_hook core_hook{}, proxy_hook{}, context_hook{};
    void note() { states_then.push_back(watch ? watch->states.size() : 0); }
    static void on_error(void *d, uint32_t id, int, int res, const char *message) {
        static_cast<journal *>(d)->note();
        static_cast<journal *>(d)->events.push_back("error " + std::to_string(id) + " " +
                                                    std::to_string(res) + " " + message);
    }
    static void on_destroy(void *d) {
        static_cast<journal *>(d)->note();
        static_cast<journal *>(d)->events.push_back("destroy");
    }
    static void on_unlinked(void *d, const ox_node_info *, const ox_node_stats *st) {
        static_cast<journal *>(d)->unlinked.push_back(*st);
    }
    void attach(ox_context *ctx, ox_core *core) {
        static constexpr ox_core_events ce = hosttest::core_events(on_error);
        static constexpr ox_proxy_events pe = hosttest::proxy_events(on_destroy);
        static constexpr ox_context_events xe = {OX_VERSION_CONTEXT_EVENTS, nullptr, nullptr,
                                                 on_unlinked, nullptr};
        ox_core_add_listener(core, &core_hook, &ce, this);
        ox_proxy_add_listener(reinterpret_cast<ox_proxy *>(core), &proxy_hook, &pe, this);
        ox_context_add_listener(ctx, &context_hook, &xe, this);
    }
};

bool streaming(const stream_probe &p) {
    return !p.states.empty() && p.states.back() == OX_STREAM_STATE_STREAMING;
}

} // namespace

TEST(RemoteClient, StreamsOfARemoteCoreWorkAsTheContextsOwn) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve"}));
    ASSERT_TRUE(serving());
    auto before = hosttest::counts();
    {
        hosttest::env e("context.graph=false");
        EXPECT_EQ(ox_context_get_object(e.context, OX_TYPE_INTERFACE_Core), nullptr);
        ox_core *core = ox_context_connect(e.context, nullptr, 0);
        ASSERT_NE(core, nullptr) << strerror(errno);
        journal j;
        j.attach(e.context, core);
        stream_probe rt(core), on_main(core);
        ASSERT_EQ(rt.connect(make_offer({}), rt_flags), 0);
        ASSERT_EQ(on_main.connect(make_offer({.rate = 44100}), main_flags), 0);
        ASSERT_TRUE(wait_for(
            e.loop, [&] { return rt.processed.load() > 20 && on_main.processed.load() > 20; }));
        EXPECT_TRUE(streaming(rt) && streaming(on_main));
        EXPECT_EQ(rt.process_off_main.load(), rt.processed.load());
        EXPECT_EQ(on_main.process_off_main.load(), 0u);
        ox_remote_stats st{};
        ASSERT_EQ(ox_remote_get_stats("ombrix-0", &st), 0);
        EXPECT_EQ(st.nodes, 2u);

        // disconnected: the daemon's counts come back; connected again, it runs again
        ASSERT_EQ(ox_stream_disconnect(on_main.stream), 0);
        EXPECT_EQ(on_main.states.back(), OX_STREAM_STATE_UNCONNECTED);
        ASSERT_EQ(j.unlinked.size(), 1u);
        EXPECT_GT(j.unlinked[0].cycles, 20u);
        EXPECT_EQ(j.unlinked[0].rate, 44100u);
        EXPECT_EQ(j.unlinked[0].cycles_no_buffer, 0u);
        uint64_t seen = on_main.processed.load();
        ASSERT_EQ(on_main.connect(make_offer({}), main_flags), 0);
        ASSERT_TRUE(wait_for(e.loop, [&] { return on_main.processed.load() > seen + 10; }));
        EXPECT_TRUE(streaming(on_main));

        // an offer the daemon does not serve fails there, with its reason
        stream_probe video(core);
        ASSERT_EQ(video.connect(make_offer({.media_type = 2}), rt_flags), 0);
        ASSERT_TRUE(wait_for(e.loop, [&] {
            return !video.states.empty() && video.states.back() == OX_STREAM_STATE_ERROR;
        }));
        EXPECT_NE(video.errors.back().find("only raw audio is served"), std::string::npos)
            << video.errors.back();
        ox_core_disconnect(core);
        EXPECT_EQ(j.events, std::vector<std::string>{"destroy"});
    }
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
    ox_remote_stats st{};
    ASSERT_EQ(ox_remote_get_stats("ombrix-0", &st), 0);
    EXPECT_EQ(st.nodes, 0u);
    EXPECT_EQ(st.regions, 0u);
}

TEST(RemoteClient, ADaemonGoneIsTheCoresErrorThenItsStreamsThenItsProxy) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start({"serve", "--name", "brief"}));
    ASSERT_TRUE(serving("brief"));
    hosttest::env e("context.graph=false remote.name=brief");
    ox_core *core = ox_context_connect(e.context, nullptr, 0);
    ASSERT_NE(core, nullptr);
    journal j;
    j.attach(e.context, core);
    stream_probe s(core);
    j.watch = &s;
    ASSERT_EQ(s.connect(make_offer({}), rt_flags), 0);
    ASSERT_TRUE(wait_for(e.loop, [&] { return s.processed.load() > 5; }));
    daemon.signal(SIGKILL);
    daemon.wait_end();
    size_t states_before = s.states.size();
    ASSERT_TRUE(wait_for(e.loop, [&] { return j.events.size() == 2; }));
    EXPECT_EQ(j.events[0], "error 0 -32 connection to brief lost");
    EXPECT_EQ(j.events[1], "destroy");
    // the stream went unconnected in between, and is still there
    EXPECT_EQ(j.states_then[0], states_before);
    EXPECT_EQ(j.states_then[1], states_before + 1);
    EXPECT_EQ(s.states.back(), OX_STREAM_STATE_UNCONNECTED);
    EXPECT_EQ(ox_stream_get_state(s.stream, nullptr), OX_STREAM_STATE_UNCONNECTED);
    EXPECT_STREQ(ox_context_get_lost_remote(e.context), "brief");
    EXPECT_EQ(ox_stream_connect(s.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, rt_flags, nullptr, 0),
              -EPIPE);
}

// Which graph a connection reaches is the host's choice: the context's own
// under its own name, else the daemon serving the connection's
// "remote.name", or when that is absent or empty the context's, then
// $OMBRIX_REMOTE, then "ombrix-0".
TEST(RemoteClient, WhichGraphAConnectionReaches) {
    runtime_dir dir;
    const char *names[] = {"ombrix-0", "studio", "envname"};
    process daemons[3];
    ASSERT_TRUE(daemons[0].start({"serve"}));
    ASSERT_TRUE(daemons[1].start({"serve", "--name", "studio"}));
    // a daemon's default name comes from $OMBRIX_REMOTE too
    ASSERT_TRUE(daemons[2].start({"serve"}, "2", 0, {"OMBRIX_REMOTE=envname"}));
    for (const char *n : names)
        ASSERT_TRUE(serving(n)) << n;
    struct route {
        const char *context, *connect, *env; // connect: "remote.name" or null
        const char *reaches;                 // null: the context's own graph
    };
    const route routes[] = {
        {"context.graph=false", nullptr, nullptr, "ombrix-0"},
        {"context.graph=false", nullptr, "envname", "envname"},
        {"context.graph=false remote.name=studio", nullptr, "envname", "studio"},
        {"context.graph=false remote.name=studio", "", "envname", "studio"},
        {"context.graph=false remote.name=studio", "envname", nullptr, "envname"},
        {"graph.clock=free core.name=studio", "studio", nullptr, nullptr},
        {"graph.clock=free", "studio", nullptr, "studio"},
    };
    auto clients = [&](const char *name) {
        ox_remote_stats st{};
        EXPECT_EQ(ox_remote_get_stats(name, &st), 0) << name;
        return st.clients;
    };
    for (const auto &r : routes) {
        SCOPED_TRACE(std::string(r.context) + " / " + (r.connect ? r.connect : "(none)") + " / " +
                     (r.env ? r.env : "(none)"));
        if (r.env != nullptr)
            setenv("OMBRIX_REMOTE", r.env, 1);
        else
            unsetenv("OMBRIX_REMOTE");
        uint64_t before[3];
        for (int k = 0; k < 3; k++)
            before[k] = clients(names[k]);
        hosttest::env e(r.context);
        ASSERT_NE(e.context, nullptr);
        ox_properties *props =
            r.connect ? ox_properties_new("remote.name", r.connect, nullptr) : nullptr;
        ox_core *core = ox_context_connect(e.context, props, 0);
        ASSERT_NE(core, nullptr) << strerror(errno);
        for (int k = 0; k < 3; k++) {
            bool reached = r.reaches != nullptr && strcmp(r.reaches, names[k]) == 0;
            EXPECT_EQ(clients(names[k]), before[k] + (reached ? 1 : 0)) << names[k];
        }
        ox_core_disconnect(core);
        // the daemon lets the client go before the next case counts
        for (int k = 0; k < 3; k++)
            for (int tries = 0; tries < 250 && clients(names[k]) != before[k]; tries++)
                usleep(20000);
    }
    unsetenv("OMBRIX_REMOTE");
}
