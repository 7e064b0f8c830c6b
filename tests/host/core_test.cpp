// Context, core and proxy: connecting, events and disconnection.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "host_test_util.h"

namespace {

using hosttest::env;

// Drives contexts, cores, streams and the main loop through the public calls and checks what the
// listeners hear. A core_probe hooks itself to a core twice, as proxy listener for the destroy
// event and as core listener for errors, and can unlink hooks from inside those events. The tests
// raise errors and drops through the ox_control calls, compare object counts before and after to
// see that nothing is left, and give deferred work its turn by draining the loop. The last test
// makes a forbidden call in a child process.
struct core_probe {
    kel_hook proxy_hook{};
    kel_hook core_hook{};
    int destroyed = 0;
    std::vector<std::string> errors;
    // Unlinks the core hook from inside the destroy event; the proxy hook stays linked and is left
    // to the test to remove.
    bool remove_core_hook_on_destroy = true;
    kel_hook *remove_on_error = nullptr;

    static void on_destroy(void *d) {
        auto *p = static_cast<core_probe *>(d);
        p->destroyed++;
        if (p->remove_core_hook_on_destroy) kel_hook_remove(&p->core_hook);
    }
    static void on_error(void *d, uint32_t id, int seq, int res, const char *message) {
        auto *p = static_cast<core_probe *>(d);
        // One error becomes one string of id, sequence, result and message, so object 0, sequence
        // 7, -EPIPE and "broken pipe" read "0 7 -32 broken pipe", EPIPE being 32 on Linux.
        p->errors.push_back(std::to_string(id) + " " + std::to_string(seq) + " " +
                            std::to_string(res) + " " + message);
        if (p->remove_on_error) {
            kel_hook_remove(p->remove_on_error); // once: a hook is removed only once
            p->remove_on_error = nullptr;
        }
    }
    static constexpr ox_proxy_events proxy_events = hosttest::proxy_events(on_destroy);
    static constexpr ox_core_events core_events = hosttest::core_events(on_error);
    void attach(ox_core *core) {
        // The core is passed as a proxy too: its destroy event comes through the proxy table, its
        // errors through the core table.
        ox_proxy_add_listener(reinterpret_cast<ox_proxy *>(core), &proxy_hook, &proxy_events, this);
        EXPECT_EQ(ox_core_add_listener(core, &core_hook, &core_events, this), 0);
    }
};

TEST(Context, HoldsItsOwnCoreUnlessToldNot) {
    env with("graph.clock=free");
    auto *core = with.core();
    ASSERT_NE(core, nullptr);
    const auto *iface = reinterpret_cast<const kel_interface *>(core);
    EXPECT_STREQ(iface->type, OX_TYPE_INTERFACE_Core);
    EXPECT_NE(iface->cb.funcs, nullptr);
    EXPECT_EQ(ox_context_get_object(with.context, "Ombrix:Interface:Other"), nullptr);
    env without("graph.clock=free context.core=false");
    EXPECT_EQ(without.core(), nullptr);
}

// Points the daemon lookup at an empty directory of its own, so that a
// daemon the user or another test runs on the default name is not reached.
struct no_daemons_around {
    // mkdtemp writes the name it picks over the six X's in place. On failure the string is
    // emptied, which the test asserts on and the destructor takes as nothing to remove.
    std::string dir = "/tmp/ombrix-core-test-XXXXXX";
    std::string saved_runtime, saved_remote;
    bool had_runtime = false, had_remote = false;
    no_daemons_around() {
        if (mkdtemp(dir.data()) == nullptr) dir.clear();
        had_runtime = save("XDG_RUNTIME_DIR", saved_runtime);
        had_remote = save("OMBRIX_REMOTE", saved_remote);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        unsetenv("OMBRIX_REMOTE");
    }
    ~no_daemons_around() {
        restore("XDG_RUNTIME_DIR", had_runtime, saved_runtime);
        restore("OMBRIX_REMOTE", had_remote, saved_remote);
        if (!dir.empty()) rmdir(dir.c_str());
    }
    // Says whether the variable was set at all, since an empty value and an unset one have to be
    // told apart when it is put back.
    static bool save(const char *name, std::string &to) {
        const char *v = getenv(name);
        if (v != nullptr) to = v;
        return v != nullptr;
    }
    static void restore(const char *name, bool had, const std::string &value) {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
};

TEST(Context, ConnectReachesOnlyTheContextsOwnGraph) {
    no_daemons_around isolated;
    ASSERT_FALSE(isolated.dir.empty());
    struct connect_case {
        const char *context_props;
        const char *remote; // null: no "remote.name" at all
        bool ok;
    };
    // With no remote.name, or an empty one, the context's own graph is meant. A name has to equal
    // the core's: ombrix-0 unless core.name says otherwise, so ombrix-0 is refused once the core
    // is called studio. The last case connects even though the context holds no core of its own.
    const connect_case cases[] = {
        {"graph.clock=free", nullptr, true},
        {"graph.clock=free", "", true},
        {"graph.clock=free", "ombrix-0", true},
        {"graph.clock=free core.name=studio", "studio", true},
        {"graph.clock=free core.name=studio", "ombrix-0", false},
        {"graph.clock=free", "elsewhere", false},
        {"graph.clock=free context.core=false", nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.context_props) + " / " + (c.remote ? c.remote : "(none)"));
        env e(c.context_props);
        // Counted before the property set is made, so a set that outlives the connect or the
        // refusal shows up as a difference.
        auto before = hosttest::counts();
        ox_properties *props = c.remote ? ox_properties_new("remote.name", c.remote, nullptr)
                                        : ox_properties_new(nullptr, nullptr);
        errno = 0;
        ox_core *core = ox_context_connect(e.context, props, 0);
        if (c.ok) {
            ASSERT_NE(core, nullptr);
            EXPECT_EQ(hosttest::counts().cores, before.cores + 1);
            EXPECT_EQ(ox_core_disconnect(core), 0);
        } else {
            EXPECT_EQ(core, nullptr);
            EXPECT_EQ(errno, ECONNREFUSED);
        }
        // the property set was taken over either way
        EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
    }
}

TEST(Core, DisconnectDeliversTheProxyDestroyOnce) {
    env e;
    ox_core *core = ox_context_connect(e.context, nullptr, 0);
    ASSERT_NE(core, nullptr);
    core_probe a, b;
    a.attach(core);
    b.attach(core);
    ox_core_disconnect(core);
    EXPECT_EQ(a.destroyed, 1);
    EXPECT_EQ(b.destroyed, 1);
    // the hooks stay safe to remove after the core is gone
    kel_hook_remove(&a.proxy_hook);
    kel_hook_remove(&b.proxy_hook);
}

TEST(Core, ErrorsReachEveryListenerEvenWhenOneRemovesAnother) {
    env e;
    core_probe a, b, c;
    a.attach(e.core());
    b.attach(e.core());
    c.attach(e.core());
    a.remove_on_error = &b.core_hook; // a removes b while the event is emitted
    ox_control_core_error(e.core(), OX_CORE_OBJECT_ID, 7, -EPIPE, "broken pipe");
    EXPECT_EQ(a.errors, std::vector<std::string>{"0 7 -32 broken pipe"});
    // b was attached after a, so it is unlinked before its turn comes and hears nothing, while c
    // behind it is still reached.
    EXPECT_TRUE(b.errors.empty());
    EXPECT_EQ(c.errors.size(), 1u);
    c.remove_on_error = &c.core_hook; // c removes itself
    ox_control_core_error(e.core(), 5, 8, -EINVAL, "bad");
    ox_control_core_error(e.core(), 5, 9, -EINVAL, "bad again");
    // a hears all three errors. c hears the first and the second, in which it unlinks itself, but
    // not the third.
    EXPECT_EQ(a.errors.size(), 3u);
    EXPECT_EQ(c.errors.size(), 2u);
    // The probes are declared after e and so go before it; a hook still linked then would leave
    // the core pointing into a dead probe. The core hooks of b and c are already gone, and a hook
    // is removed only once.
    kel_hook_remove(&a.core_hook);
    kel_hook_remove(&a.proxy_hook);
    kel_hook_remove(&b.proxy_hook);
    kel_hook_remove(&c.proxy_hook);
}

TEST(Core, DroppingTheContextsCoreEndsItsStreams) {
    env e;
    ox_core *core = e.core();
    core_probe p;
    p.attach(core);
    hosttest::stream_probe s(core);
    ASSERT_NE(s.stream, nullptr);
    ASSERT_EQ(s.connect(hosttest::make_offer({}), OX_STREAM_FLAG_AUTOCONNECT), 0);
    hosttest::drain(e.loop);
    ox_control_core_drop(core);
    EXPECT_EQ(p.destroyed, 1);
    EXPECT_EQ(e.core(), nullptr);
    ASSERT_FALSE(s.states.empty());
    EXPECT_EQ(s.states.back(), OX_STREAM_STATE_UNCONNECTED);
    // a stream outliving its core can still be destroyed
    ox_stream_destroy(s.stream);
    // The destroy event also cleared s.stream, so the probe's destructor does not destroy the
    // stream again.
    EXPECT_TRUE(s.destroyed);
    kel_hook_remove(&p.proxy_hook);
}

TEST(Core, InjectedConnectFailureTakesOverTheProperties) {
    env e;
    auto before = hosttest::counts();
    ox_control_fail(OX_CONTROL_CONTEXT_CONNECT, EHOSTDOWN, 0, 1);
    errno = 0;
    EXPECT_EQ(ox_context_connect(e.context, ox_properties_new("a", "b", nullptr), 0), nullptr);
    EXPECT_EQ(errno, EHOSTDOWN);
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
    ox_control_reset();
}

TEST(MainLoop, DeferredCallsRunOnALaterPassAndTimersFire) {
    ox_main_loop *loop = ox_main_loop_new();
    ASSERT_NE(loop, nullptr);
    int calls = 0;
    auto bump = [](void *d) { ++*static_cast<int *>(d); };
    // Invoking just queues the call, so the count stays 0 until a pass runs it.
    ASSERT_EQ(ox_main_loop_invoke(loop, bump, &calls), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ox_main_loop_iterate(loop, 0), 1);
    EXPECT_EQ(calls, 1);
    int fired = 0;
    ASSERT_GT(ox_main_loop_add_timer(loop, 1, bump, &fired), 0);
    int cancelled = 0;
    int id = ox_main_loop_add_timer(loop, 1, bump, &cancelled);
    ox_main_loop_remove_timer(loop, id);
    EXPECT_TRUE(hosttest::wait_for(loop, [&] { return fired == 1; }));
    EXPECT_EQ(cancelled, 0);
    // quit from a timer ends run
    ox_main_loop_add_timer(
        loop, 1, [](void *l) { ox_main_loop_quit(static_cast<ox_main_loop *>(l)); }, loop);
    EXPECT_EQ(ox_main_loop_run(loop), 0);
    ox_main_loop_destroy(loop);
}

} // namespace

namespace {

// A process callback on the data thread that makes a main-thread call.
struct misbehaving_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    static void process(void *d) {
        auto *self = static_cast<misbehaving_sink *>(d);
        ox_stream_disconnect(self->stream);
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process);
};

// Does everything from creating the context on, as the whole of it has to happen in the child that
// is to die.
void run_misbehaving_sink() {
    hosttest::env e;
    misbehaving_sink s;
    s.stream = ox_stream_new(e.core(), "misbehaving", nullptr);
    ox_stream_add_listener(s.stream, &s.hook, &misbehaving_sink::events, &s);
    auto offer = hosttest::make_offer({});
    const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
    ox_stream_connect(s.stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET,
                      OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS, params, 1);
    hosttest::drain(e.loop);
    ox_control_run_cycles(e.context, 1);
}

TEST(ThreadRoles, MainThreadCallFromTheDataThreadAbortsLoudly) {
    // The threadsafe style starts the test binary afresh for the child instead of just forking,
    // since a fork would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        run_misbehaving_sink(),
        "ox_stream_disconnect\\(\\) is a main-thread call and was made on the data thread");
}

} // namespace
