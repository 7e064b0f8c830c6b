// Logging: line format, level tests, per-topic patterns and "%m".
#include <cerrno>
#include <cstring>
#include <string>

#include "host_test_util.h"

namespace {

// Checks the logger's line layout, its level filter, the patterns that give topics their own
// level, and the texts it refuses. Most tests send messages into a captured sink or set patterns,
// then look at the lines or at the topic's fields. The level and the patterns are global to the
// process, so the fixture saves the level when it is constructed and resets both after each test.
struct LogTest : ::testing::Test {
    kel_log_level saved = ox_log_level;
    void TearDown() override {
        ox_log_set_patterns("");
        // Comes last because a pattern text can set the global level too, so the saved value has
        // to be the final word.
        ox_log_set_level(saved);
    }
};

TEST_F(LogTest, WritesOneLineWithLevelTimeTopicPlaceAndText) {
    hosttest::log_capture cap;
    kel_log_topic topic{0, "test.line", KEL_LOG_LEVEL_NONE, false};
    ox_log_logt(KEL_LOG_LEVEL_WARN, &topic, "/some/dir/file.cpp", 42, "func", "value %d of %s", 7,
                "seven");
    ASSERT_EQ(cap.lines.size(), 1u);
    const std::string &l = cap.lines[0];
    EXPECT_EQ(l[0], 'W');
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    // "W YYYY-MM-DD HH:MM:SS.uuuuuu [topic] file:line func(): text"
    ASSERT_GT(l.size(), 29u);
    // The date starts at index 2, so its dashes are at 6 and 9. The time starts at 13, which puts
    // the first colon at 15 and the dot at 21.
    EXPECT_EQ(l[6], '-');
    EXPECT_EQ(l[9], '-');
    EXPECT_EQ(l[15], ':');
    EXPECT_EQ(l[21], '.');
    // The directory is stripped from the path: "/some/dir/file.cpp" is logged as "file.cpp".
    EXPECT_NE(l.find(" [test.line] file.cpp:42 func(): value 7 of seven\n"), std::string::npos)
        << l;
}

TEST_F(LogTest, PercentMIsTheErrnoTextAndErrnoSurvives) {
    hosttest::log_capture cap;
    errno = EACCES;
    ox_log_logt(KEL_LOG_LEVEL_ERROR, nullptr, __FILE__, __LINE__, __func__, "can't: %m");
    // Checked before anything else can change errno: logging has to leave the caller's value
    // alone.
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find(std::string("can't: ") + strerror(EACCES)), std::string::npos);
}

TEST_F(LogTest, LongMessagesAreCutToOneLine) {
    hosttest::log_capture cap;
    // Far longer than the 4096 bytes allowed below, and the cut must still leave room for the
    // newline.
    std::string big(10000, 'x');
    ox_log_logt(KEL_LOG_LEVEL_ERROR, nullptr, "f", 1, "g", "%s", big.c_str());
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_LT(cap.lines[0].size(), 4096u);
    EXPECT_EQ(cap.lines[0].back(), '\n');
}

TEST_F(LogTest, GlobalLevelGatesTheMacros) {
    hosttest::log_capture cap;
    kel_log_topic topic{0, "test.global", KEL_LOG_LEVEL_NONE, false};
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    ox_log_info(&topic, "hidden");
    ox_log_warn(&topic, "shown");
    // At this level even errors are suppressed.
    ox_log_set_level(KEL_LOG_LEVEL_NONE);
    ox_log_error(&topic, "hidden too");
    ox_log_set_level(KEL_LOG_LEVEL_TRACE);
    ox_log_trace(&topic, "traced");
    // Also matches "hidden too", so this zero covers both suppressed messages.
    EXPECT_EQ(cap.count("hidden"), 0u);
    EXPECT_EQ(cap.count("shown"), 1u);
    EXPECT_EQ(cap.count("traced"), 1u);
    EXPECT_EQ(ox_log_get()->level, KEL_LOG_LEVEL_TRACE);
}

