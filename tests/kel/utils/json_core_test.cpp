// The relaxed JSON tokenizer: tokens, errors and where they leave `cur`,
// containers skipped or entered, and the opening operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/utils/json-blocks.h"
#include "kel/utils/json-core.h"
#include "kel_test/json_util.h"

namespace {

constexpr long AT_END = -1; // `cur` expected at `end`

// One text read at its top level. A container found there counts as a single token made of its
// opening bracket, because it is not entered and the next call skips its content. Rows with last 0
// leave error and cur at 0, as neither is looked at.
struct TopCase {
    std::string text;
    std::vector<std::string> tokens;
    int last;       // 0 or -1
    uint32_t error; // state after a -1
    long cur;       // offset of `cur` after a -1 (AT_END for the end of the text)
};

class TopLevel : public ::testing::TestWithParam<TopCase> {};

// Reads the whole text with one iterator, then calls once more, because both endings must be
// final: 0 stays 0, and an error keeps its state and position.
TEST_P(TopLevel, TokensThenEndOrError) {
    const TopCase &tc = GetParam();
    ExactText t(tc.text);
    kel_json it;
    kel_json_init(&it, t.data.get(), t.size);
    Walk w = walk_level(&it);
    EXPECT_EQ(w.tokens, tc.tokens);
    ASSERT_EQ(w.last, tc.last);
    const char *v;
    if (tc.last < 0) {
        EXPECT_EQ(it.state, tc.error);
        long want = tc.cur == AT_END ? static_cast<long>(t.size) : tc.cur;
        EXPECT_EQ(it.cur - t.data.get(), want);
        // Sticky: nothing changes on later calls.
        const char *cur = it.cur;
        EXPECT_EQ(kel_json_next(&it, &v), -1);
        EXPECT_EQ(it.state, tc.error);
        EXPECT_EQ(it.cur, cur);
    } else {
        // Exhausted: 0 again.
        EXPECT_EQ(kel_json_next(&it, &v), 0);
    }
}

// The top level is read as an object without braces, but a lone value is let through. A waiting
// key is an error at the end only once a pair has been started or finished: 'a' is fine, 'a=' and
// 'a b c' are not. In 'a b c' the last word touches the end, so the call that reads it fails and
// 'c' is never handed out; in 'a b c ' the blank ends the word first, 'c' is returned and the
// following call fails. A comment running to the end of the text skips that check.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopLevel,
    ::testing::Values(
        // Nothing but blanks, commas, NUL bytes and comments.
        TopCase{"", {}, 0, 0, 0}, TopCase{std::string(" \t\r\n,\0,", 7), {}, 0, 0, 0},
        TopCase{"# only a comment", {}, 0, 0, 0}, TopCase{"# a\n  # b\r", {}, 0, 0, 0},
        // Single values and pairs.
        TopCase{"a", {"a"}, 0, 0, 0}, TopCase{"\"a b\"", {"\"a b\""}, 0, 0, 0},
        TopCase{"x=1 y=2", {"x", "1", "y", "2"}, 0, 0, 0},
        TopCase{"x:1,y:2", {"x", "1", "y", "2"}, 0, 0, 0}, TopCase{"x :: = 1", {"x", "1"}, 0, 0, 0},
        TopCase{"k, v", {"k", "v"}, 0, 0, 0},
        TopCase{std::string("ab\0cd", 5), {"ab", "cd"}, 0, 0, 0},
        TopCase{"-1.5e+10 true", {"-1.5e+10", "true"}, 0, 0, 0},
        // Unpaired keys at a level known to hold pairs.
        TopCase{"a b c", {"a", "b"}, -1, __ERROR_EXPECTED_OBJECT_VALUE, AT_END},
        TopCase{"a b c ", {"a", "b", "c"}, -1, __ERROR_EXPECTED_OBJECT_VALUE, AT_END},
        TopCase{"a b c # note", {"a", "b", "c"}, 0, 0, 0},
        TopCase{"a=", {"a"}, -1, __ERROR_EXPECTED_OBJECT_VALUE, AT_END},
        // Where words and strings end.
        TopCase{"a[b", {"a[b"}, 0, 0, 0}, TopCase{"a{b/c", {"a{b/c"}, 0, 0, 0},
        TopCase{"a\"b\"", {"a", "\"b\""}, 0, 0, 0}, TopCase{"\"a\"b", {"\"a\"", "b"}, 0, 0, 0},
        TopCase{"a#c\nb", {"a", "b"}, 0, 0, 0},
        TopCase{"a:b}", {"a", "b"}, -1, __ERROR_MISMATCHED_BRACKET, 3},
        // Containers at the top level are skipped whole.
        TopCase{"[1,2]", {"["}, 0, 0, 0}, TopCase{"[", {"["}, -1, __ERROR_MISMATCHED_BRACKET, 1},
        TopCase{"{ a: [1, {b: c}], d: {} }", {"{"}, 0, 0, 0},
        TopCase{"a=[1] b={c=d}", {"a", "[", "b", "{"}, 0, 0, 0},
        TopCase{"1 [2]", {"1", "["}, 0, 0, 0},
        TopCase{"[1] x", {"["}, -1, __ERROR_EXPECTED_OBJECT_VALUE, AT_END},
        TopCase{"[1] [2]", {"["}, -1, __ERROR_EXPECTED_OBJECT_KEY, 4},
        TopCase{"[ x ] ]", {"["}, -1, __ERROR_EXPECTED_OBJECT_CLOSE, 6},
        TopCase{"[ \"]\" ]", {"["}, 0, 0, 0}, TopCase{"[ # ]\n ]", {"["}, 0, 0, 0},
        // Errors found while skipping are the iterator's own.
        TopCase{"{a}", {"{"}, -1, __ERROR_EXPECTED_OBJECT_VALUE, 2},
        TopCase{"[a=b]", {"["}, -1, __ERROR_INVALID_ARRAY_SEPARATOR, 2},
        TopCase{"[1}", {"["}, -1, __ERROR_EXPECTED_ARRAY_CLOSE, 2},
        TopCase{"{a=1]", {"{"}, -1, __ERROR_EXPECTED_OBJECT_CLOSE, 4},
        TopCase{"{ [x] }", {"{"}, -1, __ERROR_EXPECTED_OBJECT_KEY, 2},
        TopCase{"[[1]", {"["}, -1, __ERROR_MISMATCHED_BRACKET, AT_END},
        TopCase{"[\"x]", {"["}, -1, __ERROR_MISMATCHED_BRACKET, AT_END},
        // Errors at the first token.
        TopCase{":", {}, -1, __ERROR_EXPECTED_OBJECT_KEY, 0},
        TopCase{"a=1 =", {"a", "1"}, -1, __ERROR_EXPECTED_OBJECT_KEY, 4},
        TopCase{"]", {}, -1, __ERROR_EXPECTED_OBJECT_CLOSE, 0},
        TopCase{"}", {}, -1, __ERROR_MISMATCHED_BRACKET, 0},
        TopCase{"\"abc", {}, -1, __ERROR_UNFINISHED_STRING, AT_END},
        TopCase{"\"ab\\", {}, -1, __ERROR_UNFINISHED_STRING, AT_END},
        TopCase{bytes({'"', 0xc3}), {}, -1, __ERROR_UNFINISHED_STRING, AT_END},
        // Backslashes outside strings, bad bytes, bad escapes.
        TopCase{"a \\ b", {"a"}, -1, __ERROR_ESCAPE_NOT_ALLOWED, 2},
        TopCase{"a\\b", {}, -1, __ERROR_ESCAPE_NOT_ALLOWED, 1},
        TopCase{"\"a\tb\"", {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 2},
        TopCase{"\"a\nb\"", {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 2},
        TopCase{"\"a\\qb\"", {}, -1, __ERROR_INVALID_ESCAPE, 3},
        TopCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00zz\"",
                {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00zz\""},
                0,
                0,
                0},
        TopCase{bytes({'"', 0xc3, 0xa9, '"'}), {bytes({'"', 0xc3, 0xa9, '"'})}, 0, 0, 0},
        TopCase{bytes({'"', 0xf0, 0x9f, 0x98, 0x80, '"'}),
                {bytes({'"', 0xf0, 0x9f, 0x98, 0x80, '"'})},
                0,
                0,
                0},
        TopCase{bytes({0xc3, 0xa9}), {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 0},
        TopCase{bytes({'"', 0x80, '"'}), {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 1},
        TopCase{bytes({'"', 0xc3, '(', '"'}), {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 2},
        TopCase{bytes({'"', 0xe2, 0x82, '"'}), {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 3},
        TopCase{bytes({'"', 0xf8, '"'}), {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 1},
        TopCase{bytes({'"', 0x7f, '"'}), {bytes({'"', 0x7f, '"'})}, 0, 0, 0},
        TopCase{bytes({'a', 0x7f}), {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 1},
        TopCase{bytes({'a', ' ', 0x01}), {"a"}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 2},
        TopCase{bytes({0xff}), {}, -1, __ERROR_CHARACTERS_NOT_ALLOWED, 0},
        // A comment swallows every byte up to the end of its line.
        TopCase{bytes({'#', 0x01, 0xff, '\\', '"', '\n', 'a'}), {"a"}, 0, 0, 0}));

// A container is reported as a token of length 1 before its content has been looked at. The next
// call reads from just inside the bracket to the matching one, which brings depth back to 0, and
// then on to the end of the text.
TEST(JsonNext, TokenAndDepthAfterBracket) {
    ExactText t("[1,2] ");
    kel_json it;
    kel_json_init(&it, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&it, &v), 1);
    EXPECT_EQ(v, t.data.get());
    EXPECT_EQ(it.cur, t.data.get() + 1);
    EXPECT_EQ(it.depth, 1u);
    EXPECT_EQ(it.state, uint32_t(__STRUCT | __ARRAY_FLAG | __SUB_FLAG));
    EXPECT_EQ(kel_json_next(&it, &v), 0);
    EXPECT_EQ(it.depth, 0u);
    EXPECT_EQ(it.cur, t.data.get() + t.size);
}

// A bare word ends at the byte after it, which is left for the next call. That call steps over the
// '=' and reads 'cd' at offset 3. The second word ends with the text, so cur reaches offset 5.
TEST(JsonNext, BareWordLeavesCurOnItsEnd) {
    ExactText t("ab=cd");
    kel_json it;
    kel_json_init(&it, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&it, &v), 2);
    EXPECT_EQ(it.cur, t.data.get() + 2); // on the '='
    ASSERT_EQ(kel_json_next(&it, &v), 2);
    EXPECT_EQ(v, t.data.get() + 3);
    EXPECT_EQ(it.cur, t.data.get() + 5);
}

TEST(JsonNext, InvalidScannerState) {
    ExactText t("abc");
    kel_json it;
    kel_json_init(&it, t.data.get(), t.size);
    // No scanner state has this number, and it does not count as an error either, so the call is
    // not turned away at once but must notice the bad state before it uses up a byte.
    it.state = 7;
    const char *v;
    EXPECT_EQ(kel_json_next(&it, &v), -1);
    EXPECT_EQ(it.state, uint32_t(__ERROR_INVALID_STATE));
    EXPECT_EQ(it.cur, t.data.get());
}

// The block path changes flags with branch-free forms of its own; for every
// flag word they must give what the other layers' helpers give, so that a
// rule changed in one is not left behind in the other.
TEST(JsonFlags, BlockPathFormsAgreeWithTheRules) {
    for (uint32_t flag = 0; flag <= __FLAGS; flag += 0x10) {
        SCOPED_TRACE(flag);
        for (bool key : {false, true})
            EXPECT_EQ(kel_json_flags_with_key_bit(flag, key ? __KEY_FLAG : 0),
                      kel_json_flags_with_key(flag, key));
        // Opening: in an array the key flag carries over.
        const uint32_t key_bit = (flag & __ARRAY_FLAG) ? (flag & __KEY_FLAG) : 0;
        // In an object the bracket is the value of the waiting key, so key_bit is 0 and the key is
        // used up. Only inside an array is the bit passed on unchanged.
        for (char c : {kel_json_array_open, kel_json_object_open})
            EXPECT_EQ(kel_json_flags_at_bracket(flag, key_bit, c == kel_json_array_open),
                      kel_json_flags_opened(flag, static_cast<uint8_t>(c)));
        // Closing, which needs no key waiting.
        const uint32_t no_key = kel_json_flags_with_key(flag, false);
        // The bracket helper serves for closing too: its last argument is then the kind of the
        // level being returned to, not of the one that ends. The key bit is 0 because a close with
        // a key waiting, as in '{a}', is an error.
        for (uint32_t is_array : {0u, 1u})
            EXPECT_EQ(kel_json_flags_at_bracket(no_key, 0, is_array),
                      kel_json_flags_closed(no_key, is_array));
        EXPECT_EQ(kel_json_flags_back(flag), kel_json_flags_closed(flag, flag & __PREV_ARRAY_FLAG));
    }
}

// Skipping relies on the per-call record of 512 levels: 513 nested brackets
// fit, 514 do not.
TEST(JsonNext, NestingLimitWhileSkipping) {
    // The first bracket does not use the record, as its holder's kind is kept in
    // __PREV_ARRAY_FLAG. Bracket number k, counted from 1 and opened at depth k - 1, uses entry k
    // - 2. So bracket 513 takes entry 511, the last one, and bracket 514 would need entry 512.
    for (int n : {512, 513, 514, 600}) {
        SCOPED_TRACE(n);
        std::string text = std::string(n, '[') + std::string(n, ']');
        ExactText t(text);
        kel_json it;
        kel_json_init(&it, t.data.get(), t.size);
        const char *v;
        ASSERT_EQ(kel_json_next(&it, &v), 1);
        if (n <= 513) {
            EXPECT_EQ(kel_json_next(&it, &v), 0);
            EXPECT_EQ(it.depth, 0u);
        } else {
            EXPECT_EQ(kel_json_next(&it, &v), -1);
            EXPECT_EQ(it.state, uint32_t(__ERROR_TOO_DEEP_NESTING));
            // The refused bracket is not counted in depth and cur stays on it: 513 brackets were
            // opened, at offsets 0 to 512, and the next one is at 513.
            EXPECT_EQ(it.depth, 513u);
            EXPECT_EQ(it.cur, t.data.get() + 513);
        }
    }
}

// The kinds of skipped levels are restored on the way out, so a mismatch
// deep inside is still found.
TEST(JsonNext, SkippedLevelsKeepTheirKind) {
    // Only the result of the skipping call is given, not which error it is. The long rows need
    // more than one 64-bit word of the record: inside 200 arrays, the '{' is bracket 201 and its
    // holder is entry 199, which json_reference.h keeps in bit 7 of word 3.
    struct Case {
        std::string text;
        int last;
    } cases[] = {
        {"[{a=[{b=[1 2]}]}]", 0},
        {"[{a=[{b=[1 2]}}]}]", -1},
        {"{a=[[[{}]]] b={c=[]}}", 0},
        {"{a=[[[{}]]] b={c=[]]}", -1},
        {std::string(200, '[') + "{a=b}" + std::string(200, ']'), 0},
        {std::string(200, '[') + "{a=b]" + std::string(200, ']'), -1},
        {std::string(100, '[') + std::string(100, '{') + std::string(100, '}') +
             std::string(100, ']'),
         -1}, // '{' at an object level needs a key first
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        ExactText t(c.text);
        kel_json it;
        kel_json_init(&it, t.data.get(), t.size);
        const char *v;
        ASSERT_EQ(kel_json_next(&it, &v), 1);
        EXPECT_EQ(kel_json_next(&it, &v), c.last);
    }
}

// Entering the first container of the text and reading it with a
// sub-iterator; then the parent's next call.
struct SubCase {
    std::string text;
    std::vector<std::string> sub_tokens;
    int sub_last;
    uint32_t error; // error of both, after a -1 of the sub-iterator
    long cur;       // position of that error
    // What the parent's walk ends with after the sub-iterator has finished with 0. It is not read
    // after a sub-iterator error, since the parent must then fail in the same way.
    int parent_last;
    uint32_t parent_error; // when only the parent fails
};

class SubIterator : public ::testing::TestWithParam<SubCase> {};

// Follows the two ways a level can end. With an error, the sub-iterator writes state and position
// into its parent too, so both stop for good. With a closing bracket, it moves the parent's cur
// onto that bracket, and the parent closes the container itself on its next call.
TEST_P(SubIterator, ReadsContentThenParentGoesOn) {
    const SubCase &tc = GetParam();
    ExactText t(tc.text);
    const char *base = t.data.get();
    kel_json it, sub;
    kel_json_init(&it, base, t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&it, &v), 1);
    ASSERT_TRUE(kel_json_is_container(v, 1));
    kel_json_enter(&it, &sub);
    // Entering reads nothing. The sub-iterator starts just inside the bracket at a depth of its
    // own, and the flags it takes over tell it whether it reads an array or an object.
    EXPECT_EQ(sub.parent, &it);
    EXPECT_EQ(sub.cur, it.cur);
    EXPECT_EQ(sub.end, it.end);
    EXPECT_EQ(sub.depth, 0u);
    EXPECT_EQ(sub.state, it.state & __FLAGS);

    Walk w = walk_level(&sub);
    EXPECT_EQ(w.tokens, tc.sub_tokens);
    ASSERT_EQ(w.last, tc.sub_last);
    if (tc.sub_last < 0) {
        long want = tc.cur == AT_END ? static_cast<long>(t.size) : tc.cur;
        EXPECT_EQ(sub.state, tc.error);
        EXPECT_EQ(sub.cur - base, want);
        // Passed on to the parent, with the position of the error.
        EXPECT_EQ(it.state, tc.error);
        EXPECT_EQ(it.cur - base, want);
        EXPECT_EQ(kel_json_next(&it, &v), -1);
        EXPECT_EQ(it.state, tc.error);
        EXPECT_EQ(it.cur - base, want);
        return;
    }
    // The closing bracket: the sub-iterator stays on it, and so does the
    // parent until its next call.
    const char *close = sub.cur;
    EXPECT_TRUE(*close == ']' || *close == '}');
    EXPECT_EQ(it.cur, close);
    EXPECT_EQ(kel_json_next(&sub, &v), 0);
    EXPECT_EQ(sub.cur, close);
    // The parent still has depth 1 here. Its next call reads the bracket a second time, returns to
    // depth 0 and carries on behind it: in '{a=1} b=2' it goes on to 'b' and '2'.
    Walk rest = walk_level(&it);
    EXPECT_EQ(rest.last, tc.parent_last);
    if (tc.parent_last < 0) {
        EXPECT_EQ(it.state, tc.parent_error);
    }
}

// In '[a b' the word 'b' reaches the end of the text inside an open container, so it is not handed
// out; the blank in '[a b ' lets it through first. In '[1 [2 : 3] 4]' the error is met while the
// sub-iterator skips a nested array, at offset 6. In '[ x ] ]' the sub-iterator ends well and only
// the parent fails, on the second closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubIterator,
    ::testing::Values(
        SubCase{"[a:b]", {"a"}, -1, __ERROR_INVALID_ARRAY_SEPARATOR, 2, 0, 0},
        SubCase{"{a}", {"a"}, -1, __ERROR_EXPECTED_OBJECT_VALUE, 2, 0, 0},
        SubCase{"{ [x] }", {}, -1, __ERROR_EXPECTED_OBJECT_KEY, 2, 0, 0},
        SubCase{"[a b", {"a"}, -1, __ERROR_MISMATCHED_BRACKET, AT_END, 0, 0},
        SubCase{"[a b ", {"a", "b"}, -1, __ERROR_MISMATCHED_BRACKET, AT_END, 0, 0},
        SubCase{"[a \\]", {"a"}, -1, __ERROR_ESCAPE_NOT_ALLOWED, 3, 0, 0},
        SubCase{"{a=1 b}", {"a", "1", "b"}, -1, __ERROR_EXPECTED_OBJECT_VALUE, 6, 0, 0},
        SubCase{"[1 [2 : 3] 4]", {"1", "["}, -1, __ERROR_INVALID_ARRAY_SEPARATOR, 6, 0, 0},
        SubCase{"[ x ] ]", {"x"}, 0, 0, 0, -1, __ERROR_EXPECTED_OBJECT_CLOSE},
        SubCase{"[]", {}, 0, 0, 0, 0, 0}, SubCase{"{}", {}, 0, 0, 0, 0, 0},
        SubCase{"[ a, \"b\", [c], {d=e} ]", {"a", "\"b\"", "[", "{"}, 0, 0, 0, 0, 0},
        SubCase{"{ a=1, b:[2], c {d=e} }", {"a", "1", "b", "[", "c", "{"}, 0, 0, 0, 0, 0},
        SubCase{"{a=1} b=2", {"a", "1"}, 0, 0, 0, 0, 0},
        SubCase{"{a=1} b", {"a", "1"}, 0, 0, 0, -1, __ERROR_EXPECTED_OBJECT_VALUE},
        SubCase{"[a] }", {"a"}, 0, 0, 0, -1, __ERROR_MISMATCHED_BRACKET}));

// A sub-iterator writes to its parent only on a closing bracket or an error. Dropping it earlier
// leaves the parent where it was, at depth 1, so the parent's next call skips the whole container
// from its start and goes on to 'y'.
TEST(JsonSubIterator, AbandonedContainerIsSkippedByParent) {
    ExactText t("x=[ a [b] c ] y=2");
    kel_json it, sub;
    kel_json_init(&it, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&it, &v), 1); // x
    ASSERT_EQ(kel_json_next(&it, &v), 1); // [
    kel_json_enter(&it, &sub);
    ASSERT_EQ(kel_json_next(&sub, &v), 1); // a, then abandoned
    EXPECT_EQ(it.cur, t.data.get() + 3);   // still just past the bracket
    Walk rest = walk_level(&it);
    EXPECT_EQ(rest.tokens, (std::vector<std::string>{"y", "2"}));
    EXPECT_EQ(rest.last, 0);
}

// The sub-iterator stops after 'a' and never sees the ':'. The parent finds it while skipping the
// same bytes again, so abandoning a container does not hide an error in it.
TEST(JsonSubIterator, AbandonedContainerErrorRaisedBySkip) {
    ExactText t("[ a : b ]");
    kel_json it, sub;
    kel_json_init(&it, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&it, &v), 1);
    kel_json_enter(&it, &sub);
    ASSERT_EQ(kel_json_next(&sub, &v), 1);
    EXPECT_EQ(kel_json_next(&it, &v), -1);
    EXPECT_EQ(it.state, uint32_t(__ERROR_INVALID_ARRAY_SEPARATOR));
    EXPECT_EQ(it.cur, t.data.get() + 4);
}

// Each level hands its closing bracket to the one above. s2 ends on ']' and puts s1 there; s1
// reads that bracket, goes on with m, and at the last '}' does the same for p.
TEST(JsonSubIterator, NestedSubIterators) {
    ExactText t("{ k: [ 1, 2 ], m: { n: o } }");
    kel_json p, s1, s2;
    kel_json_init(&p, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&p, &v), 1);
    kel_json_enter(&p, &s1);
    ASSERT_EQ(kel_json_next(&s1, &v), 1); // k
    ASSERT_EQ(kel_json_next(&s1, &v), 1); // [
    kel_json_enter(&s1, &s2);
    Walk w2 = walk_level(&s2);
    EXPECT_EQ(w2.tokens, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(w2.last, 0);
    EXPECT_EQ(*s1.cur, ']');
    Walk w1 = walk_level(&s1); // m, then { abandoned (skipped by s1 itself)
    EXPECT_EQ(w1.tokens, (std::vector<std::string>{"m", "{"}));
    EXPECT_EQ(w1.last, 0);
    EXPECT_EQ(p.cur, t.data.get() + t.size - 1);
    EXPECT_EQ(kel_json_next(&p, &v), 0);
}

// Errors are passed from child to parent until an iterator that already has an error state, which
// keeps its own. Such a state is recognised by the __ERROR_SYSTEM bit, so setting s1 by hand is
// enough to stop the walk.
TEST(JsonSubIterator, ErrorTravelsUpToFirstFailedAncestor) {
    ExactText t("[[[:]]]");
    kel_json p, s1, s2, s3;
    kel_json_init(&p, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&p, &v), 1);
    kel_json_enter(&p, &s1);
    ASSERT_EQ(kel_json_next(&s1, &v), 1);
    kel_json_enter(&s1, &s2);
    ASSERT_EQ(kel_json_next(&s2, &v), 1);
    kel_json_enter(&s2, &s3);

