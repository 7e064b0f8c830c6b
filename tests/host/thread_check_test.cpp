// Every function the headers tag [main] refuses the data thread: each one,
// called from a process callback on the data thread, aborts with a line that
// names it. The table of calls is checked against the headers' tags, so a
// new [main] function fails here until it is in the table, and so checked.
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "host_test_util.h"

namespace {

// One table of calls serves two checks. The first reads the headers as text, sorts the declared
// functions by the tag above them, and compares the [main] set with the table's names in both
// directions. The second runs once for each table entry: inside a death test it sets up a context,
// a core and a stream, carries the first two in a world to the stream's process callback, and runs
// cycles so that the callback makes the call. An entry's name is thus matched against the headers,
// becomes the test's name, and is expected in the abort line.
struct world {
    ox_context *context;
    ox_core *core;
};

struct main_call {
    // Goes unchanged into a gtest parameter name and a regular expression, so it must be a plain
    // identifier, and unique in the table.
    const char *name;
    // The table's lambdas capture nothing, which lets them convert to this plain pointer; an
    // object a call needs has to come in through w.
    void (*call)(const world &w);
};

// Null objects wherever the function's check comes first, so that a missing
// check returns quietly instead of doing its work on the data thread.
const main_call main_calls[] = {
    {"ox_init", [](const world &) { ox_init(nullptr, nullptr); }},
    {"ox_deinit", [](const world &) { ox_deinit(); }},
    {"ox_log_set_level", [](const world &) { ox_log_set_level(KEL_LOG_LEVEL_WARN); }},
    {"ox_log_set_patterns", [](const world &) { ox_log_set_patterns(nullptr); }},
    {"ox_main_loop_new", [](const world &) { ox_main_loop_new(); }},
    {"ox_main_loop_destroy", [](const world &) { ox_main_loop_destroy(nullptr); }},
    {"ox_main_loop_run", [](const world &) { ox_main_loop_run(nullptr); }},
    {"ox_main_loop_iterate", [](const world &) { ox_main_loop_iterate(nullptr, 0); }},
    {"ox_main_loop_add_timer",
     [](const world &) { ox_main_loop_add_timer(nullptr, 0, nullptr, nullptr); }},
    {"ox_main_loop_remove_timer", [](const world &) { ox_main_loop_remove_timer(nullptr, 1); }},
    {"ox_main_loop_invoke", [](const world &) { ox_main_loop_invoke(nullptr, nullptr, nullptr); }},
    {"ox_context_new", [](const world &) { ox_context_new(nullptr, nullptr, 0); }},
    {"ox_context_destroy", [](const world &) { ox_context_destroy(nullptr); }},
    {"ox_context_add_listener",
     [](const world &) { ox_context_add_listener(nullptr, nullptr, nullptr, nullptr); }},
    {"ox_context_get_node_stats",
     [](const world &) { ox_context_get_node_stats(nullptr, 0, nullptr); }},
    {"ox_context_get_lost_remote", [](const world &) { ox_context_get_lost_remote(nullptr); }},
    {"ox_context_serve", [](const world &) { ox_context_serve(nullptr, nullptr, nullptr, 0); }},
    {"ox_context_serve_socket",
     [](const world &) { ox_context_serve_socket(nullptr, nullptr, -1, nullptr, 0); }},
    {"ox_server_destroy", [](const world &) { ox_server_destroy(nullptr); }},
    {"ox_remote_get_stats", [](const world &) { ox_remote_get_stats(nullptr, nullptr); }},
    {"ox_stream_get_monitor_stats",
     [](const world &) { ox_stream_get_monitor_stats(nullptr, nullptr); }},
    {"ox_remote_get_graph",
     [](const world &) { ox_remote_get_graph(nullptr, nullptr, nullptr, nullptr, 0); }},
    {"ox_context_load_module",
     [](const world &) { ox_context_load_module(nullptr, nullptr, nullptr, nullptr); }},
    {"ox_impl_module_destroy", [](const world &) { ox_impl_module_destroy(nullptr); }},
    {"ox_context_get_object", [](const world &) { ox_context_get_object(nullptr, nullptr); }},
    {"ox_context_connect", [](const world &) { ox_context_connect(nullptr, nullptr, 0); }},
    // inline: it calls through the core's own table, so it needs a core
    {"ox_core_add_listener",
     [](const world &w) { ox_core_add_listener(w.core, nullptr, nullptr, nullptr); }},
    {"ox_core_disconnect", [](const world &) { ox_core_disconnect(nullptr); }},
    {"ox_impl_module_get_context", [](const world &) { ox_impl_module_get_context(nullptr); }},
    {"ox_impl_module_get_global", [](const world &) { ox_impl_module_get_global(nullptr); }},
    {"ox_impl_module_get_properties",
     [](const world &) { ox_impl_module_get_properties(nullptr); }},
    {"ox_impl_module_add_listener",
     [](const world &) { ox_impl_module_add_listener(nullptr, nullptr, nullptr, nullptr); }},
    {"ox_impl_module_update_properties",
     [](const world &) { ox_impl_module_update_properties(nullptr, nullptr); }},
    {"ox_impl_module_schedule_destroy",
     [](const world &) { ox_impl_module_schedule_destroy(nullptr); }},
    {"ox_log_topic_register", [](const world &) { ox_log_topic_register(nullptr); }},
    {"ox_log_topic_unregister", [](const world &) { ox_log_topic_unregister(nullptr); }},
    {"ox_proxy_add_listener",
     [](const world &) { ox_proxy_add_listener(nullptr, nullptr, nullptr, nullptr); }},
    {"ox_stream_new", [](const world &) { ox_stream_new(nullptr, nullptr, nullptr); }},
    {"ox_stream_destroy", [](const world &) { ox_stream_destroy(nullptr); }},
    {"ox_stream_add_listener",
     [](const world &) { ox_stream_add_listener(nullptr, nullptr, nullptr, nullptr); }},
    {"ox_stream_connect",
     [](const world &) {
         ox_stream_connect(nullptr, KEL_DIRECTION_INPUT, OX_ANY_TARGET, 0, nullptr, 0);
     }},
    {"ox_stream_disconnect", [](const world &) { ox_stream_disconnect(nullptr); }},
    {"ox_stream_get_state", [](const world &) { ox_stream_get_state(nullptr, nullptr); }},
    {"ox_stream_get_properties", [](const world &) { ox_stream_get_properties(nullptr); }},
};

// The functions a header tags [main], and those it does not tag at all:
// each declaration takes the tag of the comment right above it
// ("// [main] ...").
struct tags {
    std::set<std::string> main, untagged;
};
// Remembers the last tag seen while going line by line. A path that cannot be opened gives two
// empty sets, not an error.
tags read_tags(const std::string &path) {
    std::ifstream in(path);
    tags t;
    // Captures the first word in the brackets and lets more text follow it before the closing
    // bracket.
    const std::regex tag(R"(^\s*//\s*\[(\w+)[^\]]*\])");
    // The name is the first ox_ word with a parenthesis right after it, so a return type is passed
    // over: "OX_API ox_stream *ox_stream_new(" gives ox_stream_new. The name has to stand on the
    // same line as OX_API or static inline.
    const std::regex decl(R"(^\s*(OX_API|static inline)\b.*?\b(ox_\w+)\s*\()");
    std::string line, last_tag;
    std::smatch m;
    while (std::getline(in, line)) {
        // A comment line without a tag enters none of the three branches, so a tag on the first
        // line of a longer comment still holds at the declaration below it.
        if (std::regex_search(line, m, tag)) {
            last_tag = m[1];
        } else if (std::regex_search(line, m, decl)) {
            // A function with some other tag lands in neither set: it does state its thread, but
            // needs no entry in the table.
            if (last_tag == "main") t.main.insert(m[2]);
            if (last_tag.empty()) t.untagged.insert(m[2]);
            // One tag covers one declaration. A second one directly below, without its own
            // comment, counts as untagged.
            last_tag.clear();
        } else if (line.find("//") == std::string::npos) {
            last_tag.clear(); // a comment's tag reaches only the declaration under it
        }
    }
    return t;
}

TEST(ThreadChecks, EveryFunctionOfTheHeadersIsTaggedAndEachMainOneIsInTheTable) {
    std::set<std::string> tagged;
    for (const char *h : {HOST_HEADERS}) {
        SCOPED_TRACE(h);
        tags t = read_tags(h);
        tagged.insert(t.main.begin(), t.main.end());
        for (const auto &n : t.untagged)
            ADD_FAILURE() << n << " does not say on which thread it may be called";
    }
    // Headers that could not be read leave the set empty. Stopping here gives one clear message
    // instead of a failure for every entry of the table.
    ASSERT_GT(tagged.size(), 20u) << "the headers' tags were not found";
    std::set<std::string> in_table;
    for (const auto &c : main_calls)
        in_table.insert(c.name);
    // This direction finds a tagged function that nobody calls; the loop after it finds an entry
    // whose tag was dropped or whose name is misspelt.
    for (const auto &n : tagged)
        EXPECT_TRUE(in_table.count(n)) << n << " is tagged [main] and not called from the table";
    for (const auto &n : in_table)
        EXPECT_TRUE(tagged.count(n)) << n << " is in the table and not tagged [main]";
}

// Makes the table's call from its process callback, on the data thread.
struct data_thread_caller {
    const main_call *call;
    world w;
    // Its address goes to ox_stream_add_listener, so this object has to stay in place until the
    // stream is destroyed.
    kel_hook hook{};
    static void process(void *d) {
        // The pointer is the last argument given to ox_stream_add_listener.
        auto *self = static_cast<data_thread_caller *>(d);
        self->call->call(self->w);
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process);
};

// Returns normally when the call does not abort, and EXPECT_DEATH reports that as a failure.
void call_on_data_thread(const main_call &call) {
    hosttest::env e;
    data_thread_caller s{&call, {e.context, e.core()}};
    ox_stream *stream = ox_stream_new(e.core(), "data-thread caller", nullptr);
    ox_stream_add_listener(stream, &s.hook, &data_thread_caller::events, &s);
    auto offer = hosttest::make_offer({});
    // Points into offer's storage, so offer has to outlive the connect call.
    const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
    ox_stream_connect(stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET,
                      OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS, params, 1);
    hosttest::drain(e.loop);
    // The table's call is made from within these cycles, if at all; the stream is destroyed only
    // afterwards, while s still exists.
    ox_control_run_cycles(e.context, 2);
    ox_stream_destroy(stream);
}

class MainCallOnTheDataThread : public testing::TestWithParam<main_call> {};

TEST_P(MainCallOnTheDataThread, AbortsNamingTheFunction) {
    // This style starts the test binary afresh for the child instead of only forking, since a fork
    // carries over just the calling thread and may leave locks held by the others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression searched for in the child's stderr, hence the
    // escaped parentheses.
    EXPECT_DEATH(call_on_data_thread(GetParam()),
                 std::string(GetParam().name) +
                     "\\(\\) is a main-thread call and was made on the data thread");
}

INSTANTIATE_TEST_SUITE_P(Exports, MainCallOnTheDataThread, testing::ValuesIn(main_calls),
                         [](const testing::TestParamInfo<main_call> &info) {
                             // Without this, gtest would number the cases, and a failure would not
                             // show the function in the test's name.
                             return std::string(info.param.name);
                         });

} // namespace
