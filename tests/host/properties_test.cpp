// Property sets and the property-string reader.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_test_util.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the pairs in their stored order, so comparing the result with a list checks the order as
// well as the contents, and the copy can still be used once the set has changed or been freed.
// Keys and values must be non-null here, since a std::string is built from both.
pairs items_of(const ox_properties *p) {
    pairs out;
    for (uint32_t i = 0; i < p->dict.n_items; i++)
        out.emplace_back(p->dict.items[i].key, p->dict.items[i].value);
    return out;
}

// The pairs in want stand in the order the set must hold them. The text is passed on as a C
// string, so it ends at its first NUL.
struct parse_case {
    const char *text;
    pairs want;
};

// A nested object or array is kept as its raw text, brackets included: stream.props={
// audio.format=F32 } gives the single value "{ audio.format=F32 }". To find where such a value
// ends, quotes have to be honoured: in the n={ ... c="}" ... } case the brace inside the string
// closes nothing, and z=1 is still read as a second pair.
TEST(PropertiesString, ReadsTheArgumentSyntax) {
    // The separator between key and value may be '=', ':' or plain space, so "a b" is one pair and
    // not two lone keys. A repeated key keeps one entry with the last value, and '#' starts a
    // comment even right after a word: a=x#y gives x.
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
    // One capture spans the whole table, so the single check after the loop covers the log output
    // of every case.
    hosttest::log_capture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ox_properties *p = ox_properties_new_string(c.text);
        // An empty text still gives a set, one without pairs, so a null result can only mean that
        // the text was refused.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(items_of(p), c.want);
        ox_properties_free(p);
    }
    EXPECT_EQ(cap.all(), ""); // what parses is not reported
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
        // A fresh capture for each text, as the count of one line below is meant per refusal.
        hosttest::log_capture cap;
        // Cleared first, or the EINVAL left by the previous text would satisfy the check for this
        // one.
        errno = 0;
        EXPECT_EQ(ox_properties_new_string(text), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(cap.lines.size(), 1u) << cap.all();
    }
}

// One refused text and what its one line must say.
struct fault_case {
    // A std::string and not a plain pointer, because the nesting case is put together at run time.
    std::string text;
    // Counted from 0. An unclosed bracket or string is reported where it opens and a missing value
    // where its key starts: in "a=1 b" that is byte 4, not the end of the text.
    size_t offset;     // the byte the line names
    const char *cause; // a fragment of what it says is wrong
};

// The one line logged, which must be at `level` and from the host's topic.
std::string only_line(hosttest::log_capture &cap, char level) {
    if (cap.lines.size() != 1) {
        // This failure does not stop the test. The empty string returned makes the caller's
        // searches fail too, and cap.lines[0] is not touched when nothing was logged.
        ADD_FAILURE() << "want one line, got:\n" << cap.all();
        return "";
    }
    const std::string &l = cap.lines[0];
    // The level is the first character of a logged line, 'E' or 'W' in these tests.
    EXPECT_EQ(l[0], level) << l;
    EXPECT_NE(l.find("[ox.host]"), std::string::npos) << l;
    return l;
}

