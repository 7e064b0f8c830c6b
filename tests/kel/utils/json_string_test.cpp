// Decoding of tokens into NUL-terminated texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kel/utils/json-blocks.h"
#include "kel/utils/json.h"
#include "kel_test/json_util.h"

namespace {

// Decodes `token` into a buffer of exactly `token.size() + 1` bytes, the
// most decoding may need, and returns the text up to the terminator the
// result reports.
std::string decode(const std::string &token) {
    const int len = static_cast<int>(token.size());
    // The buffer has no spare byte, so a write beyond the `token.size() + 1` limit leaves the
    // allocation, where a memory checker can see it.
    std::unique_ptr<char[]> buf(new char[token.size() + 1]);
    int r = kel_json_parse_stringn(token.data(), len, buf.get(), len + 1);
    EXPECT_GT(r, 0) << token;
    // `EXPECT_GT` only records the failure and goes on, and the `ASSERT_` macros cannot be used in
    // a function that returns a value. Without this return, `r - 1` would index before the buffer.
    if (r <= 0) return "<failed>";
    EXPECT_LE(r, len + 1);
    EXPECT_EQ(buf[r - 1], '\0') << token;
    return std::string(buf.get(), static_cast<size_t>(r - 1));
}

struct DecodeCase {
    std::string token;
    std::string text;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Bytes) {
    EXPECT_EQ(decode(GetParam().token), GetParam().text);
}

const std::string smile = bytes({0xf0, 0x9f, 0x98, 0x80});

INSTANTIATE_TEST_SUITE_P(
    Escapes, Decode,
    ::testing::Values(
        DecodeCase{R"("")", ""}, DecodeCase{R"("abc")", "abc"},
        DecodeCase{R"("\n\r\b\t\f\/\\\"")", "\n\r\b\t\f/\\\""},
        DecodeCase{R"("a\qb")", "aqb"}, // not from the tokenizer, but decoded alike
        DecodeCase{R"("\u0041")", "A"}, DecodeCase{R"("F\u004C")", "FL"},
        DecodeCase{R"("\u007f")", "\x7f"}, DecodeCase{R"("\u0080")", bytes({0xc2, 0x80})},
        DecodeCase{R"("\u00e9")", bytes({0xc3, 0xa9})},
        DecodeCase{R"("\u00E9")", bytes({0xc3, 0xa9})},
        DecodeCase{R"("\u07ff")", bytes({0xdf, 0xbf})},
        DecodeCase{R"("\u0800")", bytes({0xe0, 0xa0, 0x80})},
        DecodeCase{R"("\u20ac")", bytes({0xe2, 0x82, 0xac})},
        DecodeCase{R"("\uffff")", bytes({0xef, 0xbf, 0xbf})},
        DecodeCase{R"("\ud83d\ude00")", smile}, DecodeCase{R"("\uD83D\uDE00")", smile},
        DecodeCase{R"("\ud800\udc00")", bytes({0xf0, 0x90, 0x80, 0x80})},
        DecodeCase{R"("\udbff\udfff")", bytes({0xf4, 0x8f, 0xbf, 0xbf})},
        DecodeCase{R"("\u0000x")", std::string("\0x", 2)},
        DecodeCase{"\"a" + smile + "b\"", "a" + smile + "b"},
        // Broken pairs and short or bad digits.
        DecodeCase{R"("\ud83dx")", "x"}, DecodeCase{R"("\ude00x")", "x"},
        DecodeCase{R"("\ud83d\u0041")", "A"}, DecodeCase{R"("\ud83d\ud83d\ude00")", smile},
        DecodeCase{R"("\ud83d\ude0")", "ude0"}, DecodeCase{R"("\ud83d\")", "\""},
        DecodeCase{R"("\uzzzz")", "uzzzz"}, DecodeCase{R"("\u12")", "u12"},
        DecodeCase{R"("\u123")", "u123"}, DecodeCase{R"("\u12g4")", "u12g4"},
        // Bytes after the closing quote are not part of the text.
        DecodeCase{R"("ab"cd)", "ab"},
        // Other tokens are copied as they stand.
        DecodeCase{"abc", "abc"}, DecodeCase{"[", "["}, DecodeCase{"\"", "\""},
        DecodeCase{R"(a\n)", R"(a\n)"}));

