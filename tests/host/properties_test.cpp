// Property sets and the property-string reader.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "host_test_util.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs items_of(const ox_properties *p) {
    pairs out;
    for (uint32_t i = 0; i < p->dict.n_items; i++)
        out.emplace_back(p->dict.items[i].key, p->dict.items[i].value);
    return out;
}

struct parse_case {
    const char *text;
    pairs want;
};

TEST(PropertiesString, ReadsTheArgumentSyntax) {
    const parse_case cases[] = {
        {"", {}},
        {"   \n\t, ,", {}},
        {"{}", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1 b: 2, c = 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"{ a=1 b=2 }", {{"a", "1"}, {"b", "2"}}},
        {"a:1,b:2", {{"a", "1"}, {"b", "2"}}},
        {"node.latency=256/48000", {{"node.latency", "256/48000"}}},
        {"stream.props={ audio.format=F32 }", {{"stream.props", "{ audio.format=F32 }"}}},
        {"audio.position=[ FL FR ] x=y", {{"audio.position", "[ FL FR ]"}, {"x", "y"}}},
        {"n={ a={ b=[ 1 { c=\"}\" } ] } } z=1",
         {{"n", "{ a={ b=[ 1 { c=\"}\" } ] } }"}, {"z", "1"}}},
        {"\"quoted key\"=\"a value\"", {{"quoted key", "a value"}}},
        {"s=\"tab\\there \\\"q\\\" back\\\\slash \\/ nl\\n\"",
         {{"s", "tab\there \"q\" back\\slash / nl\n"}}},
        {"u=\"\\u00e9\\u20ac\\ud83d\\ude00\"", {{"u", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}},
        {"# leading comment\na=1 # trailing comment\nb=2#tight\n", {{"a", "1"}, {"b", "2"}}},
        {"e=\"\"", {{"e", ""}}},
        // short or unpaired \u escapes are read leniently
        {"u=\"\\u12\"", {{"u", "u12"}}},
        {"u=\"a\\udc00b\"", {{"u", "ab"}}},
        {"a=1 a=2", {{"a", "2"}}},
        {"a b", {{"a", "b"}}},
        {"a=x#y", {{"a", "x"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ox_properties *p = ox_properties_new_string(c.text);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(items_of(p), c.want);
        ox_properties_free(p);
    }
}

TEST(PropertiesString, RefusesTextThatDoesNotParse) {
    const char *refused[] = {
        "a",            // a key without value
        "a=",           // likewise
        "=1",           // no key
        "a=1 b",        // the last key has no value
        "{ a=1",        // unclosed brace
        "a=1 }",        // stray brace
        "{ a=1 } b=2",  // text after the closing brace
        "a={ b=1",      // unclosed nested object
        "a=[ 1 2",      // unclosed nested array
        "a={ b=[ 1 }]", // mismatched brackets
        "a=\"open",     // unfinished string
        "a=\"\\q\"",    // invalid escape
        "a=b\\c",       // backslash in a bare word
        "[ 1 2 ]",      // an array is not a key
        "a=]",
        "a=\"x\ny\"", // raw line feed inside a string
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        errno = 0;
        EXPECT_EQ(ox_properties_new_string(text), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(PropertiesString, UpdateAppliesAllOrNothing) {
    ox_properties *p = ox_properties_new("a", "1", "b", "2", nullptr);
    ASSERT_NE(p, nullptr);
    const char bad[] = "a=9 c=3 d";
    EXPECT_EQ(ox_properties_update_string(p, bad, strlen(bad)), -EINVAL);
    EXPECT_EQ(items_of(p), (pairs{{"a", "1"}, {"b", "2"}}));

    const char good[] = "b=20 c=3 a=1 ignored-after-size=1";
    EXPECT_EQ(ox_properties_update_string(p, good, strlen("b=20 c=3 a=1")), 2);
    EXPECT_EQ(items_of(p), (pairs{{"a", "1"}, {"b", "20"}, {"c", "3"}}));
    ox_properties_free(p);
}

TEST(Properties, SetReplacesInPlaceAndNullRemoves) {
    ox_properties *p = ox_properties_new("x", "1", "y", "2", "z", "3", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ox_properties_set(p, "y", "two"), 1);
    EXPECT_EQ(ox_properties_set(p, "y", "two"), 0);
    EXPECT_EQ(items_of(p), (pairs{{"x", "1"}, {"y", "two"}, {"z", "3"}}));
    EXPECT_EQ(ox_properties_set(p, "x", nullptr), 1);
    EXPECT_EQ(ox_properties_set(p, "missing", nullptr), 0);
    EXPECT_EQ(ox_properties_setf(p, "n", "%s-%u-%u", "sink", 12u, 3u), 1);
    EXPECT_EQ(items_of(p), (pairs{{"y", "two"}, {"z", "3"}, {"n", "sink-12-3"}}));
    EXPECT_STREQ(ox_properties_get(p, "z"), "3");
    EXPECT_EQ(ox_properties_get(p, "x"), nullptr);
    EXPECT_STREQ(kel_dict_lookup(&p->dict, "n"), "sink-12-3");
    EXPECT_EQ(ox_properties_set(nullptr, "a", "b"), -EINVAL);
    EXPECT_EQ(ox_properties_set(p, nullptr, "b"), -EINVAL);
    ox_properties_free(p);
    ox_properties_free(nullptr);
}

TEST(Properties, NewTakesPairsAndSkipsAbsentValues) {
    ox_properties *p = ox_properties_new("remote.name", nullptr, "k", "v", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(items_of(p), (pairs{{"k", "v"}}));
    ox_properties *empty = ox_properties_new(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->dict.n_items, 0u);
    ox_properties_free(empty);

    ox_properties *copy = ox_properties_copy(p);
    ASSERT_NE(copy, nullptr);
    ox_properties_set(p, "k", "changed");
    EXPECT_STREQ(ox_properties_get(copy, "k"), "v"); // a copy owns its texts
    kel_dict_item extra[] = {{"k", "w"}, {"m", "n"}};
    kel_dict d = KEL_DICT_INIT_ARRAY(extra);
    EXPECT_EQ(ox_properties_update(copy, &d), 2);
    EXPECT_EQ(items_of(copy), (pairs{{"k", "w"}, {"m", "n"}}));
    ox_properties_free(copy);
    ox_properties_free(p);
}

TEST(Properties, EverySetIsCountedUntilFreed) {
    auto before = hosttest::counts();
    ox_properties *a = ox_properties_new(nullptr, nullptr);
    ox_properties *b = ox_properties_new_string("x=1");
    ox_properties *c = ox_properties_copy(b);
    EXPECT_EQ(hosttest::counts().properties, before.properties + 3);
    ox_properties_free(a);
    ox_properties_free(b);
    ox_properties_free(c);
    EXPECT_EQ(hosttest::counts().properties, before.properties);
}

TEST(Properties, InjectedFailuresSetErrno) {
    ox_control_fail(OX_CONTROL_PROPERTIES_NEW, ENOMEM, 1, 1);
    ox_properties *first = ox_properties_new(nullptr, nullptr); // skipped
    errno = 0;
    EXPECT_EQ(ox_properties_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    ox_properties *third = ox_properties_new(nullptr, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(third, nullptr);
    ox_control_fail(OX_CONTROL_PROPERTIES_NEW_STRING, EACCES, 0, 1);
    errno = 0;
    EXPECT_EQ(ox_properties_new_string("a=1"), nullptr);
    EXPECT_EQ(errno, EACCES);
    ox_control_reset();
    ox_properties_free(first);
    ox_properties_free(third);
}

} // namespace