    // s1 already failed: the walk stops there and p is left alone.
    s1.state = __ERROR_SYSTEM;
    const char *s1_cur = s1.cur, *p_cur = p.cur;
    EXPECT_EQ(kel_json_next(&s3, &v), -1);
    EXPECT_EQ(s3.state, uint32_t(__ERROR_INVALID_ARRAY_SEPARATOR));
    EXPECT_EQ(s2.state, uint32_t(__ERROR_INVALID_ARRAY_SEPARATOR));
    EXPECT_EQ(s2.cur, t.data.get() + 3);
    EXPECT_EQ(s1.state, uint32_t(__ERROR_SYSTEM));
    EXPECT_EQ(s1.cur, s1_cur);
    EXPECT_EQ(p.state, uint32_t(__STRUCT | __ARRAY_FLAG | __SUB_FLAG));
    EXPECT_EQ(p.cur, p_cur);
    EXPECT_EQ(kel_json_next(&s1, &v), -1);
}

// With no failed iterator in the way, the walk ends at p, which has no parent. The outermost
// iterator alone is then enough to tell what went wrong and where.
TEST(JsonSubIterator, ErrorReachesEveryAncestor) {
    ExactText t("[[[:]]]");
    kel_json p, s1, s2, s3;
    kel_json_init(&p, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&p, &v), 1);
    kel_json_enter(&p, &s1);
    ASSERT_EQ(kel_json_next(&s1, &v), 1);
    kel_json_enter(&s1, &s2);
    ASSERT_EQ(kel_json_next(&s2, &v), 1);
    kel_json_enter(&s2, &s3);
    EXPECT_EQ(kel_json_next(&s3, &v), -1);
    for (kel_json *j : {&s3, &s2, &s1, &p}) {
        EXPECT_EQ(j->state, uint32_t(__ERROR_INVALID_ARRAY_SEPARATOR));
        EXPECT_EQ(j->cur, t.data.get() + 3);
        EXPECT_EQ(kel_json_next(j, &v), -1);
    }
}

