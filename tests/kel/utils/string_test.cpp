/*
 * Table-driven checks of kel_streq and kel_atou32. Each loop names its row through SCOPED_TRACE,
 * so a failed check reports the inputs that caused it. The last test sets errno before the call,
 * because state left by earlier code must not change the result.
 */
#include "kel/utils/string.h"

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

namespace {

struct streq_case {
    const char *a;
    const char *b;
    // Two nulls count as equal, but null and "" do not.
    bool equal;
};

TEST(KelStreq, ComparesWholeTextsExactly) {
    static const streq_case cases[] = {
        {"FL", "FL", true},   {"", "", true},         {"\xc3\xa9", "\xc3\xa9", true},
        {"FL", "FR", false},  {"fl", "FL", false}, // case-sensitive
        {"FL", "FL ", false},                      // nothing trimmed
        {" FL", "FL", false}, {"F", "FL", false},  // a prefix is not equal
        {"FL", "F", false},   {"", "FL", false},      {nullptr, "FL", false},
        {nullptr, "", false}, {"FL", nullptr, false}, {nullptr, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
        EXPECT_EQ(kel_streq(c.a, c.b), c.equal);
    }
}

struct atou32_case {
    const char *text;
    // Base 0 lets the prefix decide: "010" gives 8 and "0x10" gives 16, while "010" in base 10
    // gives 10.
    int base;
    bool ok;
    uint32_t value; // meaningful when ok
};

TEST(KelAtou32, ConvertsWholeTextOrLeavesValueUntouched) {
    // The refused values just past the limit catch silent truncation: 4294967296 is 2^32, which
    // cut to 32 bits would pass as 0.
    static const atou32_case cases[] = {
        {"0", 0, true, 0},
        {"-0", 0, true, 0},
        {"44100", 0, true, 44100},
        {" 7", 0, true, 7},
        {"\t\n7", 0, true, 7},
        {"+7", 0, true, 7},
        {"010", 0, true, 8},
        {"0x10", 0, true, 16},
        {"0XbB80", 0, true, 48000},
        {"4294967295", 0, true, UINT32_MAX},
        {"0xffffffff", 0, true, UINT32_MAX},
        // base passed on unchanged
        {"10", 10, true, 10},
        {"010", 10, true, 10},
        {"10", 16, true, 16},
        {"ff", 16, true, 255},
        {"11", 2, true, 3},
        {"z", 36, true, 35},
        // refused
        {nullptr, 0, false, 0},
        {"", 0, false, 0},
        {" ", 0, false, 0},
        {"x", 0, false, 0},
        {" 1x", 0, false, 0},
        {"1 ", 0, false, 0},
        {"48000Hz", 0, false, 0},
        {"-1", 0, false, 0},
        {"4294967296", 0, false, 0},
        {"0x100000000", 0, false, 0},
        {"18446744073709551615", 0, false, 0},
        {"18446744073709551616", 0, false, 0}, // beyond 64 bits
        {"99999999999999999999999", 0, false, 0},
        {"08", 0, false, 0}, // not octal
        {"0x", 0, false, 0},
        {"12", 2, false, 0},
        {"ff", 10, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << '"' << (c.text ? c.text : "(null)") << "\" base " << c.base);
        // No row expects this value, so a refused call that writes anything else, even 0, is
        // noticed.
        uint32_t v = 0xdeadbeef;
        ASSERT_EQ(kel_atou32(c.text, &v, c.base), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 0xdeadbeefu);
    }
}

TEST(KelAtou32, StaleErrnoDoesNotRefuseAGoodNumber) {
    uint32_t v = 0;
    // The strtoul family sets ERANGE on overflow but does not clear errno on success, so a
    // leftover value could pass for an overflow of "42".
    errno = ERANGE;
    EXPECT_TRUE(kel_atou32("42", &v, 0));
    EXPECT_EQ(v, 42u);
}

} // namespace
