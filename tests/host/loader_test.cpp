// The module loader, with fixture modules loaded through it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "host_test_util.h"

namespace {

using hosttest::env;
using hosttest::log_capture;

// Loads fixture modules into real contexts and reads the outcome from three places: the returned
// pointer with errno, the object counts, and the lines the fixture logs from its load, entry,
// destroy, free and unload steps. The arguments given to a fixture choose what it does, such as
// failing with a given errno, scheduling its own destruction or connecting. Tests that keep their
// context take the counts after making it, so that its own objects do not show as a leak, and
// drain the loop before judging what a scheduled destroy has done.
std::string fixture_props() {
    return std::string("graph.clock=free module.dir=") + FIXTURE_DIR;
}

// Position of the first line holding `needle`, or -1.
long line_of(log_capture &cap, const std::string &needle) {
    std::lock_guard<std::mutex> g(cap.lock);
    for (size_t i = 0; i < cap.lines.size(); i++)
        if (cap.lines[i].find(needle) != std::string::npos) return long(i);
    return -1;
}

TEST(Loader, TopicIsRegisteredOnLoadAndUnregisteredOnUnload) {
    env e(fixture_props().c_str());
    // Set before the load, so the pattern has to take effect on a topic that is registered later;
    // level 4 is the debug level checked below.
    ASSERT_EQ(ox_log_set_patterns("mod.fixture-*:4"), 0);
    log_capture cap;
    ox_impl_module *m =
        ox_context_load_module(e.context, "fixture-sink", "no-stream=true", nullptr);
    ASSERT_NE(m, nullptr) << cap.all();
    const kel_log_topic *t = ox_control_log_topic_find("mod.fixture-sink");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->has_custom_level);
    EXPECT_EQ(t->level, KEL_LOG_LEVEL_DEBUG);
    EXPECT_STREQ(ox_properties_get(ox_control_module_get_info(m), "module.description"),
                 "fixture sink");
    ox_impl_module_destroy(m);
    EXPECT_EQ(ox_control_log_topic_find("mod.fixture-sink"), nullptr);
    // load hook, entry, destroy, free, unload hook: in this order
    long load = line_of(cap, "fixture-sink: loaded"), init = line_of(cap, "fixture-sink: init");
    long destroy = line_of(cap, "fixture-sink: destroy"), fr = line_of(cap, "fixture-sink: free");
    long unload = line_of(cap, "fixture-sink: unloaded");
    // A missing line has position -1. As each position must be greater than the one before,
    // testing the first against 0 covers them all.
    EXPECT_TRUE(load >= 0 && load < init && init < destroy && destroy < fr && fr < unload)
        << cap.all();
    ox_log_set_patterns("");
}

TEST(Loader, ScheduledDestroyHappensOnALaterPassOnlyOnce) {
    env e(fixture_props().c_str());
    log_capture cap;
    auto before = hosttest::counts();
    ox_impl_module *m =
        ox_context_load_module(e.context, "fixture-sink", "schedule=true no-stream=true", nullptr);
    ASSERT_NE(m, nullptr) << cap.all();
    // scheduled twice inside the entry; nothing destroyed yet
    EXPECT_EQ(cap.count("fixture-sink: scheduled"), 1u);
    EXPECT_EQ(cap.count("fixture-sink: destroy"), 0u);
    EXPECT_EQ(hosttest::counts().modules, before.modules + 1);
    ox_impl_module_schedule_destroy(m); // also harmless
    // However often it was asked for, the destroy runs in this drain, and once.
    hosttest::drain(e.loop);
    EXPECT_EQ(cap.count("fixture-sink: destroy"), 1u);
    EXPECT_EQ(cap.count("fixture-sink: free"), 1u);
    EXPECT_EQ(cap.count("fixture-sink: unloaded"), 1u);
    EXPECT_EQ(hosttest::counts().modules, before.modules);
}