// One object serves as parent and sub-iterator, which turns it from a reader of the text into a
// reader of the container. The outer level is given up: no other iterator is left to go on with '
// c', and further calls keep giving 0 on the bracket.
TEST(JsonSubIterator, EnteredInPlace) {
    ExactText t("{a=1 b=[2]} c");
    kel_json it;
    kel_json_init(&it, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&it, &v), 1);
    kel_json_enter(&it, &it);
    EXPECT_EQ(it.parent, &it);
    EXPECT_EQ(it.depth, 0u);
    EXPECT_EQ(it.state & ~__FLAGS, uint32_t(__NONE));
    Walk w = walk_level(&it);
    EXPECT_EQ(w.tokens, (std::vector<std::string>{"a", "1", "b", "["}));
    EXPECT_EQ(w.last, 0);
    EXPECT_EQ(it.cur, t.data.get() + 10); // stays on the closing bracket
    EXPECT_EQ(kel_json_next(&it, &v), 0);
    EXPECT_EQ(it.cur, t.data.get() + 10);

    // An error in an iterator that is its own parent stops at once.
    ExactText e("[a=b]");
    kel_json_init(&it, e.data.get(), e.size);
    ASSERT_EQ(kel_json_next(&it, &v), 1);
    kel_json_enter(&it, &it);
    ASSERT_EQ(kel_json_next(&it, &v), 1);
    // The error state is stored before the parents are walked, so the parent, being the same
    // object, already counts as failed. Without that the walk would go round for ever.
    EXPECT_EQ(kel_json_next(&it, &v), -1);
    EXPECT_EQ(it.state, uint32_t(__ERROR_INVALID_ARRAY_SEPARATOR));
    EXPECT_EQ(it.cur, e.data.get() + 2);
}

