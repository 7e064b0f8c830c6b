// The arguments check's sweep on its own: a module's usage names its keys,
// the keys come each once, and every input sets exactly the key and value
// it is reported to, as the host reads the text.
#include "key-sweep.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "ombrix/daemon.h"
#include "ombrix/properties.h"
#include "validate.h"

namespace {

using validate::sweep_count;
using validate::sweep_input;
using validate::sweep_keys;
using validate::sweep_nests;
using validate::usage_keys;

// The vectors are compared element by element, so the order in which the usage first mentions the
// keys counts too, and a key named twice, as a.b is, must come back once.
TEST(ValidateKeySweep, UsageNamesItsKeys) {
    const struct {
        const char *usage;
        std::vector<std::string> keys;
    } cases[] = {
        {"( node.latency=<latency as fraction> ) ( audio.format=<format, default:S16> ) "
         "( audio.position=<channel map, default:[ FL FR ]> ] ( stream.props=<properties> ) ",
         {"node.latency", "audio.format", "audio.position", "stream.props"}},
        {"node.name=<x> [ audio.rate=<rate, default: 48000> ]", {"node.name", "audio.rate"}},
        {"( a.b=<1> ) ( a.b=<2> )", {"a.b"}},
        // Inside a description, and words that end without "=", name nothing.
        {"( x.y=<one of a<b=c, or d> ) default:S16 plain words", {"x.y"}},
        {"", {}},
        {nullptr, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(usage_keys(c.usage), c.keys) << (c.usage ? c.usage : "(null)");
}

TEST(ValidateKeySweep, FoundKeysComeFirstEachOnceThenTheWellKnown) {
    std::vector<std::string> keys =
        sweep_keys({"my.key", "audio.rate", "my.key", "has space", "a,b", "q\"", "", "k=v"});
    // Stops here if the list is short, since the next lines index into it without a check.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "my.key");
    EXPECT_EQ(keys[1], "audio.rate");
    std::set<std::string> once(keys.begin(), keys.end());
    EXPECT_EQ(once.size(), keys.size());
    for (const char *k : {"audio.channels", "node.name", "node.latency", "stream.props"})
        EXPECT_EQ(once.count(k), 1u) << k;
    for (const char *k : {"has space", "a,b", "q\"", "", "k=v"})
        EXPECT_EQ(once.count(k), 0u) << k;

    // 300 found keys are more than the cap: the last one kept is k255 at index sweep_max_found -
    // 1, and k256 must not turn up further on among the well-known keys either.
    std::vector<std::string> many;
    for (int i = 0; i < 300; i++)
        many.push_back("k" + std::to_string(i));
    std::vector<std::string> capped = sweep_keys(many);
    EXPECT_EQ(capped[validate::sweep_max_found - 1], "k255");
    EXPECT_EQ(std::set<std::string>(capped.begin(), capped.end()).count("k256"), 0u);
}

// "key K = V", "key K in stream.props = V" or "the whole string = ...".
struct named {
    // Filled by parse_what with the plain text, so that value compares directly with what
    // ox_properties_get returns.
    std::string key, value;
    bool in_stream_props = false;
};

// Needs a text that starts with "key ", whose four characters it skips, and that holds " = ". The
// first " = " splits it, so a later one stays in the value. From "key audio.rate in stream.props =
// 7" the head is "audio.rate in stream.props", cut by the 16 characters of the suffix to
// "audio.rate", and the value is "7".
named parse_what(const std::string &what) {
    named n;
    size_t eq = what.find(" = ");
    std::string head = what.substr(4, eq - 4);
    n.value = what.substr(eq + 3);
    const std::string inside = " in stream.props";
    if (head.size() > inside.size() && head.ends_with(inside)) {
        n.in_stream_props = true;
        head.resize(head.size() - inside.size());
    }
    n.key = head;
    if (n.value == "\"\"") n.value.clear();
    // A long value is described by its length, not spelled out. The number starts at offset 12,
    // right after "a string of ", and stoul stops at the first character that is no digit; the
    // value is rebuilt as that many x characters.
    if (n.value.starts_with("a string of "))
        n.value = std::string(std::stoul(n.value.substr(12)), 'x');
    return n;
}

TEST(ValidateKeySweep, EachInputSetsTheKeyAndValueItNames) {
    ox_log_set_level(KEL_LOG_LEVEL_NONE); // the nested inputs' refusals
    const std::vector<std::string> keys = sweep_keys({"fixture.mode"});
    std::set<std::string> mode_values, inner_rates;
    const uint64_t n = sweep_count(keys);
    for (uint64_t j = 0; j < n; j++) {
        std::string what;
        std::string input = sweep_input(keys, j, &what);
        SCOPED_TRACE(what);
        ox_properties *props = ox_properties_new_string(input.c_str());
        // These inputs are described as "the whole string = ...", which parse_what cannot take, so
        // they are judged here and skip the rest of the loop.
        if (sweep_nests(keys, j)) {
            // Far past the host's own cap, which refuses it.
            EXPECT_EQ(props, nullptr);
            EXPECT_NE(what.find(std::to_string(validate::sweep_nesting)), std::string::npos);
            EXPECT_GE(input.size(), size_t(validate::sweep_nesting));
            ox_properties_free(props);
            continue;
        }
        // Checked before parse_what, which drops the first four characters unseen.
        ASSERT_EQ(what.rfind("key ", 0), 0u);
        ASSERT_NE(props, nullptr);
        named nm = parse_what(what);
        const ox_properties *holder = props;
        ox_properties *inner = nullptr;
        // The value of stream.props is itself a properties text, so it is parsed a second time and
        // the key is looked up in that inner dictionary.
        if (nm.in_stream_props) {
            inner = ox_properties_new_string(ox_properties_get(props, "stream.props"));
            ASSERT_NE(inner, nullptr);
            holder = inner;
        }
        const char *got = ox_properties_get(holder, nm.key.c_str());
        // Fatal on null, because the lines below build std::string objects from got.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, nm.value);
        EXPECT_EQ(holder->dict.n_items, 1u); // that key alone
        // The sets hold copies of the text, so they outlive the properties freed at the end of
        // each round.
        if (nm.key == "fixture.mode" && !nm.in_stream_props) mode_values.insert(got);
        if (nm.key == "audio.rate" && nm.in_stream_props) inner_rates.insert(got);
        ox_properties_free(inner);
        ox_properties_free(props);
    }
    // A set drops repeats, so the sizes match only if the sweep gave the key as many different
    // values as sweep_values() says.
    EXPECT_EQ(mode_values.size(), validate::sweep_values());
    for (const char *v : {"0", "7", "16", "2147483648", "4294967295", "-1", "1.0", "0.5", ""})
        EXPECT_EQ(mode_values.count(v), 1u) << v;
    EXPECT_EQ(inner_rates.size(), validate::sweep_values());
}

// A mutation is the same string whatever keys were swept before it.
TEST(ValidateKeySweep, MutationsDoNotDependOnTheSweptKeys) {
    const std::vector<std::string> few = sweep_keys({}), more = sweep_keys({"a.b", "c.d"});
    const uint64_t base = validate::builtin_input_count();
    // With equal counts both calls below would use the same index, and the shift between the two
    // key lists would go untested.
    ASSERT_NE(sweep_count(few), sweep_count(more));
    // Mutations are numbered after the built-in inputs and the sweep, so mutation m has a
    // different index for each key list, yet must give the same text.
    for (uint64_t m = 0; m < 64; m++)
        EXPECT_EQ(validate::argument_input(7, base + sweep_count(few) + m, "x=1", few),
                  validate::argument_input(7, base + sweep_count(more) + m, "x=1", more))
            << m;
}

} // namespace