TEST(Loader, RefusalsGiveOneClearLineAndLeaveNothing) {
    struct refusal {
        const char *name;
        const char *args;
        int err;
        const char *line;
    };
    // One character over the cap, and declared before the table, which keeps just a pointer to its
    // text.
    const std::string too_long(OX_PROPERTIES_TEXT_MAX + 1, 'a');
    // The number after fail= is the errno the load must fail with: 13 is EACCES and 22 EINVAL on
    // Linux. With schedule=true the entry asks for its own destruction as well as failing, and
    // that request must come to nothing.
    const refusal cases[] = {
        {"fixture-sink", too_long.c_str(), E2BIG, "argument string longer than the 16 MiB cap"},
        {"no-such-module", nullptr, ENOENT, "can't find"},
        {"/nonexistent/dir/libx.so", nullptr, ENOENT, "can't find"},
        {"fixture-noentry", nullptr, ENOSYS, "has no entry point ombrix__module_init"},
        {"fixture-sink", "fail=13", EACCES, "initialisation failed: Permission denied"},
        {"fixture-sink", "fail=22 schedule=true", EINVAL, "initialisation failed"},
        {"fixture-sink", "not a property string {", EINVAL, "initialisation failed"},
    };
    env e(fixture_props().c_str());
    auto before = hosttest::counts();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture cap;
        errno = 0;
        EXPECT_EQ(
            ox_context_load_module(e.context, c.name, c.args, ox_properties_new("k", "v", nullptr)),
            nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(cap.count(c.line), 1u) << cap.all();
        EXPECT_EQ(cap.count("[ox.module]"), 1u) << cap.all();
        // Gives a destroy that was still pending its chance to run, so that the checks after it
        // would catch it.
        hosttest::drain(e.loop);
        EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
        EXPECT_EQ(cap.count("fixture-sink: destroy"), 0u);
    }
    // a refused entry was unloaded: its unload hook ran
    log_capture cap;
    EXPECT_EQ(ox_context_load_module(e.context, "fixture-sink", "fail=5", nullptr), nullptr);
    EXPECT_EQ(cap.count("fixture-sink: unloaded"), 1u);
}

TEST(Loader, ModuleDirectoryComesFromTheContextOrAPath) {
    {
        env e(fixture_props().c_str());
        ox_impl_module *m =
            ox_context_load_module(e.context, "fixture-sink", "no-stream=true", nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(ox_properties_get(ox_impl_module_get_properties(m), "module.name"),
                     "fixture-sink");
        EXPECT_EQ(ox_impl_module_get_context(m), e.context);
        EXPECT_NE(ox_global_get_id(ox_impl_module_get_global(m)), OX_ID_ANY);
    }
    env e("graph.clock=free");
    // This context has no module.dir, so the file is found by its full path alone.
    std::string path = std::string(FIXTURE_DIR) + "/libombrix-module-fixture-sink.so";
    EXPECT_NE(ox_context_load_module(e.context, path.c_str(), "no-stream=true", nullptr), nullptr);
}

TEST(Loader, ContextDestructionDestroysEveryModule) {
    // Outlives the context below, whose destructor brings out the destroy lines.
    log_capture cap;
    auto before = hosttest::counts();
    {
        env e(fixture_props().c_str());
        ASSERT_NE(ox_context_load_module(e.context, "fixture-sink", "", nullptr), nullptr);
        ASSERT_NE(ox_context_load_module(e.context, "fixture-sink", "connect=true", nullptr),
                  nullptr);
        hosttest::drain(e.loop);
    }
    EXPECT_EQ(cap.count("fixture-sink: destroy"), 2u);
    EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before));
}

// Every creator the fixture uses fails in turn: the load fails with that
// errno and every object made before the failure is released.
TEST(Loader, EveryCreatorFailingInTurnReleasesEverything) {
    struct step {
        ox_control_op op;
        uint32_t skip;
        const char *args;
    };
    // args steers the entry to the creator in question: the two connect steps ask for
    // connect=true, the others fail without it.
    const step steps[] = {
        {OX_CONTROL_PROPERTIES_NEW_STRING, 0, ""},
        {OX_CONTROL_CONTEXT_CONNECT, 0, "connect=true"},
        {OX_CONTROL_PROPERTIES_NEW, 0, ""}, // the stream's properties
        {OX_CONTROL_STREAM_NEW, 0, ""},
        {OX_CONTROL_STREAM_CONNECT, 0, "connect=true"},
    };
    env e(fixture_props().c_str());
    auto before = hosttest::counts();
    for (const auto &s : steps) {
        SCOPED_TRACE(int(s.op));
        log_capture cap;
        ox_control_fail(s.op, ENOSPC, s.skip, 1);
        errno = 0;
        EXPECT_EQ(ox_context_load_module(e.context, "fixture-sink", s.args, nullptr), nullptr);
        EXPECT_EQ(errno, ENOSPC) << cap.all();
        // Disarms the failure before the loop runs again, so that it cannot hit a later call or
        // the next step.
        ox_control_reset();
        hosttest::drain(e.loop);
        EXPECT_TRUE(hosttest::same_counts(hosttest::counts(), before)) << cap.all();
    }
}

TEST(Loader, BuiltModuleExportsOnlyTheEntryPoint) {
    std::string cmd =
        std::string("nm -D --defined-only ") + FIXTURE_DIR + "/libombrix-module-fixture-sink.so";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof(line), p)) {
        char addr[64], type[8], name[400];
        // The widths are one below the array sizes, leaving room for the terminator; a line
        // without address, type and name is passed over.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    // A failing nm is reported here instead of as a wrong set of names.
    ASSERT_EQ(pclose(p), 0);
    // Compared as a whole set, so a further export fails just as a missing entry point does.
    EXPECT_EQ(names, std::set<std::string>{"ombrix__module_init"});
}

} // namespace
