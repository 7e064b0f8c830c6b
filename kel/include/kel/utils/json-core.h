// Streaming tokenizer for relaxed JSON.
//
// The text is walked in place: a token is a pointer and a length into the
// caller's bytes, nothing is copied or allocated, and no byte at or past
// `end` is ever read. Relaxations over plain JSON: bare words need no quotes,
// '=' may stand for ':', commas count as blanks, '#' starts a comment that
// runs to the end of the line, and the top level may hold a single value or
// the body of an object without braces ("a=1 b=2").
//
// Tokens are not interpreted: numbers, true, false and null are bare words.
// An opening bracket is returned as a one-byte token; the caller either
// enters it with kel_json_enter() or lets the next kel_json_next() skip the
// whole container. Errors are sticky states that are copied up to the
// parents.
//
// This header is the rules: the record, the states, the characters and
// their tables, how a level's flags change, and the scanner byte by byte.
// Three layers give the same results byte for byte: kel_json_next() takes
// the commonest tokens inline in the caller's loop; kel_json_next_steps()
// takes the other common steps; kel_json_next_rules() applies every rule.
//
// kel/utils/json-blocks.h, included before this header, adds the block
// paths: kel_json_next() then finds a token's end with one vector, runs of
// plain bytes go 16 at a time, and containers that are skipped, and long
// strings, go 64 bytes at a time through bit masks, handing back to the
// rules at anything those must judge. Without it (a module that reads one
// argument string) none of that code is built. The test suite holds a
// plain byte-at-a-time reading of the rules and compares every layer and
// path with it.
//
// Where each rule lives. Every character is spelled once, in the lists under
// "Characters"; the byte tables are generated from the lists, and the
// classes the vector code compares against are picked out of the tables
// (json-blocks.h, "Classes for the vector code"), so that editing a list
// moves every layer at once. Where vector code names a character or takes a shortcut (a range
// compare, the bit that pairs the brackets), a static_assert ties it to the
// tables; the 64-byte path looks its classes up in a table made from the
// byte tables (kel_json_classes, json-blocks-64.h). tests/kel/utils/json_classes_test.cpp
// checks every vector classifier against the tables for all 256 byte
// values. A change of rule also goes into the reference of the tests
// (json_reference.h there), which spells the rules out on its own.
//
// - Blanks (NUL, tab, LF, CR, space, comma): kel_json_blank_chars. Tables:
//   structural SKIP, bare END, lead 1. Vector: kel_json_blank_stops, the
//   `refused` and `word` masks of kel_json_classify_w and _avx512. The
//   ", " shortcut of kel_json_next() and kel_json_next_steps():
//   static_assert there.
// - Separators (':', '='): kel_json_separator_chars. Tables: structural
//   SEP, bare END, lead 2. Vector: the `sep` mask. The ": " shortcut: with
//   the ", " one. Where one may stand: kel_json_sep_fits().
// - Bare-word stops: the bare table, generated from the structural one (a
//   word ends at what stands between tokens and runs on over opening
//   brackets). Vector: kel_json_bare_stops (exact), kel_json_bare_stops_loose
//   (also the word bytes up to kel_json_loose_top; its callers check the
//   table), the `word` mask.
// - String specials (quote, backslash, control bytes, UTF-8):
//   kel_json_quote_char, kel_json_backslash_char, kel_json_string_min,
//   kel_json_escape_chars. Tables: string, utf8, escape. Vector:
//   kel_json_string_stops and kel_json_string_end16 (by name, asserted
//   against kel_json_string_stop_set), the `quote`, `backslash`, `ctl` and
//   `high` masks, kel_json_classify_string_w and _avx512 for blocks
//   inside a string and long strings, kel_json_classify_utf8_w and
//   _avx512; the escape row of kel_json_classes.
// - Brackets: kel_json_array_open and the three others. Tables: structural
//   OPEN and CLOSE. Vector: the `open` and `close` masks and the closing
//   pair in the bare-word stops, by bit 5 (asserted with the characters).
//   What they do to a level: the kel_json_flags_* helpers, whose
//   branch-free forms for the block path json_core_test.cpp holds to the
//   others.
// - Comments: kel_json_comment_char, kel_json_line_end_chars. Tables:
//   structural COMMENT, bare END, comment. Vector: kel_json_comment_stops
//   and the `refused` mask, which hands the block over to the rules.
//
// Every change of a level's flags goes through the helpers under "Flag
// rules"; the layers differ only in how they find the bytes.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "kel/utils/defs.h"

// The scanner is the byte-at-a-time rules alone unless
// kel/utils/json-blocks.h, included first, brings in the block paths.
#define KEL_JSON_CORE_INCLUDED 1
#if !defined(KEL_JSON_SIMD)
#define KEL_JSON_SIMD 0
#endif

// The iterator. Plain data, usually on the caller's stack; owns nothing.
struct kel_json {
    const char *cur;         // next byte to read
    const char *end;         // one past the last byte of the text
    struct kel_json *parent; // iterator of the enclosing level, null at the top, or itself
    uint32_t state;          // scanner state | flags, or an error value
    uint32_t depth;          // containers opened below this level and not yet closed
};

// Scanner states (low nibble), flags (bits 4 to 7, under __FLAGS) and error
// values (bit 8 set; an error replaces the whole word). The double-underscore
// names are the tokenizer's own vocabulary, kept to this one enumeration.
#if defined(__clang__)
#pragma clang diagnostic push
#if __has_warning("-Wreserved-identifier")
#pragma clang diagnostic ignored "-Wreserved-identifier"
#endif
#endif
enum {
    __NONE = 0,    // fresh: after kel_json_init or kel_json_enter
    __STRUCT = 1,  // between tokens
    __BARE = 2,    // inside a bare word
    __STRING = 3,  // inside a quoted string
    __UTF8 = 4,    // inside a multi-byte UTF-8 sequence of a string
    __ESC = 5,     // just after a backslash inside a string
    __COMMENT = 6, // inside a comment