TEST(JsonIsContainer, FirstByte) {
    EXPECT_TRUE(kel_json_is_container("[", 1));
    EXPECT_TRUE(kel_json_is_container("{", 1));
    EXPECT_FALSE(kel_json_is_container("\"[\"", 3));
    EXPECT_FALSE(kel_json_is_container("a[", 2));
    EXPECT_FALSE(kel_json_is_container("]", 1));
}

struct OpenCase {
    std::string text;
    char type;
    bool relax;
    int sign;  // of the result: 1, 0 or -1
    int exact; // exact result when not 0 (-1, -71), else unchecked
    bool in_place;
    std::vector<std::string> tokens;
    int last;
};

class BeginContainer : public ::testing::TestWithParam<OpenCase> {};

TEST_P(BeginContainer, OpensOrFallsBack) {
    const OpenCase &tc = GetParam();
    ExactText t(tc.text);
    kel_json it;
    int r = kel_json_begin_container(&it, t.data.get(), t.size, tc.type, tc.relax);
    EXPECT_EQ((r > 0) - (r < 0), tc.sign) << r;
    if (tc.exact != 0) {
        EXPECT_EQ(r, tc.exact);
    }
    // The wrong kind of bracket must be told apart from a broken text, -1, and from a first token
    // that is no container, -EPROTO, the one failure that relax forgives.
    if (tc.sign < 0 && tc.exact == 0) { // a bracket of the other kind
        EXPECT_NE(r, -1);
        EXPECT_NE(r, -EPROTO);
    }
    if (r <= 0) return;
    if (tc.in_place) {
        EXPECT_EQ(it.parent, &it);
    } else {
        // The fallback starts again at the first byte, so the word already read to find out is
        // given out once more as the first token.
        EXPECT_EQ(it.parent, nullptr);
        EXPECT_EQ(it.state, uint32_t(__NONE));
        EXPECT_EQ(it.cur, t.data.get());
    }
    Walk w = walk_level(&it);
    EXPECT_EQ(w.tokens, tc.tokens);
    EXPECT_EQ(w.last, tc.last);
}

