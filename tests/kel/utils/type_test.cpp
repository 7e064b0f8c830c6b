#include "kel/utils/type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/param/audio/raw-types.h"

namespace {

TEST(KelTypeShortName, TextAfterLastColon) {
    struct {
        const char *name;
        const char *short_name;
    } cases[] = {
        {"Kel:Enum:AudioChannel:FL", "FL"},
        {"FL", "FL"},
        {"", ""},
        {"Kel:Enum:", ""},
        {":", ""},
        {":FL", "FL"},
        {"Kel::FL", "FL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *s = kel_type_short_name(c.name);
        EXPECT_STREQ(s, c.short_name);
        // a pointer into the given text, not a copy
        EXPECT_GE(s, c.name);
        EXPECT_LE(s, c.name + strlen(c.name));
    }
}

// A small table with the traps that the real ones avoid: two rows share a
// short name, one row has no prefix at all and one ends in ':'.
constexpr kel_type_info test_table[] = {
    {10, KEL_TYPE_Int, "Test:Enum:Alpha", nullptr},
    {11, KEL_TYPE_Int, "Test:Enum:Beta", nullptr},
    {12, KEL_TYPE_Int, "Other:Beta", nullptr},
    {13, KEL_TYPE_Int, "Bare", nullptr},
    {14, KEL_TYPE_Int, "Test:Enum:", nullptr},
    {0, 0, nullptr, nullptr},
    {15, KEL_TYPE_Int, "Test:Enum:AfterEnd", nullptr},
};

TEST(KelTypeFromShortName, FirstMatchingRowOrUnknown) {
    struct {
        const char *name;
        uint32_t expected;
    } cases[] = {
        {"Alpha", 10},
        {"Beta", 11}, // first of two rows wins
        {"Bare", 13},
        {"", 14},                // the row ending in ':' has an empty short name
        {"Test:Enum:Alpha", 99}, // given names are not reduced
        {"alpha", 99},
        {"Alpha ", 99},
        {" Alpha", 99},
        {"Alph", 99},
        {"AfterEnd", 99}, // rows past the terminator are not read
        {nullptr, 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(kel_type_from_short_name(c.name, test_table, 99), c.expected);
    }
}

TEST(KelTypeFromShortName, TerminatorOnlyTableGivesUnknown) {
    constexpr kel_type_info empty[] = {{0, 0, nullptr, nullptr}};
    EXPECT_EQ(kel_type_from_short_name("", empty, 7), 7u);
    EXPECT_EQ(kel_type_from_short_name("Alpha", empty, 0xffffffffu), 0xffffffffu);
}

// The lookup as first written: each row's short name by strrchr, compared
// by strcmp, first match wins.
uint32_t plain_lookup(const char *name, const kel_type_info *info, uint32_t unknown) {
    for (const kel_type_info *row = info; row->name != nullptr; row++) {
        const char *c = strrchr(row->name, ':');
        if (name != nullptr && strcmp(name, c != nullptr ? c + 1 : row->name) == 0)
            return row->type;
    }
    return unknown;
}

// Every row's short name and full name, each tail of the full name, and
// each of these one byte longer or shorter, at either end: all looked up
// both ways in every table.
TEST(KelTypeFromShortName, SameAsPlainWalkForNamesAroundEveryRow) {
    const kel_type_info *tables[] = {test_table, kel_type_audio_format, kel_type_audio_channel};
    std::vector<std::string> names = {"", ":", "::", "x", "Kel:", "UNK:"};
    for (const kel_type_info *t : tables) {
        for (const kel_type_info *row = t; row->name != nullptr; row++) {
            const std::string full = row->name;
            for (size_t k = 0; k <= full.size(); k++) {
                const std::string tail = full.substr(k);
                names.push_back(tail);
                names.push_back(tail + "X");
                names.push_back("X" + tail);
                if (!tail.empty()) names.push_back(tail.substr(1));
                if (!tail.empty()) names.push_back(tail.substr(0, tail.size() - 1));
            }
        }
    }
    for (const kel_type_info *t : tables) {
        for (const std::string &n : names) {
            SCOPED_TRACE(n);
            ASSERT_EQ(kel_type_from_short_name(n.c_str(), t, 0xdead),
                      plain_lookup(n.c_str(), t, 0xdead));
        }
    }
}

} // namespace

namespace {

// Repeated short names (the first row wins), a name without ':', an empty
// short name and a full name equal to another row's short name.
constexpr struct kel_type_info dup_table[] = {
    {1, 0, "A:B:X", nullptr}, {2, 0, "X", nullptr},     {3, 0, "C:X", nullptr},
    {4, 0, "A:", nullptr},    {5, 0, "C:", nullptr},    {6, 0, "A:B", nullptr},
    {7, 0, "B", nullptr},     {0, 0, nullptr, nullptr},
};
constexpr auto dup_index = kel_type_make_index(dup_table);

TEST(KelTypeIndex, FirstRowOfEachShortNameLikeThePlainWalk) {
    static_assert(dup_index.off[0] == 4 && dup_index.len[0] == 1);
    static_assert(dup_index.off[3] == 2 && dup_index.len[3] == 0);
    for (const char *n : {"X", "", "B", "A:B", "A:B:X", "C:X", "A", "C", "XX", ":X"}) {
        const uint32_t want = kel_type_from_short_name(n, dup_table, 99);
        EXPECT_EQ(kel_type_from_short_name_indexed(dup_index, dup_table, n, strlen(n), 99), want)
            << '"' << n << '"';
    }
    EXPECT_EQ(kel_type_from_short_name_indexed(dup_index, dup_table, "X", 1, 99), 1u);
    EXPECT_EQ(kel_type_from_short_name_indexed(dup_index, dup_table, "", 0, 99), 4u);
}

} // namespace