TEST_F(LogTest, PatternsGiveRegisteredTopicsTheirOwnLevel) {
    kel_log_topic mod{0, "mod.pattern-test", KEL_LOG_LEVEL_NONE, false};
    kel_log_topic other{0, "other.topic", KEL_LOG_LEVEL_NONE, false};
    // The bare "1" sets the global level to error, while "mod.*:4" applies to matching topics
    // only.
    ASSERT_EQ(ox_log_set_patterns("1,mod.*:4"), 0);
    EXPECT_EQ(ox_log_level, KEL_LOG_LEVEL_ERROR);
    // at registration
    ox_log_topic_register(&mod);
    ox_log_topic_register(&other);
    EXPECT_TRUE(mod.has_custom_level);
    EXPECT_EQ(mod.level, KEL_LOG_LEVEL_DEBUG);
    EXPECT_FALSE(other.has_custom_level);
    // The topic's own debug level overrides the stricter global one. The other topic has none, so
    // it follows the global error level and a warning is refused.
    EXPECT_TRUE(ox_log_topic_enabled(&mod, KEL_LOG_LEVEL_DEBUG));
    EXPECT_FALSE(ox_log_topic_enabled(&other, KEL_LOG_LEVEL_WARN));
    // new patterns reach registered topics; the last match wins
    ASSERT_EQ(ox_log_set_patterns("mod.*:T,mod.pattern-*:W"), 0);
    EXPECT_EQ(mod.level, KEL_LOG_LEVEL_WARN);
    ASSERT_EQ(ox_log_set_patterns(""), 0);
    EXPECT_FALSE(mod.has_custom_level);
    // The topics live on this stack frame, so they must leave the registry before the function
    // returns.
    ox_log_topic_unregister(&mod);
    ox_log_topic_unregister(&other);
    EXPECT_EQ(ox_control_log_topic_find("mod.pattern-test"), nullptr);
}

TEST_F(LogTest, TopicInitGoesThroughTheLogObject) {
    ASSERT_EQ(ox_log_set_patterns("mod.init:5"), 0);
    kel_log_topic t{0, "mod.init", KEL_LOG_LEVEL_NONE, false};
    kel_log *log = ox_log_get();
    ASSERT_NE(log, nullptr);
    // The method table is reached through the interface header, the way a caller holding only the
    // log object would do it.
    const auto *m = static_cast<const kel_log_methods *>(log->iface.cb.funcs);
    ASSERT_NE(m, nullptr);
    EXPECT_GE(m->version, 1u);
    EXPECT_STREQ(log->iface.type, KEL_TYPE_INTERFACE_Log);
    kel_log_topic_init(log, &t);
    EXPECT_TRUE(t.has_custom_level);
    EXPECT_EQ(t.level, KEL_LOG_LEVEL_TRACE);
}

TEST_F(LogTest, LevelTextsAndRefusedPatterns) {
    // A level is a digit from 0 to 5 or a letter. The last entry shows that blanks are allowed and
    // that a glob after the comma leaves the global level at 3, info.
    const std::pair<const char *, kel_log_level> ok[] = {
        {"0", KEL_LOG_LEVEL_NONE},  {"N", KEL_LOG_LEVEL_NONE},          {"E", KEL_LOG_LEVEL_ERROR},
        {"2", KEL_LOG_LEVEL_WARN},  {"I", KEL_LOG_LEVEL_INFO},          {"4", KEL_LOG_LEVEL_DEBUG},
        {"T", KEL_LOG_LEVEL_TRACE}, {" 3 , x.*:1", KEL_LOG_LEVEL_INFO},
    };
    for (const auto &c : ok) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(ox_log_set_patterns(c.first), 0);
        EXPECT_EQ(ox_log_level, c.second);
    }
    // Differs from the info level the last accepted text left behind, giving the refusals a known
    // level to preserve.
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    // an entry is a level alone or one glob and its level: a field more
    // (also after a level) spoils the whole text
    for (const char *bad : {"6", "X", "12", "mod.*:", ":3", "mod.*:Z", "mod:3:4x", "mod.*:4:5",
                            "3:4", "T:1", "a:b:3", "2,mod.*:4:5", "mod.*:4,3:4"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ox_log_set_patterns(bad), -EINVAL);
        EXPECT_EQ(ox_log_level, KEL_LOG_LEVEL_WARN); // nothing changed
    }
}

} // namespace