// 'FL FR RL' without brackets is read by the rules of the top level, in pairs, so the third word
// has no partner and the walk ends with -1. '[ a' opens well, because the missing bracket is only
// met by the walk. A text with no token gives 0 even with relax. The 'x' after '[ FL FR ]' is not
// read, as an iterator entered in place stops at its bracket.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeginContainer,
    ::testing::Values(OpenCase{"[ FL ]", '[', true, 1, 0, true, {"FL"}, 0},
                      OpenCase{"# c\n[ FL FR ] x", '[', true, 1, 0, true, {"FL", "FR"}, 0},
                      OpenCase{"FL FR", '[', true, 1, 0, false, {"FL", "FR"}, 0},
                      OpenCase{"FL FR RL", '[', true, 1, 0, false, {"FL", "FR"}, -1},
                      OpenCase{"{ FL }", '[', true, -1, 0, false, {}, 0},
                      OpenCase{"", '[', true, 0, 0, false, {}, 0},
                      OpenCase{" , # x", '[', true, 0, 0, false, {}, 0},
                      OpenCase{"\\", '[', true, -1, -1, false, {}, 0},
                      OpenCase{"]", '[', true, -1, -1, false, {}, 0},
                      OpenCase{"a=1", '{', false, -1, -EPROTO, false, {}, 0},
                      OpenCase{"a=1", '{', true, 1, 0, false, {"a", "1"}, 0},
                      OpenCase{"{a=1}", '{', false, 1, 0, true, {"a", "1"}, 0},
                      OpenCase{"[a]", '{', true, -1, 0, false, {}, 0},
                      OpenCase{"[ a", '[', true, 1, 0, true, {}, -1}));