// The room asked for depends on the token's length, not on the decoded text. `"ab"` decodes to two
// characters and a terminator, yet it is refused with 3 or 4 bytes and accepted with 5, which is 4
// + 1.
TEST(JsonParseStringn, NoRoomWritesNothing) {
    for (const char *token : {"abcd", "\"ab\""}) {
        SCOPED_TRACE(token);
        char buf[8];
        // The fill pattern makes any write by a refused call visible in the loop below.
        memset(buf, 0x55, sizeof(buf));
        for (int maxlen : {0, 1, 3, 4}) {
            EXPECT_LT(kel_json_parse_stringn(token, 4, buf, maxlen), 0);
            for (char c : buf)
                EXPECT_EQ(c, 0x55);
        }
        EXPECT_GT(kel_json_parse_stringn(token, 4, buf, 5), 0);
    }
    char buf[4];
    EXPECT_LT(kel_json_parse_stringn("abc", -1, buf, 4), 0);
}

// The test is a first byte of `"` and a length above 1. The closing quote is not required, as
// `"abc` shows, and a lone quote is not a string.
TEST(JsonIsString, QuoteAndLength) {
    EXPECT_TRUE(kel_json_is_string("\"\"", 2));
    EXPECT_TRUE(kel_json_is_string("\"abc", 4));
    EXPECT_FALSE(kel_json_is_string("\"", 1));
    EXPECT_FALSE(kel_json_is_string("abc", 3));
    EXPECT_FALSE(kel_json_is_string("", 0));
}

TEST(JsonParseHex, DigitsAndFailure) {
    struct {
        const char *p;
        int num;
        int ok;
        uint32_t value;
    } cases[] = {
        {"0000", 4, 1, 0},
        {"ffff", 4, 1, 0xffff},
        {"FFFF", 4, 1, 0xffff},
        {"aB3d", 4, 1, 0xab3d},
        {"09af", 4, 1, 0x09af},
        {"12345", 4, 1, 0x1234},
        {"12g4", 4, 0, 0},
        {"12 4", 4, 0, 0},
        {"-123", 4, 0, 0},
        {"G000", 4, 0, 0},
        {"7fffffff", 8, 1, 0x7fffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.p);
        // A start value that no row expects, so a call that reports success without storing a
        // result fails even for `0000`. After a failure the value is not looked at.
        uint32_t v = 0xdeadbeef;
        int r = kel_json_parse_hex(c.p, c.num, &v);
        if (c.ok) {
            EXPECT_GE(r, 0);
            EXPECT_EQ(v, c.value);
        } else {
            EXPECT_LT(r, 0);
        }
    }
}

TEST(JsonGetString, TokensOfAnIterator) {
    ExactText t("[a \"b\\n\\u00e9\" [x] c \"\" ]");
    kel_json it;
    ASSERT_GT(kel_json_begin_array_relax(&it, t.data.get(), t.size), 0);
    char buf[16];
    std::vector<std::string> got;
    int r;
    // The empty string token `""` still gives a positive result, so it does not end the loop.
    // `[x]` is delivered as `[` alone, and since it is not entered, the next call goes on at `c`.
    while ((r = kel_json_get_string(&it, buf, sizeof(buf))) > 0)
        got.emplace_back(buf);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b\n" + bytes({0xc3, 0xa9}), "[", "c", ""}));
}

TEST(JsonGetString, PassesOnZeroErrorAndNoRoom) {
    char buf[4];
    kel_json it;
    kel_json_init(&it, "", 0);
    EXPECT_EQ(kel_json_get_string(&it, buf, sizeof(buf)), 0);

    // The colon is an error inside an array, but it is met only after `a` has been delivered. The
    // second call therefore returns -1 and the iterator's state holds the error code.
    ExactText bad("[a:b]");
    kel_json_begin_array_relax(&it, bad.data.get(), bad.size);
    EXPECT_GT(kel_json_get_string(&it, buf, sizeof(buf)), 0);
    EXPECT_EQ(kel_json_get_string(&it, buf, sizeof(buf)), -1);
    EXPECT_EQ(it.state, uint32_t(__ERROR_INVALID_ARRAY_SEPARATOR));

    ExactText longword("abcd efg");
    kel_json_init(&it, longword.data.get(), longword.size);
    int r = kel_json_get_string(&it, buf, sizeof(buf));
    EXPECT_LT(r, 0);
    // Lack of room is negative but differs from -1, so a caller can tell it from an error in the
    // text. Here `abcd` needs 5 bytes and the buffer has 4, while `efg` fits exactly.
    EXPECT_NE(r, -1);
    // The token was read: the iterator goes on after it.
    EXPECT_GT(kel_json_get_string(&it, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "efg");
}

} // namespace