// A mismatch names two places, and the offset is that of the closing bracket: in "a={ b=[ 1 }]"
// the '}' is byte 10 and the '[' it meets is byte 6. In the last entry the first value nests 514
// deep and passes. It ends at byte 1029, " b=" takes 1030 to 1032, and the 515th '[' of the second
// value is byte 1033 + 514 = 1547. The depth must therefore start afresh with the second value.
const fault_case faults[] = {
    {"{ a=1", 0, "unclosed '{'"},
    {"a={ b=1", 2, "unclosed '{'"},
    {"a=[ 1 2", 2, "unclosed '['"},
    {"a={ b=1 # }", 2, "unclosed '{'"},
    {"a={ b=[ 1 }]", 10, "mismatched '}' at byte 10, where the '[' at byte 6 is open"},
    {"a={ b=1 ]", 8, "mismatched ']' at byte 8, where the '{' at byte 2 is open"},
    {"{ a=1 ]", 6, "where the '{' at byte 0 is open"},
    {"a", 0, "key \"a\" has no value"},
    {"a=", 0, "key \"a\" has no value"},
    {"a=1 b", 4, "key \"b\" has no value"},
    {"a=1 \"b c\"", 4, "key \"b c\" has no value"},
    {"a={ b }", 4, "key \"b\" has no value"},
    {"stream.props={ audio.format=F32 audio.rate }", 32, "key \"audio.rate\" has no value"},
    {"=1", 0, "'=' without a key"},
    {"a=1 :2", 4, "':' without a key"},
    {"a=1 }", 4, "'}' with nothing to close"},
    {"a=]", 2, "']' with nothing to close"},
    {"{ a=1 } b=2", 8, "text after the closing '}'"},
    {"{ a=1 } }", 8, "text after the closing '}'"},
    {"\"abc", 0, "unfinished string"},
    {"a=\"open", 2, "unfinished string"},
    {"a={ b=\"x }", 6, "unfinished string"},
    {"a=\"\\q\"", 3, "invalid escape"},
    {"a=b\\c", 3, "backslash outside quotes"},
    {"[ 1 2 ]", 0, "an array where properties are due"},
    {"{ [x] }", 2, "'[' where a key is due"},
    {"a=[ x=1 ]", 5, "'=' inside an array"},
    {"a=\"\xc3(\"", 3, "invalid UTF-8"},
    {"a=\"\xe2\x82\"", 3, "invalid UTF-8"},
    {"a=\"\xff\"", 3, "invalid UTF-8"},
    {"a=\"\x80\"", 3, "invalid UTF-8"},
    {"a=\xc3\xa9", 2, "non-ASCII character outside quotes"},
    {"a=1 \x01", 4, "control character"},
    {"a=\"x\ty\"", 4, "tab inside quotes"},
    // as deep as may be, then one level deeper
    {"a=" + std::string(514, '[') + std::string(514, ']') + " b=" + std::string(515, '['), 1547,
     "nesting deeper than 514"},
};

