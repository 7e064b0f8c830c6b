// The module search path: the caller's directories (or OMBRIX_MODULE_DIR's),
// then the installed one, as the loader and ox_find_module use it.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "host_test_util.h"

namespace {

const std::string fixtures = FIXTURE_DIR;
const std::string fixture_sink = fixtures + "/libombrix-module-fixture-sink.so";

TEST(ModulePath, FindsANameInTheFirstDirectoryThatHasIt) {
    struct lookup {
        const char *name;
        std::string dirs;
        int res;
        std::string file;
    };
    const lookup cases[] = {
        {"fixture-sink", fixtures, 0, fixture_sink},
        // empty elements and directories without it are passed over
        {"fixture-sink", "::/nonexistent:" + fixtures + ":", 0, fixture_sink},
        {"fixture-sink", "/nonexistent", -ENOENT, ""},
        // the installed (here: the build tree's) directory comes last
        {"ostrel-sink", "/nonexistent:" + fixtures, 0, "/libombrix-module-ostrel-sink.so"},
        // a path is taken as it is, found or not
        {"./libx.so", fixtures, 0, "./libx.so"},
        {"", fixtures, -EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.dirs);
        char file[4096] = "";
        EXPECT_EQ(ox_find_module(c.name, c.dirs.c_str(), file, sizeof(file)), c.res);
        std::string got = file;
        EXPECT_TRUE(got.size() >= c.file.size() &&
                    got.compare(got.size() - c.file.size(), c.file.size(), c.file) == 0)
            << got;
    }
    char tiny[8];
    EXPECT_EQ(ox_find_module("fixture-sink", fixtures.c_str(), tiny, sizeof(tiny)), -ENAMETOOLONG);
}

TEST(ModulePath, EnvironmentServesWhenTheCallerGivesNoDirectories) {
    std::string dirs = ":/nonexistent:" + fixtures;
    ASSERT_EQ(setenv("OMBRIX_MODULE_DIR", dirs.c_str(), 1), 0);
    char file[4096] = "";
    EXPECT_EQ(ox_find_module("fixture-sink", nullptr, file, sizeof(file)), 0);
    EXPECT_EQ(file, fixture_sink);
    EXPECT_EQ(ox_find_module("fixture-sink", "", file, sizeof(file)), 0);
    // given directories take the variable's place
    EXPECT_EQ(ox_find_module("fixture-sink", "/nonexistent", file, sizeof(file)), -ENOENT);
    unsetenv("OMBRIX_MODULE_DIR");
}

TEST(ModulePath, ContextLoadsFromEveryDirectoryOfModuleDir) {
    std::string props = "graph.clock=free module.dir=\"/nonexistent::" + fixtures + "\"";
    hosttest::env e(props.c_str());
    ASSERT_NE(e.context, nullptr);
    // one of one's own and the installed sink, both by name
    ox_impl_module *mine =
        ox_context_load_module(e.context, "fixture-sink", "no-stream=true", nullptr);
    EXPECT_NE(mine, nullptr);
    ox_impl_module *shipped = ox_context_load_module(e.context, "ostrel-sink", "", nullptr);
    EXPECT_NE(shipped, nullptr);
    hosttest::log_capture cap;
    errno = 0;
    EXPECT_EQ(ox_context_load_module(e.context, "nothing-here", "", nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(
        cap.count("can't find libombrix-module-nothing-here.so in /nonexistent:" + fixtures + ":/"),
        1u)
        << cap.all();
}

} // namespace