// The iterators are compared even after a failed opening. parent is left out, because an iterator
// entered in place points at itself, so a and b then differ.
TEST(JsonBeginContainer, ArrayRelaxIsBracketAndRelax) {
    for (const char *text : {"[ FL ]", "FL", "{ x }", "", "\\"}) {
        SCOPED_TRACE(text);
        kel_json a, b;
        size_t n = strlen(text);
        int ra = kel_json_begin_array_relax(&a, text, n);
        int rb = kel_json_begin_container(&b, text, n, '[', true);
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.cur, b.cur);
    }
}

// A token is used up even when its kind is refused. After -EINVAL the iterator is past the '[' at
// depth 1, so the next call skips '[x]' and gives 'b'. After -EPROTO the word 'd' is gone and the
// last call finds the end of the text.
TEST(JsonEnterContainer, ResultsAndSub) {
    ExactText t("a=[x] b={y=z} c=d");
    kel_json it, sub;
    kel_json_init(&it, t.data.get(), t.size);
    const char *v;
    ASSERT_EQ(kel_json_next(&it, &v), 1);
    EXPECT_EQ(kel_json_enter_container(&it, &sub, '{'), -EINVAL); // '[' found
    ASSERT_EQ(kel_json_next(&it, &v), 1);                         // b
    ASSERT_GT(kel_json_enter_container(&it, &sub, '{'), 0);
    EXPECT_EQ(sub.parent, &it);
    Walk w = walk_level(&sub);
    EXPECT_EQ(w.tokens, (std::vector<std::string>{"y", "z"}));
    ASSERT_EQ(kel_json_next(&it, &v), 1); // c
    EXPECT_EQ(kel_json_enter_container(&it, &sub, '['), -EPROTO);
    EXPECT_EQ(kel_json_enter_container(&it, &sub, '['), 0);
}

} // namespace