    __ARRAY_FLAG = 0x10,      // the level is an array
    __PREV_ARRAY_FLAG = 0x20, // depth >= 1: whether the iterator's own level is an array
    __KEY_FLAG = 0x40,        // a key has been read, its value is due
    __SUB_FLAG = 0x80,        // the level is known to hold key/value pairs
    __FLAGS = 0xff0,

    __ERROR_SYSTEM = 0x100,
    __ERROR_INVALID_ARRAY_SEPARATOR,
    __ERROR_EXPECTED_OBJECT_KEY,
    __ERROR_EXPECTED_OBJECT_VALUE,
    __ERROR_TOO_DEEP_NESTING,
    __ERROR_EXPECTED_ARRAY_CLOSE,
    __ERROR_EXPECTED_OBJECT_CLOSE,
    __ERROR_MISMATCHED_BRACKET,
    __ERROR_ESCAPE_NOT_ALLOWED,
    __ERROR_CHARACTERS_NOT_ALLOWED,
    __ERROR_INVALID_ESCAPE,
    __ERROR_INVALID_STATE,
    __ERROR_UNFINISHED_STRING,
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
// ---- Characters ---------------------------------------------------------------
//
// Each character that a rule names, spelled here; elsewhere only in the
// shortcuts for common pairs of bytes, each asserted against the tables.

// A handful of bytes: the characters of a rule, or a class of bytes picked
// out of a table for the vector compares.
struct kel_json_byte_set {
    uint8_t size;
    uint8_t bytes[15];
};

static constexpr kel_json_byte_set kel_json_set_of(std::initializer_list<char> chars) {
    kel_json_byte_set set{};
    for (char c : chars)
        set.bytes[set.size++] = static_cast<uint8_t>(c);
    return set;
}

static constexpr bool kel_json_set_has(const kel_json_byte_set &set, int c) {
    for (int k = 0; k < set.size; k++) {
        if (set.bytes[k] == c) return true;
    }
    return false;
}

// Between tokens; the comma is a blank too.
inline constexpr kel_json_byte_set kel_json_blank_chars =
    kel_json_set_of({'\0', '\t', '\n', '\r', ' ', ','});
// Between a key and its value.
inline constexpr kel_json_byte_set kel_json_separator_chars = kel_json_set_of({':', '='});
// A comment runs from its first character to a line end.
inline constexpr char kel_json_comment_char = '#';
inline constexpr kel_json_byte_set kel_json_line_end_chars = kel_json_set_of({'\n', '\r'});
inline constexpr char kel_json_array_open = '[';
inline constexpr char kel_json_array_close = ']';
inline constexpr char kel_json_object_open = '{';
inline constexpr char kel_json_object_close = '}';
inline constexpr char kel_json_quote_char = '"';
// Escapes within strings; outside them an error of its own.
inline constexpr char kel_json_backslash_char = '\\';
// What may follow a backslash.
inline constexpr kel_json_byte_set kel_json_escape_chars = kel_json_set_of(
    {kel_json_quote_char, kel_json_backslash_char, '/', 'b', 'f', 'n', 'r', 't', 'u'});
// Bare words are made of the printable bytes; strings hold the bytes from
// the blank to DEL as they are, and UTF-8 sequences.
inline constexpr int kel_json_word_min = 0x21;
inline constexpr int kel_json_word_max = 0x7e;
inline constexpr int kel_json_string_min = 0x20;
inline constexpr int kel_json_string_max = 0x7f;

// Byte classes, one constant table per scanner state, so that the scanner
// classifies each byte with a single load.
enum kel_json_struct_class : uint8_t {
    KEL_JSON_STRUCT_SKIP,    // kel_json_blank_chars
    KEL_JSON_STRUCT_COMMENT, // kel_json_comment_char
    KEL_JSON_STRUCT_SEP,     // kel_json_separator_chars
    KEL_JSON_STRUCT_OPEN,    // '[', '{'
    KEL_JSON_STRUCT_CLOSE,   // ']', '}'
    KEL_JSON_STRUCT_ESC,     // backslash
    KEL_JSON_STRUCT_QUOTE,   // '"'
    KEL_JSON_STRUCT_BARE,    // other printable bytes: a word starts
    KEL_JSON_STRUCT_INVALID,
};

enum kel_json_bare_class : uint8_t {
    KEL_JSON_BARE_PART, // continues the word: what starts one, and opening brackets
    KEL_JSON_BARE_END,  // ends it: blanks, separators, quote, comment, closing brackets
    KEL_JSON_BARE_ESC,  // backslash
    KEL_JSON_BARE_INVALID,
};

enum kel_json_string_class : uint8_t {
    KEL_JSON_STRING_PLAIN,  // kel_json_string_min to _max except '"' and backslash
    KEL_JSON_STRING_UTF8_1, // lead byte of a 2-byte sequence; the value is the
    KEL_JSON_STRING_UTF8_2, // number of continuation bytes due
    KEL_JSON_STRING_UTF8_3,
    KEL_JSON_STRING_QUOTE,
    KEL_JSON_STRING_ESC,
    KEL_JSON_STRING_INVALID, // control bytes, stray continuation bytes, 0xf8 to 0xff
};

struct kel_json_byte_tables {
    std::array<uint8_t, 256> structural;
    std::array<uint8_t, 256> bare;
    std::array<uint8_t, 256> string;
    std::array<uint8_t, 256> utf8;    // 1 for a continuation byte
    std::array<uint8_t, 256> escape;  // 1 for the bytes allowed after a backslash
    std::array<uint8_t, 256> comment; // 1 for a byte that ends a comment
    std::array<uint8_t, 256> lead;    // 1 for a blank, 2 for a separator
};

static constexpr uint8_t kel_json_struct_class_of(int c) {
    if (kel_json_set_has(kel_json_blank_chars, c)) return KEL_JSON_STRUCT_SKIP;
    if (c == kel_json_comment_char) return KEL_JSON_STRUCT_COMMENT;
    if (kel_json_set_has(kel_json_separator_chars, c)) return KEL_JSON_STRUCT_SEP;
    if (c == kel_json_array_open || c == kel_json_object_open) return KEL_JSON_STRUCT_OPEN;
    if (c == kel_json_array_close || c == kel_json_object_close) return KEL_JSON_STRUCT_CLOSE;
    if (c == kel_json_backslash_char) return KEL_JSON_STRUCT_ESC;
    if (c == kel_json_quote_char) return KEL_JSON_STRUCT_QUOTE;
    if (c >= kel_json_word_min && c <= kel_json_word_max) return KEL_JSON_STRUCT_BARE;
    return KEL_JSON_STRUCT_INVALID;
}

// Inside a word, from the class the byte has between tokens: what may start
// a word continues it, and so does an opening bracket ("a[b" is one word);
// what stands between tokens ends it.
static constexpr uint8_t kel_json_bare_class_of(uint8_t structural) {
    switch (structural) {
    case KEL_JSON_STRUCT_BARE:
    case KEL_JSON_STRUCT_OPEN: return KEL_JSON_BARE_PART;
    case KEL_JSON_STRUCT_SKIP:
    case KEL_JSON_STRUCT_COMMENT:
    case KEL_JSON_STRUCT_SEP:
    case KEL_JSON_STRUCT_CLOSE:
    case KEL_JSON_STRUCT_QUOTE: return KEL_JSON_BARE_END;
    case KEL_JSON_STRUCT_ESC: return KEL_JSON_BARE_ESC;
    default: return KEL_JSON_BARE_INVALID;
    }
}

static constexpr uint8_t kel_json_string_class_of(int c) {
    if (c == kel_json_quote_char) return KEL_JSON_STRING_QUOTE;
    if (c == kel_json_backslash_char) return KEL_JSON_STRING_ESC;
    if (c >= kel_json_string_min && c <= kel_json_string_max) return KEL_JSON_STRING_PLAIN;
    if (c >= 0xc0 && c <= 0xdf) return KEL_JSON_STRING_UTF8_1;
    if (c >= 0xe0 && c <= 0xef) return KEL_JSON_STRING_UTF8_2;
    if (c >= 0xf0 && c <= 0xf7) return KEL_JSON_STRING_UTF8_3;
    return KEL_JSON_STRING_INVALID;
}

static constexpr kel_json_byte_tables kel_json_make_byte_tables() {
    kel_json_byte_tables t{};
    for (int c = 0; c < 256; c++) {
        const uint8_t s = kel_json_struct_class_of(c);
        t.structural[c] = s;
        t.bare[c] = kel_json_bare_class_of(s);
        t.string[c] = kel_json_string_class_of(c);
        t.utf8[c] = (c >= 0x80 && c <= 0xbf) ? 1 : 0;
        t.escape[c] = kel_json_set_has(kel_json_escape_chars, c) ? 1 : 0;
        t.comment[c] = kel_json_set_has(kel_json_line_end_chars, c) ? 1 : 0;
        t.lead[c] = s == KEL_JSON_STRUCT_SKIP ? 1 : s == KEL_JSON_STRUCT_SEP ? 2 : 0;
    }
    return t;
}

inline constexpr kel_json_byte_tables kel_json_bytes = kel_json_make_byte_tables();

// The blanks and separators, for the shortcuts below.
static constexpr bool kel_json_is_blank(int c) {
    return kel_json_bytes.structural[c] == KEL_JSON_STRUCT_SKIP;
}
static constexpr bool kel_json_is_separator(int c) {
    return kel_json_bytes.structural[c] == KEL_JSON_STRUCT_SEP;
}

static inline void kel_json_init(struct kel_json *iter, const char *data, size_t size) {
    iter->cur = data;
    iter->end = data + size;
    iter->parent = nullptr;
    iter->state = __NONE;
    iter->depth = 0;
}

// Prepares `sub` to read the container whose opening bracket `iter` has just
// returned. `sub` may be `iter` itself (entered in place).
static inline void kel_json_enter(struct kel_json *iter, struct kel_json *sub) {
    const char *cur = iter->cur, *end = iter->end;
    uint32_t flags = iter->state & __FLAGS;
    sub->cur = cur;
    sub->end = end;
    sub->parent = iter;
    sub->state = flags;
    sub->depth = 0;
}

// Stores `err` in `iter` and in every ancestor up to the first one that
// already failed; each takes the position of the error as its `cur`.
static inline int kel_json_raise(struct kel_json *iter, uint32_t err) {
    iter->state = err;
    for (struct kel_json *below = iter, *p = iter->parent; p != nullptr; below = p, p = p->parent) {
        if (p->state & __ERROR_SYSTEM) break;
        p->state = err;
        p->cur = below->cur;
    }
    return -1;
}

// ---- Flag rules --------------------------------------------------------------
//
// How the flags of a level change, shared by every layer of the scanner:
// no layer changes a flag but through these. (The block path works with
// the key flag as a bit and the kind of a level as 0 or 1, so that it needs
// no branch.)

// A fresh iterator keeps its level's kind and whether it holds pairs; no key
// is due and no enclosing kind is recorded yet.
static inline uint32_t kel_json_fresh_flags(uint32_t state) {
    return state & (__FLAGS & ~uint32_t(__PREV_ARRAY_FLAG | __KEY_FLAG));
}

// After a string or bare word: a token after a key is its value and marks
// the level as holding pairs; outside arrays tokens alternate key, value.
static inline uint32_t kel_json_flags_after_token(uint32_t flag) {
    if (flag & __KEY_FLAG) flag |= __SUB_FLAG;
    if (!(flag & __ARRAY_FLAG)) flag ^= __KEY_FLAG;
    return flag;
}

// The key flag set or cleared, for the block path, which works it out from
// a count of tokens.
static inline uint32_t kel_json_flags_with_key(uint32_t flag, bool key) {
    return key ? (flag | __KEY_FLAG) : (flag & ~uint32_t(__KEY_FLAG));
}

// The same with the key flag given as a bit, 0 or __KEY_FLAG.
static inline uint32_t kel_json_flags_with_key_bit(uint32_t flag, uint32_t key_bit) {
    return (flag & ~uint32_t(__KEY_FLAG)) | key_bit;
}

// Whether a separator may stand here: after a key, outside arrays.
static inline bool kel_json_sep_fits(uint32_t flag) {
    return (flag & (__ARRAY_FLAG | __KEY_FLAG)) == __KEY_FLAG;
}

// After a separator, and at the closing bracket of a sub-iterator's own
// level: the level is known to hold pairs.
static inline uint32_t kel_json_flags_holding_pairs(uint32_t flag) {
    return flag | __SUB_FLAG;
}

// Whether a container may open here: in an array always, elsewhere only as
// the value of a key or before the level is known to hold pairs.
static inline bool kel_json_open_fits(uint32_t flag) {
    return (flag & __ARRAY_FLAG) || !(flag & __SUB_FLAG) || (flag & __KEY_FLAG);
}

// The flags of the container that bracket `c` opens; outside arrays it is
// the value of the waiting key, inside one the key flag carries over. The
// enclosing kind is left to the caller.
static inline uint32_t kel_json_flags_opened(uint32_t flag, uint8_t c) {
    if (!(flag & __ARRAY_FLAG)) flag &= ~__KEY_FLAG;
    return c == kel_json_array_open ? flag | __ARRAY_FLAG | __SUB_FLAG
                                    : (flag & ~__ARRAY_FLAG) | __SUB_FLAG;
}

// The same for a container opened at the iterator's own level, which also
// records the level's kind for the way back (kel_json_flags_back()).
static inline uint32_t kel_json_flags_opened_here(uint32_t flag, uint8_t c) {
    const bool holder_is_array = (flag & __ARRAY_FLAG) != 0;
    flag = kel_json_flags_opened(flag, c);
    return holder_is_array ? (flag | __PREV_ARRAY_FLAG) : (flag & ~__PREV_ARRAY_FLAG);
}

// Whether closing bracket `c` ends the level: of its kind, no key waiting.
static inline bool kel_json_close_fits(uint32_t flag, uint8_t c) {
    return (c == kel_json_array_close) == ((flag & __ARRAY_FLAG) != 0) && !(flag & __KEY_FLAG);
}

// The flags of the level that a closing bracket returns to, known to hold a
// value and an array when `is_array` is not 0; the bracket fitted, so no
// key was waiting.
static inline uint32_t kel_json_flags_closed(uint32_t flag, uint32_t is_array) {
    return (flag & ~__ARRAY_FLAG) | __SUB_FLAG | (is_array ? __ARRAY_FLAG : 0);
}

// The flags of the level a sub-iterator's container returns to: those of
// kel_json_flags_closed() with the kind recorded when the container opened
// (written out, which compiles to less in the caller's loop).
static inline uint32_t kel_json_flags_back(uint32_t flag) {
    return (flag & ~__ARRAY_FLAG) | __SUB_FLAG | ((flag & __PREV_ARRAY_FLAG) ? __ARRAY_FLAG : 0);
}

// For the block path, either bracket at once: the flags of the level it
// leads to (the container it opens, or the level a closing bracket returns
// to), of kind `is_array` (0 or 1) and with `key_bit` for the key flag,
// which kel_json_flags_opened() and kel_json_flags_closed() would give.
static inline uint32_t kel_json_flags_at_bracket(uint32_t flag, uint32_t key_bit,
                                                 uint32_t is_array) {
    return (flag & ~uint32_t(__KEY_FLAG | __ARRAY_FLAG)) | __SUB_FLAG | key_bit |
           is_array * __ARRAY_FLAG;
}

// Whether the text may end here: no value due after a key at a level known
// to hold pairs.
static inline bool kel_json_end_fits(uint32_t flag) {
    return (flag & (__KEY_FLAG | __SUB_FLAG)) != (__KEY_FLAG | __SUB_FLAG);
}

// ---- Runs -------------------------------------------------------------------
//
// Runs of bytes that need no decision (plain string bytes, bare-word bytes,
// blanks, comment text) are passed over many bytes at a time where the
// block paths are in (16 at a time while 16 bytes remain), byte by byte
// through the tables otherwise and in the last bytes of a text, so nothing
// at or past `end` is read.

// The kinds of run, each with its vector test for the bytes that stop it
// and its table test for the bytes that continue it.
enum kel_json_run_kind {
    KEL_JSON_RUN_STRING,
    KEL_JSON_RUN_BARE,
    KEL_JSON_RUN_BLANK,
    KEL_JSON_RUN_COMMENT
};

template <int kind>
static inline bool kel_json_run_continues(uint8_t c) {
    const auto &tab = kel_json_bytes;
    if constexpr (kind == KEL_JSON_RUN_STRING) return tab.string[c] == KEL_JSON_STRING_PLAIN;
    if constexpr (kind == KEL_JSON_RUN_BARE) return tab.bare[c] == KEL_JSON_BARE_PART;
    if constexpr (kind == KEL_JSON_RUN_BLANK) return tab.structural[c] == KEL_JSON_STRUCT_SKIP;
    return !tab.comment[c];
}

#if KEL_JSON_SIMD
// The block paths (kel/utils/json-blocks.h) that the rules hand over to.
// The bytes among the 16 at `p` that stop a run of `kind`, one bit each.
template <int kind>
static inline uint32_t kel_json_run_stops_at(const char *p);
static const char *kel_json_string_blocks(const char *p, const char *end, const char **resume);
static inline void kel_json_skip_blocks(const char **cur, const char *end, const char **tok,
                                        uint32_t *state, uint32_t *depth, uint32_t *utf8_remain,
                                        uint64_t *array_stack, const char **fast_from);
static inline int kel_json_next_vectors(struct kel_json *iter, const char **value);
static inline bool kel_json_skip_short(const struct kel_json *iter, const char **cur,
                                       uint32_t *flag, const char **tok);
#endif

// The end of the run of `kind` that starts at `p`: the first byte that
// stops it, or `end`.
template <int kind>
static inline const char *kel_json_run(const char *p, const char *end) {
#if KEL_JSON_SIMD
    for (; end - p >= 16; p += 16) {
        const uint32_t m = kel_json_run_stops_at<kind>(p);
        if (m != 0) return p + __builtin_ctz(m);
    }
#endif
    while (p < end && kel_json_run_continues<kind>(static_cast<uint8_t>(*p)))
        p++;
    return p;
}

static inline const char *kel_json_run_string(const char *p, const char *end) {
    return kel_json_run<KEL_JSON_RUN_STRING>(p, end);
}

// A whole string body from `p` (just past the opening quote, or where a
// character of it starts): escapes and multi-byte characters are checked as
// the rules check them. Returns the closing quote, or null when the rules
// must judge what comes (an error, or the end of the text). Long strings
// take kel_json_scan_string() below, which goes 64 bytes at a time first.
static inline const char *kel_json_scan_string_runs(const char *p, const char *end) {
    const auto &tab = kel_json_bytes;
    for (;;) {
        p = kel_json_run_string(p, end);
        if (p == end) return nullptr;
        const uint8_t cls = tab.string[static_cast<uint8_t>(*p)];
        if (cls == KEL_JSON_STRING_QUOTE) return p;
        if (cls == KEL_JSON_STRING_ESC) {
            if (end - p < 2 || !tab.escape[static_cast<uint8_t>(p[1])]) return nullptr;
            p += 2;
            continue;
        }
        if (cls < KEL_JSON_STRING_UTF8_1 || cls > KEL_JSON_STRING_UTF8_3) return nullptr;
        if (end - p <= cls) return nullptr;
        for (int k = 1; k <= cls; k++) {
            if (!tab.utf8[static_cast<uint8_t>(p[k])]) return nullptr;
        }
        p += cls + 1;
    }
}

static inline const char *kel_json_run_bare(const char *p, const char *end) {
    return kel_json_run<KEL_JSON_RUN_BARE>(p, end);
}

static inline const char *kel_json_run_blank(const char *p, const char *end) {
    // Most runs are a byte or two: look at those before loading a vector.
    if (p == end || !kel_json_run_continues<KEL_JSON_RUN_BLANK>(static_cast<uint8_t>(*p))) return p;
    return kel_json_run<KEL_JSON_RUN_BLANK>(p + 1, end);
}

static inline const char *kel_json_run_comment(const char *p, const char *end) {
    return kel_json_run<KEL_JSON_RUN_COMMENT>(p, end);
}

static inline const char *kel_json_scan_string(const char *p, const char *end) {
#if KEL_JSON_SIMD
    // Most strings end within a few runs; a longer one (or one with an
    // error, which the blocks then find again) goes on 64 bytes at a time.
    if (end - p > 64) {
        const char *q = kel_json_scan_string_runs(p, p + 64);
        if (q != nullptr) return q;
        q = kel_json_string_blocks(p, end, &p);
        if (q != nullptr || p == nullptr) return q;
    }
#endif
    return kel_json_scan_string_runs(p, end);
}

// The whole scanner: every state, every rule, containers skipped.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static int
kel_json_next_rules(struct kel_json *iter, const char **value) {
    const auto &tab = kel_json_bytes;

    // Worked on in locals (the caller's `*value` may alias the record) and
    // stored back on every exit.
    const char *cur = iter->cur;
    const char *const end = iter->end;
    const char *tok = cur; // start of the current token
    uint32_t state = iter->state;
    uint32_t depth = iter->depth;
    uint32_t utf8_remain = 0;

    *value = cur;
    if (state & __ERROR_SYSTEM) return -1;

    // Kinds of the containers being skipped, bit d-1 for one opened at
    // depth d. Only a call that starts at depth 1 skips: one at depth 0
    // returns at its first bracket.
    uint64_t array_stack[8] = {0, 0, 0, 0, 0, 0, 0, 0};
#if KEL_JSON_SIMD
    const char *fast_from = cur; // the block path is not tried before this
#endif

    auto done = [&](int res) {
        iter->cur = cur;
        iter->state = state;
        iter->depth = depth;
        *value = tok;
        return res;
    };
    auto fail = [&](uint32_t err) {
        iter->cur = cur;
        iter->depth = depth;
        *value = tok;
        return kel_json_raise(iter, err);
    };

    while (cur < end) {
        uint32_t flag = state & __FLAGS;
        switch (state & ~__FLAGS) {
        case __NONE:
            // The byte is handled again under __STRUCT.
            state = __STRUCT | kel_json_fresh_flags(state);
            depth = 0;
            continue;

        case __STRUCT: {
#if KEL_JSON_SIMD
            // Fewer than 16 bytes go faster byte by byte.
            if (depth != 0 && end - cur >= 16 && cur >= fast_from) {
                kel_json_skip_blocks(&cur, end, &tok, &state, &depth, &utf8_remain, array_stack,
                                     &fast_from);
                continue;
            }
#endif
            const uint8_t c = static_cast<uint8_t>(*cur);
            switch (tab.structural[c]) {
            case KEL_JSON_STRUCT_SKIP: cur = kel_json_run_blank(cur + 1, end); continue;
            case KEL_JSON_STRUCT_COMMENT:
                state = __COMMENT | flag;
                cur++;
                continue;
            case KEL_JSON_STRUCT_SEP:
                if (flag & __ARRAY_FLAG) return fail(__ERROR_INVALID_ARRAY_SEPARATOR);
                if (!(flag & __KEY_FLAG)) return fail(__ERROR_EXPECTED_OBJECT_KEY);
                state = __STRUCT | kel_json_flags_holding_pairs(flag);
                cur++;
                continue;
            case KEL_JSON_STRUCT_OPEN: {
                if (!kel_json_open_fits(flag)) return fail(__ERROR_EXPECTED_OBJECT_KEY);
                const bool holder_is_array = (flag & __ARRAY_FLAG) != 0;
                if (depth == 0) {
                    flag = kel_json_flags_opened_here(flag, c);
                } else {
                    flag = kel_json_flags_opened(flag, c);
                    const uint32_t bit = depth - 1;
                    if (bit > 511) return fail(__ERROR_TOO_DEEP_NESTING);
                    const uint64_t mask = uint64_t(1) << (bit & 63);
                    if (holder_is_array)
                        array_stack[bit >> 6] |= mask;
                    else
                        array_stack[bit >> 6] &= ~mask;
                }
                state = __STRUCT | flag;
                tok = cur++;
                if (++depth == 1) return done(1);
                continue;
            }
            case KEL_JSON_STRUCT_CLOSE: {
                const bool closes_array = c == kel_json_array_close;
                if (closes_array && !(flag & __ARRAY_FLAG))
                    return fail(__ERROR_EXPECTED_OBJECT_CLOSE);
                if (!closes_array && (flag & __ARRAY_FLAG))
                    return fail(__ERROR_EXPECTED_ARRAY_CLOSE);
                if (flag & __KEY_FLAG) return fail(__ERROR_EXPECTED_OBJECT_VALUE);
                if (depth == 0) {
                    state = __STRUCT | kel_json_flags_holding_pairs(flag);
                    if (iter->parent == nullptr) return fail(__ERROR_MISMATCHED_BRACKET);
                    // Parked on the bracket: the parent resumes here and
                    // closes the container itself.
                    int res = done(0);
                    iter->parent->cur = cur;
                    return res;
                }
                bool is_array;
                if (--depth == 0) {
                    is_array = (flag & __PREV_ARRAY_FLAG) != 0;
                } else {
                    const uint32_t bit = depth - 1;
                    if (bit > 511) return fail(__ERROR_TOO_DEEP_NESTING);
                    is_array = (array_stack[bit >> 6] >> (bit & 63)) & 1;
                }
                state = __STRUCT | kel_json_flags_closed(flag, is_array);
                cur++;
                continue;
            }
            case KEL_JSON_STRUCT_ESC: return fail(__ERROR_ESCAPE_NOT_ALLOWED);
            case KEL_JSON_STRUCT_QUOTE:
            case KEL_JSON_STRUCT_BARE:
                flag = kel_json_flags_after_token(flag);
                tok = cur++;
                state = (c == kel_json_quote_char ? __STRING : __BARE) | flag;
                continue;
            default: return fail(__ERROR_CHARACTERS_NOT_ALLOWED);
            }
        }

        case __BARE: {
            cur = kel_json_run_bare(cur, end);
            if (cur == end) goto text_end;
            const uint8_t cls = tab.bare[static_cast<uint8_t>(*cur)];
            if (cls == KEL_JSON_BARE_END) {
                // The byte that ends the word is handled again under __STRUCT.
                state = __STRUCT | flag;
                if (depth == 0) return done(static_cast<int>(cur - tok));
                continue;
            }
            return fail(cls == KEL_JSON_BARE_ESC ? __ERROR_ESCAPE_NOT_ALLOWED
                                                 : __ERROR_CHARACTERS_NOT_ALLOWED);
        }

        case __STRING: {
            cur = kel_json_run_string(cur, end);
            if (cur == end) goto text_end;
            const uint8_t cls = tab.string[static_cast<uint8_t>(*cur)];
            switch (cls) {
            case KEL_JSON_STRING_QUOTE:
                state = __STRUCT | flag;
                cur++;
                if (depth == 0) return done(static_cast<int>(cur - tok));
                continue;
            case KEL_JSON_STRING_ESC:
                state = __ESC | flag;
                cur++;
                continue;
            case KEL_JSON_STRING_UTF8_1:
            case KEL_JSON_STRING_UTF8_2:
            case KEL_JSON_STRING_UTF8_3:
                utf8_remain += cls;
                state = __UTF8 | flag;
                cur++;
                continue;
            default: return fail(__ERROR_CHARACTERS_NOT_ALLOWED);
            }
        }

        case __UTF8:
            if (!tab.utf8[static_cast<uint8_t>(*cur)]) return fail(__ERROR_CHARACTERS_NOT_ALLOWED);
            if (--utf8_remain == 0) state = __STRING | flag;
            cur++;
            continue;

        case __ESC:
            if (!tab.escape[static_cast<uint8_t>(*cur)]) return fail(__ERROR_INVALID_ESCAPE);
            state = __STRING | flag;
            cur++;
            continue;

        case __COMMENT:
            cur = kel_json_run_comment(cur, end);
            if (cur == end) goto text_end;
            state = __STRUCT | flag;
            cur++;
            continue;

        default: return fail(__ERROR_INVALID_STATE);
        }
    }

text_end : {
    const uint32_t flag = state & __FLAGS;
    if (depth > 0 || iter->parent != nullptr) return fail(__ERROR_MISMATCHED_BRACKET);
    switch (state & ~__FLAGS) {
    case __STRING:
    case __UTF8:
    case __ESC: return fail(__ERROR_UNFINISHED_STRING);
    case __COMMENT: return done(0);
    }
    if (!kel_json_end_fits(flag)) return fail(__ERROR_EXPECTED_OBJECT_VALUE);
    if ((state & ~__FLAGS) == __STRUCT) return done(0);
    // A bare word that runs to the end, or a fresh iterator over an empty text.
    state = __STRUCT | flag;
    return done(static_cast<int>(cur - tok));
}
}

// Back from a sub-iterator, parked on the closing bracket of its container
// at `*cur`: steps over the bracket into the iterator's own level. False,
// with nothing changed, where the iterator is not parked on a bracket that
// closes its level.
static inline bool kel_json_step_back(const struct kel_json *iter, const char **cur,
                                      uint32_t *flag) {
    if (iter->depth != 1 || *cur == iter->end) return false;
    const uint8_t b = static_cast<uint8_t>(**cur);
    if (kel_json_bytes.structural[b] != KEL_JSON_STRUCT_CLOSE || !kel_json_close_fits(*flag, b))
        return false;
    *flag = kel_json_flags_back(*flag);
    (*cur)++;
    return true;
}

// How a common step leaves the record, at the iterator's own level between
// tokens: after a string or word from `tok` to `tok_end`, on an opening
// bracket, on the closing bracket of a sub-iterator's container at `at`,
// and at the end of a top-level text. Shared by kel_json_next() and
// kel_json_next_steps().
static inline int kel_json_took_token(struct kel_json *iter, const char *tok, const char *tok_end,
                                      uint32_t flag, const char **value) {
    iter->cur = tok_end;
    iter->state = __STRUCT | kel_json_flags_after_token(flag);
    iter->depth = 0;
    *value = tok;
    return static_cast<int>(tok_end - tok);
}

static inline int kel_json_took_open(struct kel_json *iter, const char *tok, uint32_t flag,
                                     const char **value) {
    iter->cur = tok + 1;
    iter->state = __STRUCT | kel_json_flags_opened_here(flag, static_cast<uint8_t>(*tok));
    iter->depth = 1;
    *value = tok;
    return 1;
}

static inline int kel_json_took_close(struct kel_json *iter, const char *start, const char *at,
                                      uint32_t flag, const char **value) {
    iter->cur = at;
    iter->state = __STRUCT | kel_json_flags_holding_pairs(flag);
    iter->depth = 0;
    iter->parent->cur = at;
    *value = start;
    return 0;
}

static inline int kel_json_took_end(struct kel_json *iter, const char *start, const char *at,
                                    uint32_t flag, const char **value) {
    iter->cur = at;
    iter->state = __STRUCT | flag;
    iter->depth = 0;
    *value = start;
    return 0;
}

// The pairs that stand before most tokens, which kel_json_next() and
// kel_json_next_steps() take in one test each: ", " (two blanks) and ": "
// (a separator and a blank).
static_assert(kel_json_is_blank(',') && kel_json_is_blank(' ') && kel_json_is_separator(':'),
              "the shortcuts for \", \" and \": \" follow the classes");

// The common steps, for kel_json_next() when its inline part declines:
// blanks and separators between tokens, a string, a bare word that ends
// before the text does, an opening bracket, the closing bracket of the
// iterator's own container, and the bracket on which a sub-iterator
// stopped. Anything else, including every error, goes to the full scanner
// from the iterator's unchanged record.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static int
kel_json_next_steps(struct kel_json *iter, const char **value) {
    const auto &tab = kel_json_bytes;
    const char *const start = iter->cur;
    const char *const end = iter->end;
    const char *cur = start;
    uint32_t state = iter->state;
    // Error values carry bit 8, inside the flag field: test them first.
    if (state & __ERROR_SYSTEM) return kel_json_next_rules(iter, value);
    const bool fresh = (state & ~__FLAGS) == __NONE;
    if (fresh) state = __STRUCT | kel_json_fresh_flags(state);
    if ((state & ~__FLAGS) != __STRUCT) return kel_json_next_rules(iter, value);
    uint32_t flag = state & __FLAGS;

    // A fresh iterator's depth counts for nothing. A container that it
    // opened and that ends near the end of the text is skipped here; the
    // token a 0 result points at is then the last one started in it, as
    // the rules have it.
    const char *last = start;
    if (!fresh && iter->depth != 0 && !kel_json_step_back(iter, &cur, &flag)) {
#if KEL_JSON_SIMD
        if (!kel_json_skip_short(iter, &cur, &flag, &last))
#endif
            return kel_json_next_rules(iter, value);
    }

    // The two separators that stand before most tokens, ", " and ": ",
    // in one test each.
    if (end - cur >= 3) {
        if (cur[1] == ' ') {
            if (cur[0] == ',') {
                cur += 2;
            } else if (cur[0] == ':' && kel_json_sep_fits(flag)) {
                flag = kel_json_flags_holding_pairs(flag);
                cur += 2;
            } else if (cur[0] == ' ') {
                cur += 2;
            }
        } else if (cur[0] == ' ') {
            cur++;
        }
    }
    // Tests in the order of how often the bytes come, rather than one
    // jump through the class table, which guesses badly from token to token.
    while (cur < end) {
        const uint8_t c = static_cast<uint8_t>(*cur);
        if (c == kel_json_quote_char) {
            const char *q = kel_json_scan_string(cur + 1, end);
            if (q == nullptr) break;
            return kel_json_took_token(iter, cur, q + 1, flag, value);
        }
        const uint8_t cls = tab.structural[c];
        if (cls == KEL_JSON_STRUCT_SKIP) {
            cur++;
            // Indentation comes in longer runs.
            if (end - cur >= 4 &&
                tab.structural[static_cast<uint8_t>(cur[0])] == KEL_JSON_STRUCT_SKIP &&
                tab.structural[static_cast<uint8_t>(cur[1])] == KEL_JSON_STRUCT_SKIP)
                cur = kel_json_run_blank(cur, end);
            continue;
        }
        if (cls == KEL_JSON_STRUCT_SEP) {
            if (!kel_json_sep_fits(flag)) break;
            flag = kel_json_flags_holding_pairs(flag);
            cur++;
            continue;
        }
        if (cls == KEL_JSON_STRUCT_BARE) {
            const char *q = kel_json_run_bare(cur + 1, end);
            if (q == end || tab.bare[static_cast<uint8_t>(*q)] != KEL_JSON_BARE_END) break;
            return kel_json_took_token(iter, cur, q, flag, value);
        }
        if (cls == KEL_JSON_STRUCT_OPEN) {
            if (!kel_json_open_fits(flag)) break;
            return kel_json_took_open(iter, cur, flag, value);
        }
        if (cls == KEL_JSON_STRUCT_CLOSE) {
            // The end of a sub-iterator's container.
            if (!kel_json_close_fits(flag, c) || iter->parent == nullptr) break;
            return kel_json_took_close(iter, last, cur, flag, value);
        }
        break;
    }
    // The end of a top-level text between tokens, with no key waiting (a
    // fresh iterator has its own rule there).
    if (cur == end && !fresh && iter->parent == nullptr && kel_json_end_fits(flag))
        return kel_json_took_end(iter, last, cur, flag, value);
    return kel_json_next_rules(iter, value);
}

// Returns the length of the next token at this level and points `*value` at
// it; 0 when the level holds no further token; -1 on error (see `state`).
//
// Inlined into the caller's loop, it takes a string, a bare word, an
// opening bracket, the closing bracket of a sub-iterator's container and
// the bracket on which a sub-iterator stopped: with the block paths, by
// kel_json_next_vectors() while more than 33 bytes remain; otherwise, and
// within the last 33 bytes, where a vector could reach past the end (all of
// a short text), the same tokens and the end of a top-level text a byte at
// a time through the tables, strings without escapes or multi-byte
// characters only. Everything else goes to kel_json_next_steps() from the
// unchanged record.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline int
kel_json_next(struct kel_json *iter, const char **value) {
    const char *const start = iter->cur;
    const uint32_t state = iter->state;
    // The scanner state with the error bit: 0 fresh, 1 between tokens.
    const uint32_t kind = state & (~uint32_t(__FLAGS) | __ERROR_SYSTEM);
#if KEL_JSON_SIMD
    if (kind <= __STRUCT && iter->end - start > 33) return kel_json_next_vectors(iter, value);
#endif
    if (kind <= __STRUCT) {
        // The last bytes of a text, or a short one: the same steps, each
        // byte looked up in the tables, none at or past `end`.
        const char *const end = iter->end;
        const auto &tab = kel_json_bytes;
        const char *cur = start;
        // The flags, as state & __FLAGS: spelled apart from the vector
        // path's, so that the compiler does not hoist them above the test
        // of the length into the path of long texts.
        uint32_t flag = state ^ kind;
        if (kind == __NONE) {
            flag = kel_json_fresh_flags(state);
        } else if (iter->depth != 0 && !kel_json_step_back(iter, &cur, &flag)) {
            goto steps;
        }
        // Blanks and separators before the token; `cls` is the class of the
        // byte that ends them.
        const char *tok = cur;
        uint8_t cls;
        for (;; tok++) {
            if (tok == end) {
                // The end of a top-level text between tokens, with no key
                // waiting (a fresh iterator has its own rule there).
                if (kind == __NONE || iter->parent != nullptr || !kel_json_end_fits(flag))
                    goto steps;
                return kel_json_took_end(iter, start, end, flag, value);
            }
            cls = tab.structural[static_cast<uint8_t>(*tok)];
            if (cls == KEL_JSON_STRUCT_SKIP) continue;
            if (cls != KEL_JSON_STRUCT_SEP) break;
            if (!kel_json_sep_fits(flag)) goto steps;
            flag = kel_json_flags_holding_pairs(flag);
        }
        const char *q = tok + 1;
        if (cls == KEL_JSON_STRUCT_BARE) {
            while (q != end && tab.bare[static_cast<uint8_t>(*q)] == KEL_JSON_BARE_PART)
                q++;
            if (q == end || tab.bare[static_cast<uint8_t>(*q)] != KEL_JSON_BARE_END) goto steps;
        } else if (cls == KEL_JSON_STRUCT_QUOTE) {
            while (q != end && tab.string[static_cast<uint8_t>(*q)] == KEL_JSON_STRING_PLAIN)
                q++;
            // Escapes and multi-byte characters are left to the steps.
            if (q == end || *q != kel_json_quote_char) goto steps;
            q++;
        } else if (cls == KEL_JSON_STRUCT_OPEN) {
            if (!kel_json_open_fits(flag)) goto steps;
            return kel_json_took_open(iter, tok, flag, value);
        } else if (cls == KEL_JSON_STRUCT_CLOSE) {
            // The end of a sub-iterator's container.
            if (!kel_json_close_fits(flag, static_cast<uint8_t>(*tok)) || iter->parent == nullptr)
                goto steps;
            return kel_json_took_close(iter, start, tok, flag, value);
        } else {
            goto steps;
        }
        return kel_json_took_token(iter, tok, q, flag, value);
    }
steps:
    return kel_json_next_steps(iter, value);
}

static inline int kel_json_is_container(const char *val, int len) {
    return len > 0 && (*val == kel_json_object_open || *val == kel_json_array_open);
}

// Reads the next token of `iter`, which must open a container of kind `type`
// ('[' or '{'), and enters it with `sub`. Returns 1 on success, the result
// of kel_json_next when that is 0 or -1, -EPROTO for a token that is not a
// container and -EINVAL for a container of the other kind.
static inline int kel_json_enter_container(struct kel_json *iter, struct kel_json *sub, char type) {
    const char *value;
    int len = kel_json_next(iter, &value);
    if (len <= 0) return len;
    if (!kel_json_is_container(value, len)) return -EPROTO;
    if (*value != type) return -EINVAL;
    kel_json_enter(iter, sub);
    return 1;
}

// Starts reading `data` as a container of kind `type`, entered in place. With
// `relax`, a text that does not begin with a container is read whole, from
// its first byte, as the body of an implicit one (a top-level iterator).
static inline int kel_json_begin_container(struct kel_json *iter, const char *data, size_t size,
                                           char type, bool relax) {
    kel_json_init(iter, data, size);
    int res = kel_json_enter_container(iter, iter, type);
    if (res == -EPROTO && relax) {
        kel_json_init(iter, data, size);
        return 1;
    }
    return res > 0 ? 1 : res;
}

static inline int kel_json_begin_array_relax(struct kel_json *iter, const char *data, size_t size) {
    return kel_json_begin_container(iter, data, size, kel_json_array_open, true);
}

// Makes a fresh top-level iterator read its text as the items of an array
// (a list written without its brackets), so that separators there are
// refused as they are inside brackets.
static inline void kel_json_read_as_items(struct kel_json *iter) {
    iter->state |= __ARRAY_FLAG;
}