TEST(PropertiesString, EachRefusalSaysWhereAndWhyInOneErrorLine) {
    for (const auto &c : faults) {
        SCOPED_TRACE(c.text);
        hosttest::log_capture cap;
        errno = 0;
        EXPECT_EQ(ox_properties_new_string(c.text.c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
        // Reading a whole text logs its refusal at level 'E', while a refused merge into an
        // existing set is logged as 'W', which the update test checks.
        std::string l = only_line(cap, 'E');
        EXPECT_NE(l.find("properties: "), std::string::npos) << l;
        EXPECT_NE(l.find(c.cause), std::string::npos) << l;
        EXPECT_NE(l.find(" at byte " + std::to_string(c.offset)), std::string::npos) << l;
    }
}

// A text up to the cap is read; one byte more is refused before parsing, with
// the cap in the line, by every reader of property text.
TEST(PropertiesString, TextLongerThanTheCapIsRefused) {
    // The key and '=' take two bytes, so with the cap less two bytes of value the text is exactly
    // as long as the cap allows.
    std::string text = "k=" + std::string(OX_PROPERTIES_TEXT_MAX - 2, 'v');
    ox_properties *p = ox_properties_new_string(text.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(ox_properties_get(p, "k")), OX_PROPERTIES_TEXT_MAX - 2);
    // Now one byte over the cap. The set p stays alive, so the same text can be tried on the
    // update call too.
    text += 'v';
    {
        hosttest::log_capture cap;
        errno = 0;
        EXPECT_EQ(ox_properties_new_string(text.c_str()), nullptr);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_NE(only_line(cap, 'E').find("longer than the 16 MiB cap"), std::string::npos);
    }
    {
        hosttest::log_capture cap;
        // The update call returns the negative error code, where the constructor returns null and
        // sets errno. Its line is at level 'E' here, unlike the warning for a merge text that does
        // not parse.
        EXPECT_EQ(ox_properties_update_string(p, text.c_str(), text.size()), -E2BIG);
        EXPECT_NE(only_line(cap, 'E').find("longer than the 16 MiB cap"), std::string::npos);
    }
    ox_properties_free(p);
}

TEST(PropertiesString, LinesOfATextAreCountedAndExcerptsAreSafe) {
    {
        // several lines: the line and column too
        hosttest::log_capture cap;
        EXPECT_EQ(ox_properties_new_string("a=1\nb=2\n  c"), nullptr);
        std::string l = only_line(cap, 'E');
        EXPECT_NE(l.find("key \"c\" has no value at byte 10 (line 3, column 3)"), std::string::npos)
            << l;
    }
    {
        // a long text with control bytes: a short excerpt, escaped
        std::string text = "a=1 \x01" + std::string(5000, '\x02') + "\n";
        hosttest::log_capture cap;
        EXPECT_EQ(ox_properties_new_string(text.c_str()), nullptr);
        std::string l = only_line(cap, 'E');
        EXPECT_NE(l.find("control character at byte 4 (line 1, column 5): near "
                         "\"\\x01\\x02\\x02"),
                  std::string::npos)
            << l;
        // The text is over 5000 bytes long and each control byte takes four characters once
        // escaped, so this bound holds only if the excerpt is cut.
        EXPECT_LT(l.size(), 300u);
        // The last character is left out of the check. Written as i + 1 < size, the condition also
        // holds up for the empty string only_line returns on failure, where size() - 1 would wrap
        // around to a huge value.
        for (size_t i = 0; i + 1 < l.size(); i++)
            EXPECT_TRUE(l[i] >= 0x20 && l[i] < 0x7f) << "byte " << i;
    }
    {
        // a long key is cut
        std::string text = "x=1 " + std::string(1000, 'k');
        hosttest::log_capture cap;
        EXPECT_EQ(ox_properties_new_string(text.c_str()), nullptr);
        std::string l = only_line(cap, 'E');
        // Of the 1000 characters of the key 40 are shown, with the dots after the closing quote.
        // The offset is still that of the key's first byte.
        EXPECT_NE(l.find("key \"" + std::string(40, 'k') + "\"... has no value at byte 4"),
                  std::string::npos)
            << l;
    }
}

TEST(PropertiesString, UpdateWithTextThatDoesNotParseWarnsOnceAndChangesNothing) {
    // A bare word such as 44100 is read as a key, so it fails for want of a value. In the last
    // text a=9 and c=3 are sound and come before the fault at byte 8, so applying pairs while
    // still reading would show up as a changed a and a new c.
    const fault_case cases[] = {
        {"44100", 0, "key \"44100\" has no value"},
        {"[ FL FR ]", 0, "an array where properties are due"},
        {"{ a=1", 0, "unclosed '{'"},
        {"a=9 c=3 d", 8, "key \"d\" has no value"},
    };
    ox_properties *p = ox_properties_new("a", "1", "b", "2", nullptr);
    ASSERT_NE(p, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        hosttest::log_capture cap;
        EXPECT_EQ(ox_properties_update_string(p, c.text.c_str(), c.text.size()), -EINVAL);
        EXPECT_EQ(items_of(p), (pairs{{"a", "1"}, {"b", "2"}}));
        std::string l = only_line(cap, 'W');
        // The refused text is quoted whole in the line, which works as a plain search because
        // these texts are short and hold nothing that would be escaped.
        EXPECT_NE(l.find("properties: can't merge \"" + c.text + "\": "), std::string::npos) << l;
        EXPECT_NE(l.find(c.cause), std::string::npos) << l;
        EXPECT_NE(l.find(" at byte " + std::to_string(c.offset)), std::string::npos) << l;
    }
    hosttest::log_capture cap;
    // After four refusals the set still takes a good text, and the result counts the one key
    // added.
    EXPECT_EQ(ox_properties_update_string(p, "c=3", 3), 1);
    EXPECT_EQ(cap.all(), "");
    ox_properties_free(p);
}

TEST(PropertiesString, UpdateAppliesAllOrNothing) {
    ox_properties *p = ox_properties_new("a", "1", "b", "2", nullptr);
    ASSERT_NE(p, nullptr);
    const char bad[] = "a=9 c=3 d";
    EXPECT_EQ(ox_properties_update_string(p, bad, strlen(bad)), -EINVAL);
    EXPECT_EQ(items_of(p), (pairs{{"a", "1"}, {"b", "2"}}));

    const char good[] = "b=20 c=3 a=1 ignored-after-size=1";
    // The size passed is 12, so the text ends after a=1 although the array goes on and no NUL
    // stands there. The result is 2 and not 3: b gets a new value and c is added, but a already
    // was 1.
    EXPECT_EQ(ox_properties_update_string(p, good, strlen("b=20 c=3 a=1")), 2);
    EXPECT_EQ(items_of(p), (pairs{{"a", "1"}, {"b", "20"}, {"c", "3"}}));
    ox_properties_free(p);
}

TEST(Properties, SetReplacesInPlaceAndNullRemoves) {
    ox_properties *p = ox_properties_new("x", "1", "y", "2", "z", "3", nullptr);
    ASSERT_NE(p, nullptr);
    // The result tells whether the set changed: 1 for a new value, 0 when the same text is set
    // again.
    EXPECT_EQ(ox_properties_set(p, "y", "two"), 1);
    EXPECT_EQ(ox_properties_set(p, "y", "two"), 0);
    EXPECT_EQ(items_of(p), (pairs{{"x", "1"}, {"y", "two"}, {"z", "3"}}));
    // A null value removes the key, which counts as a change only if the key was there.
    EXPECT_EQ(ox_properties_set(p, "x", nullptr), 1);
    EXPECT_EQ(ox_properties_set(p, "missing", nullptr), 0);
    EXPECT_EQ(ox_properties_setf(p, "n", "%s-%u-%u", "sink", 12u, 3u), 1);
    // The removal of x leaves y and z in their order, and the new key n goes to the end.
    EXPECT_EQ(items_of(p), (pairs{{"y", "two"}, {"z", "3"}, {"n", "sink-12-3"}}));
    EXPECT_STREQ(ox_properties_get(p, "z"), "3");
    EXPECT_EQ(ox_properties_get(p, "x"), nullptr);
    // The dict member must stay a valid plain kel dictionary through these changes, since other
    // code may read it without the ox_properties calls.
    EXPECT_STREQ(kel_dict_lookup(&p->dict, "n"), "sink-12-3");
    EXPECT_EQ(ox_properties_set(nullptr, "a", "b"), -EINVAL);
    EXPECT_EQ(ox_properties_set(p, nullptr, "b"), -EINVAL);
    ox_properties_free(p);
    ox_properties_free(nullptr);
}

// Sets large enough to be looked up through their index, changed at random
// beside a plain list of pairs that must always match them.
TEST(Properties, LargeSetsKeepOrderAndFindEveryKeyThroughSetsAndRemovals) {
    // The expected contents, in order. Each operation on the set is done on this list too, and a
    // linear search here checks what the set finds.
    pairs model;
    std::string text;
    for (int i = 0; i < 1000; i++) {
        model.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
        text += model.back().first + "=" + model.back().second + " ";
    }
    ox_properties *p = ox_properties_new_string(text.c_str());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(items_of(p), model);
    auto in_model = [&](const std::string &k) {
        for (size_t i = 0; i < model.size(); i++)
            if (model[i].first == k) return long(i);
        return -1l;
    };
    // A fixed seed, so a failing run repeats with the same operations and the trace below leads
    // back to the same step.
    uint32_t seed = 12345;
    // The arithmetic wraps modulo 2^32, which is well defined for unsigned values. The low bits of
    // such a generator repeat after short periods, so they are shifted out before the callers take
    // a remainder.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    for (int op = 0; op < 10000; op++) {
        // The text above made k0 to k999. Drawing from 1500 names means that about a third are
        // absent at first, and removed keys can come back later at the end.
        std::string key = "k" + std::to_string(next() % 1500); // some absent
        long at = in_model(key);
        // Of eight values three remove, three set, 6 sets the same value again and 7 looks up. A 6
        // drawn for an absent key becomes a lookup too.
        uint32_t kind = next() % 8;
        SCOPED_TRACE(std::to_string(op) + ": " + key);
        if (kind < 3) { // remove: the rest keep their order
            ASSERT_EQ(ox_properties_set(p, key.c_str(), nullptr), at >= 0 ? 1 : 0);
            if (at >= 0) model.erase(model.begin() + at);
        } else if (kind < 6) { // set: in place, or added last
            // The operation number makes the value new each time, so setting it must report a
            // change whether or not the key was present.
            std::string v = "w" + std::to_string(op);
            ASSERT_EQ(ox_properties_set(p, key.c_str(), v.c_str()), 1);
            if (at >= 0)
                model[size_t(at)].second = v;
            else
                model.emplace_back(key, v);
        } else if (kind == 6 && at >= 0) { // the same value again
            ASSERT_EQ(ox_properties_set(p, key.c_str(), model[size_t(at)].second.c_str()), 0);
        } else {
            const char *v = ox_properties_get(p, key.c_str());
            if (at >= 0) {
                ASSERT_STREQ(v, model[size_t(at)].second.c_str());
            } else {
                ASSERT_EQ(v, nullptr);
            }
        }
        // Comparing the full list at each step would be slow. The results are checked step by
        // step, and the order at every thousandth step and once more after the loop.
        if (op % 1000 == 0) {
            ASSERT_EQ(items_of(p), model);
        }
    }
    ASSERT_EQ(items_of(p), model);
    // Copied after thousands of changes and kept while p shrinks below, so the lookups at the end
    // show that the copy has entries and an index of its own.
    ox_properties *copy = ox_properties_copy(p);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(items_of(copy), model);
    // down to a few keys and up again
    while (model.size() > 3) {
        // Taking the first key shifts the position of all that remain, so positions kept in an
        // index must follow. The name comes from the model's own entry, which is why the model is
        // erased second.
        ASSERT_EQ(ox_properties_set(p, model.front().first.c_str(), nullptr), 1);
        model.erase(model.begin());
    }
    EXPECT_EQ(ox_properties_set(p, "again", "1"), 1);
    model.emplace_back("again", "1");
    EXPECT_EQ(items_of(p), model);
    for (const auto &kv : model)
        EXPECT_STREQ(ox_properties_get(p, kv.first.c_str()), kv.second.c_str());
    for (uint32_t i = 0; i < copy->dict.n_items; i++) {
        const kel_dict_item &it = copy->dict.items[i];
        EXPECT_STREQ(ox_properties_get(copy, it.key), it.value);
    }
    ox_properties_free(copy);
    ox_properties_free(p);
}

TEST(Properties, NewTakesPairsAndSkipsAbsentValues) {
    // Null ends the argument list only in the place of a key. In the place of a value it skips
    // that pair, so k=v after it is still read.
    ox_properties *p = ox_properties_new("remote.name", nullptr, "k", "v", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(items_of(p), (pairs{{"k", "v"}}));
    // A null first key gives an empty set and not a null pointer.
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
    // Both entries count: k gets another value and m is added after it.
    EXPECT_EQ(ox_properties_update(copy, &d), 2);
    EXPECT_EQ(items_of(copy), (pairs{{"k", "w"}, {"m", "n"}}));
    ox_properties_free(copy);
    ox_properties_free(p);
}

TEST(Properties, EverySetIsCountedUntilFreed) {
    // Counts are compared with those at the start, so sets still alive elsewhere in the process do
    // not matter.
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
    // The last two arguments let one call through and then fail one: the first set is made, the
    // second call fails with ENOMEM and the third works again. With 0 and 1, as further down, the
    // very next call fails.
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
