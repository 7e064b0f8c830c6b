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
// Four layers give the same results byte for byte: kel_json_next() takes
// the commonest tokens inline in the caller's loop (with vectors, or through
// the tables in the last bytes of a text); kel_json_next_steps() takes the
// other common steps; kel_json_next_rules() applies every rule of the
// scanner, byte by byte except for runs of plain bytes; and containers that
// are skipped, and long strings, go 64 bytes at a time through bit masks,
// handing back to the rules at anything those must judge. The masks come
// from 16-, 32- or 64-byte vectors, the widest the processor has (checked
// at run time). The test suite holds a plain byte-at-a-time reading of the
// rules and compares every layer and path with it.
//
// Where each rule lives. Every character is spelled once, in the lists under
// "Characters"; the byte tables are generated from the lists, and the
// classes the vector code compares against are picked out of the tables
// ("Classes for the vector code"), so that editing a list moves every layer
// at once. Where vector code names a character or takes a shortcut (a range
// compare, the bit that pairs the brackets), a static_assert ties it to the
// tables; the 64-byte path looks its classes up in a table made from the
// byte tables (kel_json_classes). tests/kel/utils/json_classes_test.cpp
// checks every vector classifier against the tables for all 256 byte
// values. A change of rule also goes into the reference of the tests
// (json_reference.h there), which spells the rules out on its own.
//
// - Blanks (NUL, tab, LF, CR, space, comma): kel_json_blank_chars. Tables:
//   structural SKIP, bare END, lead 1. Vector: kel_json_blank_stops, the
//   `refused` and `word` masks of kel_json_classify(_avx2, _avx512). The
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
//   `high` masks, kel_json_classify_string(_avx2, _avx512) for blocks
//   inside a string and long strings, kel_json_classify_utf8(_avx2,
//   _avx512); the escape row of kel_json_classes.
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
#include <utility>

#include "kel/utils/defs.h"

#if !defined(KEL_JSON_NO_SIMD) && defined(__SSE2__)
#define KEL_JSON_SIMD 1
#include <emmintrin.h>
#else
#define KEL_JSON_SIMD 0
#endif
// Skipping may use 32-byte vectors where the processor has them (GCC and
// clang on x86-64); KEL_JSON_NO_AVX2 keeps it to the 16-byte ones.
#if KEL_JSON_SIMD && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&           \
    !defined(KEL_JSON_NO_AVX2)
#define KEL_JSON_AVX2 1
#include <immintrin.h>
#else
#define KEL_JSON_AVX2 0
#endif
// And 64-byte ones with AVX-512 (BW and VBMI), also checked at run time;
// KEL_JSON_NO_AVX512 keeps it to the 32-byte ones.
#if KEL_JSON_AVX2 && !defined(KEL_JSON_NO_AVX512)
#define KEL_JSON_AVX512 1
#else
#define KEL_JSON_AVX512 0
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

// ---- Classes for the vector code ------------------------------------------------
//
// The byte classes that the vector code compares against, picked out of
// the tables. A signed compare below a bound takes the bytes under it and
// every byte from 0x80 at once; the rest of a class is a short list,
// compared byte by byte.

// The bytes from `lo` to `hi` for which `pick` holds.
template <class Pick>
static constexpr kel_json_byte_set kel_json_set_where(int lo, int hi, Pick pick) {
    kel_json_byte_set set{};
    for (int c = lo; c <= hi; c++) {
        if (pick(c)) set.bytes[set.size++] = static_cast<uint8_t>(c);
    }
    return set;
}

// Whether `pick` holds for every byte below `bound` and from 0x80: for
// what a signed compare below `bound` takes.
template <class Pick>
static constexpr bool kel_json_signed_below_all(int bound, Pick pick) {
    for (int c = 0; c < 256; c++) {
        if ((c < bound || c >= 0x80) && !pick(c)) return false;
    }
    return true;
}

static constexpr bool kel_json_string_stop(int c) {
    return kel_json_bytes.string[c] != KEL_JSON_STRING_PLAIN;
}
static constexpr bool kel_json_bare_stop(int c) {
    return kel_json_bytes.bare[c] != KEL_JSON_BARE_PART;
}
static constexpr bool kel_json_is_blank(int c) {
    return kel_json_bytes.structural[c] == KEL_JSON_STRUCT_SKIP;
}
static constexpr bool kel_json_is_separator(int c) {
    return kel_json_bytes.structural[c] == KEL_JSON_STRUCT_SEP;
}
static constexpr bool kel_json_ends_comment(int c) {
    return kel_json_bytes.comment[c] != 0;
}
// Between tokens, what the block path leaves to the rules besides the
// backslash: a comment, and what is refused there.
static constexpr bool kel_json_is_odd(int c) {
    return kel_json_bytes.structural[c] == KEL_JSON_STRUCT_COMMENT ||
           kel_json_bytes.structural[c] == KEL_JSON_STRUCT_INVALID;
}

// Plain string bytes end at the bytes below kel_json_string_min and from
// 0x80, and at these.
inline constexpr kel_json_byte_set kel_json_string_stop_set =
    kel_json_set_where(kel_json_string_min, 0x7f, kel_json_string_stop);
static_assert(kel_json_signed_below_all(kel_json_string_min, kel_json_string_stop));
static_assert(kel_json_string_stop_set.size == 2 &&
                  kel_json_set_has(kel_json_string_stop_set, kel_json_quote_char) &&
                  kel_json_set_has(kel_json_string_stop_set, kel_json_backslash_char),
              "kel_json_string_stops() and kel_json_string_end16() compare the quote and the "
              "backslash by name");

// Words end at the bytes below kel_json_word_min and from 0x80, at the
// closing brackets (one compare for both, see below), and at these.
static constexpr bool kel_json_bare_stop_but_close(int c) {
    return kel_json_bare_stop(c) && kel_json_bytes.structural[c] != KEL_JSON_STRUCT_CLOSE;
}
inline constexpr kel_json_byte_set kel_json_bare_stop_set =
    kel_json_set_where(kel_json_word_min, 0x7f, kel_json_bare_stop_but_close);
static_assert(kel_json_signed_below_all(kel_json_word_min, kel_json_bare_stop));

// The loose test takes every byte up to this one in a single compare: the
// last stop before '-', so that '-' and the digits of numbers stay outside.
static constexpr int kel_json_last_stop_before(int c) {
    while (c > 0 && !kel_json_bare_stop(c - 1))
        c--;
    return c - 1;
}
inline constexpr int kel_json_loose_top = kel_json_last_stop_before('-');
inline constexpr kel_json_byte_set kel_json_loose_stop_set =
    kel_json_set_where(kel_json_loose_top + 1, kel_json_word_max, kel_json_bare_stop_but_close);

inline constexpr kel_json_byte_set kel_json_blank_set =
    kel_json_set_where(0, 0xff, kel_json_is_blank);
// Blanks among the control bytes, and the blanks that a compare below
// kel_json_word_min leaves out.
inline constexpr kel_json_byte_set kel_json_control_blank_set =
    kel_json_set_where(0, kel_json_string_min - 1, kel_json_is_blank);
inline constexpr kel_json_byte_set kel_json_printable_blank_set =
    kel_json_set_where(kel_json_word_min, 0x7f, kel_json_is_blank);

inline constexpr kel_json_byte_set kel_json_separator_set =
    kel_json_set_where(0, 0xff, kel_json_is_separator);
inline constexpr kel_json_byte_set kel_json_line_end_set =
    kel_json_set_where(0, 0xff, kel_json_ends_comment);
// From kel_json_word_min on; below it the block path has other masks.
inline constexpr kel_json_byte_set kel_json_odd_set =
    kel_json_set_where(kel_json_word_min, 0x7f, kel_json_is_odd);

// The vector code tells '[' from '{' and ']' from '}' by bit 5 alone, and
// finds both of a kind with one compare after setting it.
static_assert((kel_json_array_open | 0x20) == kel_json_object_open &&
                  (kel_json_array_open & 0x20) == 0,
              "the brackets of a kind differ in bit 5 only");
static_assert((kel_json_array_close | 0x20) == kel_json_object_close &&
                  (kel_json_array_close & 0x20) == 0,
              "the brackets of a kind differ in bit 5 only");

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
// blanks, comment text) are passed over many bytes at a time. Vector loads
// are made only while 16 bytes remain before `end`; the rest goes byte by
// byte through the tables, so nothing at or past `end` is read. Defining
// KEL_JSON_NO_SIMD before the include leaves only the byte-by-byte path.

#if KEL_JSON_SIMD
static inline __m128i kel_json_load16(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

static inline __m128i kel_json_eq(__m128i v, char c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// Bytes below `bound` as signed values: below it, and every byte from 0x80.
static inline __m128i kel_json_below(__m128i v, int bound) {
    return _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(bound)));
}

// Bytes of `set`, one compare each.
template <const kel_json_byte_set &set, size_t first, size_t... rest>
static inline __m128i kel_json_eq_each(__m128i v, std::index_sequence<first, rest...>) {
    __m128i m = kel_json_eq(v, static_cast<char>(set.bytes[first]));
    ((m = _mm_or_si128(m, kel_json_eq(v, static_cast<char>(set.bytes[rest])))), ...);
    return m;
}

template <const kel_json_byte_set &set>
static inline __m128i kel_json_eq_set(__m128i v) {
    return kel_json_eq_each<set>(v, std::make_index_sequence<set.size>());
}

static inline uint32_t kel_json_bits(__m128i m) {
    return static_cast<uint32_t>(_mm_movemask_epi8(m));
}

// Bytes that stop a plain string run. The two of kel_json_string_stop_set
// by name (asserted there): from the set, the compiler lays out the
// caller's loop worse.
static inline uint32_t kel_json_string_stops(__m128i v) {
    const __m128i m =
        _mm_or_si128(kel_json_eq(v, kel_json_quote_char), kel_json_eq(v, kel_json_backslash_char));
    return kel_json_bits(_mm_or_si128(m, kel_json_below(v, kel_json_string_min)));
}

// Both brackets of a kind, one compare: they differ in bit 5 only.
static inline __m128i kel_json_eq_pair(__m128i v, char with_bit5) {
    return kel_json_eq(_mm_or_si128(v, _mm_set1_epi8(0x20)), with_bit5);
}

// Bytes that do not continue a bare word.
static inline uint32_t kel_json_bare_stops(__m128i v) {
    __m128i m = _mm_or_si128(kel_json_below(v, kel_json_word_min),
                             kel_json_eq_pair(v, kel_json_object_close));
    return kel_json_bits(_mm_or_si128(m, kel_json_eq_set<kel_json_bare_stop_set>(v)));
}

// A cheaper superset of the same: every byte up to kel_json_loose_top, so
// also '!', '$' to '+' (rare in words), which the caller tells apart with
// the byte table.
static inline uint32_t kel_json_bare_stops_loose(__m128i v) {
    // Bytes up to the top and from DEL: one signed compare after adding one.
    const __m128i low = kel_json_below(_mm_add_epi8(v, _mm_set1_epi8(1)), kel_json_loose_top + 2);
    const __m128i m = _mm_or_si128(low, kel_json_eq_pair(v, kel_json_object_close));
    return kel_json_bits(_mm_or_si128(m, kel_json_eq_set<kel_json_loose_stop_set>(v)));
}

// Bytes that are not blanks.
static inline uint32_t kel_json_blank_stops(__m128i v) {
    return kel_json_bits(kel_json_eq_set<kel_json_blank_set>(v)) ^ 0xffff;
}

// Bytes that end a comment.
static inline uint32_t kel_json_comment_stops(__m128i v) {
    return kel_json_bits(kel_json_eq_set<kel_json_line_end_set>(v));
}
#endif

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
template <int kind>
static inline uint32_t kel_json_run_stops(__m128i v) {
    if constexpr (kind == KEL_JSON_RUN_STRING) return kel_json_string_stops(v);
    if constexpr (kind == KEL_JSON_RUN_BARE) return kel_json_bare_stops(v);
    if constexpr (kind == KEL_JSON_RUN_BLANK) return kel_json_blank_stops(v);
    return kel_json_comment_stops(v);
}
#endif

// The end of the run of `kind` that starts at `p`: the first byte that
// stops it, or `end`.
template <int kind>
static inline const char *kel_json_run(const char *p, const char *end) {
#if KEL_JSON_SIMD
    for (; end - p >= 16; p += 16) {
        const uint32_t m = kel_json_run_stops<kind>(kel_json_load16(p));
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

// ---- Skipping 64 bytes at a time -------------------------------------------
//
// A container that the caller does not enter is passed over in blocks of
// 64 bytes, each classified at once into bit masks (one bit per byte):
// quotes, escapes and the in-string mask come from carry-free bit
// arithmetic, and only brackets and separators are visited one by one. The
// block path covers well-formed text; at anything that might be an error,
// a comment or a rare construct it hands over to the byte-by-byte rules
// with exactly the state they would have reached, either at the start of
// the block or on the structural byte in question, so every result, error
// and position stays that of the byte-by-byte scanner.

// The vector paths, widest last; which one runs is chosen at run time.
enum kel_json_path { KEL_JSON_PATH_16, KEL_JSON_PATH_32, KEL_JSON_PATH_64 };

#if KEL_JSON_SIMD
struct kel_json_block {
    // `refused`: what the block path leaves to the rules between tokens
    // besides the backslash (a comment, and every byte refused there).
    uint64_t quote, backslash, open, close, sep, word, ctl, refused, high;
};

// Four 16-bit masks into one of 64 bits.
static inline uint64_t kel_json_join(uint32_t m0, uint32_t m1, uint32_t m2, uint32_t m3) {
    return uint64_t(m0) | (uint64_t(m1) << 16) | (uint64_t(m2) << 32) | (uint64_t(m3) << 48);
}

// The masks of one block. `ctl` holds the control bytes, `odd` the comment
// character and DEL: what text seldom holds and what matters only in some
// places.
static inline void kel_json_classify(const char *p, kel_json_block *b) {
    uint32_t q[4], bs[4], op[4], cl[4], sep[4], word[4], ctl[4], odd[4], high[4], tnl[4];
    for (int k = 0; k < 4; k++) {
        const __m128i v = kel_json_load16(p + 16 * k);
        const __m128i vq = kel_json_eq(v, kel_json_quote_char);
        const __m128i vbs = kel_json_eq(v, kel_json_backslash_char);
        const __m128i vop = kel_json_eq_pair(v, kel_json_object_open);
        const __m128i vcl = kel_json_eq_pair(v, kel_json_object_close);
        const __m128i vsep = kel_json_eq_set<kel_json_separator_set>(v);
        const __m128i vodd = kel_json_eq_set<kel_json_odd_set>(v);
        // Signed compares: bytes from 0x80 are below both bounds too.
        const __m128i vctl = kel_json_below(v, kel_json_string_min);
        const __m128i lo = kel_json_below(v, kel_json_word_min);
        __m128i notword = _mm_or_si128(_mm_or_si128(lo, vodd), _mm_or_si128(vq, vbs));
        notword = _mm_or_si128(notword, _mm_or_si128(_mm_or_si128(vop, vcl), vsep));
        notword = _mm_or_si128(notword, kel_json_eq_set<kel_json_printable_blank_set>(v));
        q[k] = kel_json_bits(vq);
        bs[k] = kel_json_bits(vbs);
        op[k] = kel_json_bits(vop);
        cl[k] = kel_json_bits(vcl);
        sep[k] = kel_json_bits(vsep);
        word[k] = kel_json_bits(notword) ^ 0xffff;
        ctl[k] = kel_json_bits(vctl);
        odd[k] = kel_json_bits(vodd);
        high[k] = kel_json_bits(v);
        tnl[k] = kel_json_bits(kel_json_eq_set<kel_json_control_blank_set>(v));
    }
    b->quote = kel_json_join(q[0], q[1], q[2], q[3]);
    b->backslash = kel_json_join(bs[0], bs[1], bs[2], bs[3]);
    b->open = kel_json_join(op[0], op[1], op[2], op[3]);
    b->close = kel_json_join(cl[0], cl[1], cl[2], cl[3]);
    b->sep = kel_json_join(sep[0], sep[1], sep[2], sep[3]);
    b->word = kel_json_join(word[0], word[1], word[2], word[3]);
    b->high = kel_json_join(high[0], high[1], high[2], high[3]);
    b->ctl = kel_json_join(ctl[0], ctl[1], ctl[2], ctl[3]) & ~b->high;
    // Between tokens only the blanks among the control bytes pass.
    const uint64_t tnl_bits = kel_json_join(tnl[0], tnl[1], tnl[2], tnl[3]);
    b->refused = kel_json_join(odd[0], odd[1], odd[2], odd[3]) | b->high | (b->ctl & ~tnl_bits);
}

struct kel_json_utf8 {
    uint64_t cont, ge_e0, ge_f0, ge_f8;
};

// Continuation bytes and the lead ranges, for blocks with bytes from 0x80
// (`high`): a byte mask reads the top bit of each byte, so shifting the
// bytes left reads bits 6 to 3, and the ranges are runs of leading ones.
static inline void kel_json_utf8_from_bits(uint64_t high, uint64_t b6, uint64_t b5, uint64_t b4,
                                           uint64_t b3, kel_json_utf8 *u) {
    u->cont = high & ~b6;
    u->ge_e0 = high & b6 & b5;
    u->ge_f0 = u->ge_e0 & b4;
    u->ge_f8 = u->ge_f0 & b3;
}

// Whether every lead byte among `high` is followed by exactly the
// continuation bytes it calls for, and nothing else is one; `due_in` marks
// the continuation bytes that a character before the first position still
// calls for.
static inline bool kel_json_utf8_whole(const kel_json_utf8 &u, uint64_t high, uint64_t due_in) {
    const uint64_t lead = high & ~u.cont;
    return ((lead << 1) | (u.ge_e0 << 2) | (u.ge_f0 << 3) | due_in) == u.cont && u.ge_f8 == 0;
}

// The continuation bytes that the characters at the end of the block still
// call for at the first positions of the next: `due_in` of its
// kel_json_utf8_whole().
static inline uint64_t kel_json_utf8_due_out(const kel_json_utf8 &u, uint64_t high) {
    const uint64_t lead = high & ~u.cont;
    return (lead >> 63) | (u.ge_e0 >> 62) | (u.ge_f0 >> 61);
}

// Whether every byte at a position of `escaped` from `p` may follow a
// backslash.
static inline bool kel_json_escapes_valid(const char *p, uint64_t escaped) {
    for (uint64_t e = escaped; e != 0; e &= e - 1) {
        if (!kel_json_bytes.escape[static_cast<uint8_t>(p[__builtin_ctzll(e)])]) return false;
    }
    return true;
}

static inline void kel_json_classify_utf8(const char *p, uint64_t high, kel_json_utf8 *u) {
    uint32_t b[4][4];
    for (int k = 0; k < 4; k++) {
        const __m128i v = kel_json_load16(p + 16 * k);
        // 16-bit shifts: what crosses into the next byte lands below bit 7.
        b[0][k] = kel_json_bits(_mm_slli_epi16(v, 1));
        b[1][k] = kel_json_bits(_mm_slli_epi16(v, 2));
        b[2][k] = kel_json_bits(_mm_slli_epi16(v, 3));
        b[3][k] = kel_json_bits(_mm_slli_epi16(v, 4));
    }
    kel_json_utf8_from_bits(high, kel_json_join(b[0][0], b[0][1], b[0][2], b[0][3]),
                            kel_json_join(b[1][0], b[1][1], b[1][2], b[1][3]),
                            kel_json_join(b[2][0], b[2][1], b[2][2], b[2][3]),
                            kel_json_join(b[3][0], b[3][1], b[3][2], b[3][3]), u);
}

#if KEL_JSON_AVX2
__attribute__((target("avx2"))) static inline void
kel_json_classify_utf8_avx2(const char *p, uint64_t high, kel_json_utf8 *u) {
    uint64_t b[4][2];
    for (int k = 0; k < 2; k++) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * k));
        b[0][k] = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v, 1)));
        b[1][k] = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v, 2)));
        b[2][k] = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v, 3)));
        b[3][k] = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v, 4)));
    }
    kel_json_utf8_from_bits(high, b[0][0] | (b[0][1] << 32), b[1][0] | (b[1][1] << 32),
                            b[2][0] | (b[2][1] << 32), b[3][0] | (b[3][1] << 32), u);
}
#endif

#if KEL_JSON_AVX2
// The compares of the 16-byte code, 32 bytes at a time.
__attribute__((target("avx2"))) static inline __m256i kel_json_eq(__m256i v, char c) {
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

__attribute__((target("avx2"))) static inline __m256i kel_json_below(__m256i v, int bound) {
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(bound)), v);
}

__attribute__((target("avx2"))) static inline __m256i kel_json_eq_pair(__m256i v, char with_bit5) {
    return kel_json_eq(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), with_bit5);
}

template <const kel_json_byte_set &set, size_t first, size_t... rest>
__attribute__((target("avx2"))) static inline __m256i
kel_json_eq_each(__m256i v, std::index_sequence<first, rest...>) {
    __m256i m = kel_json_eq(v, static_cast<char>(set.bytes[first]));
    ((m = _mm256_or_si256(m, kel_json_eq(v, static_cast<char>(set.bytes[rest])))), ...);
    return m;
}

template <const kel_json_byte_set &set>
__attribute__((target("avx2"))) static inline __m256i kel_json_eq_set(__m256i v) {
    return kel_json_eq_each<set>(v, std::make_index_sequence<set.size>());
}

__attribute__((target("avx2"))) static inline uint64_t kel_json_bits(__m256i m) {
    return uint32_t(_mm256_movemask_epi8(m));
}

// The same masks 32 bytes per compare, on machines that have the wider
// vectors (checked at run time before the first block).
__attribute__((target("avx2"))) static inline void kel_json_classify_avx2(const char *p,
                                                                          kel_json_block *b) {
    uint64_t r[10][2];
    for (int k = 0; k < 2; k++) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * k));
        const __m256i vq = kel_json_eq(v, kel_json_quote_char);
        const __m256i vbs = kel_json_eq(v, kel_json_backslash_char);
        const __m256i vop = kel_json_eq_pair(v, kel_json_object_open);
        const __m256i vcl = kel_json_eq_pair(v, kel_json_object_close);
        const __m256i vsep = kel_json_eq_set<kel_json_separator_set>(v);
        const __m256i vodd = kel_json_eq_set<kel_json_odd_set>(v);
        const __m256i vctl = kel_json_below(v, kel_json_string_min);
        const __m256i lo = kel_json_below(v, kel_json_word_min);
        __m256i notword = _mm256_or_si256(_mm256_or_si256(lo, vodd), _mm256_or_si256(vq, vbs));
        notword = _mm256_or_si256(notword, _mm256_or_si256(_mm256_or_si256(vop, vcl), vsep));
        notword = _mm256_or_si256(notword, kel_json_eq_set<kel_json_printable_blank_set>(v));
        r[0][k] = kel_json_bits(vq);
        r[1][k] = kel_json_bits(vbs);
        r[2][k] = kel_json_bits(vop);
        r[3][k] = kel_json_bits(vcl);
        r[4][k] = kel_json_bits(vsep);
        r[5][k] = kel_json_bits(notword) ^ 0xffffffffu;
        r[6][k] = kel_json_bits(vctl);
        r[7][k] = kel_json_bits(vodd);
        r[8][k] = kel_json_bits(v);
        r[9][k] = kel_json_bits(kel_json_eq_set<kel_json_control_blank_set>(v));
    }
    b->quote = r[0][0] | (r[0][1] << 32);
    b->backslash = r[1][0] | (r[1][1] << 32);
    b->open = r[2][0] | (r[2][1] << 32);
    b->close = r[3][0] | (r[3][1] << 32);
    b->sep = r[4][0] | (r[4][1] << 32);
    b->word = r[5][0] | (r[5][1] << 32);
    b->high = r[8][0] | (r[8][1] << 32);
    b->ctl = (r[6][0] | (r[6][1] << 32)) & ~b->high;
    const uint64_t tnl_bits = r[9][0] | (r[9][1] << 32);
    b->refused = (r[7][0] | (r[7][1] << 32)) | b->high | (b->ctl & ~tnl_bits);
}
#endif

#if KEL_JSON_AVX512
// 64 bytes at a time, the classes come from one look-up of each byte's low
// seven bits in a table of class bits made from the byte tables; bytes from
// 0x80 are told apart by their top bit.
enum : uint8_t {
    KEL_JSON_BIT_QUOTE = 1,
    KEL_JSON_BIT_BACKSLASH = 2,
    KEL_JSON_BIT_OPEN = 4,
    KEL_JSON_BIT_CLOSE = 8,
    KEL_JSON_BIT_SEP = 16,
    KEL_JSON_BIT_WORD = 32,
    KEL_JSON_BIT_CTL = 64,      // refused in strings
    KEL_JSON_BIT_REFUSED = 128, // refused between tokens, or a comment
};

struct alignas(64) kel_json_class_table {
    uint8_t bits[128];   // the classes above
    uint8_t escape[128]; // 1 for the bytes allowed after a backslash
};

static constexpr kel_json_class_table kel_json_make_class_table() {
    kel_json_class_table t{};
    for (int c = 0; c < 128; c++) {
        const uint8_t s = kel_json_bytes.structural[c];
        uint8_t v = 0;
        if (s == KEL_JSON_STRUCT_QUOTE) v |= KEL_JSON_BIT_QUOTE;
        if (s == KEL_JSON_STRUCT_ESC) v |= KEL_JSON_BIT_BACKSLASH;
        if (s == KEL_JSON_STRUCT_OPEN) v |= KEL_JSON_BIT_OPEN;
        if (s == KEL_JSON_STRUCT_CLOSE) v |= KEL_JSON_BIT_CLOSE;
        if (s == KEL_JSON_STRUCT_SEP) v |= KEL_JSON_BIT_SEP;
        if (s == KEL_JSON_STRUCT_BARE) v |= KEL_JSON_BIT_WORD;
        if (kel_json_bytes.string[c] == KEL_JSON_STRING_INVALID) v |= KEL_JSON_BIT_CTL;
        if (s == KEL_JSON_STRUCT_INVALID || s == KEL_JSON_STRUCT_COMMENT) v |= KEL_JSON_BIT_REFUSED;
        t.bits[c] = v;
        t.escape[c] = kel_json_bytes.escape[c];
    }
    return t;
}

inline constexpr kel_json_class_table kel_json_classes = kel_json_make_class_table();

// The class bits, each filling a vector, for the tests against them.
struct alignas(64) kel_json_bit_vectors {
    uint8_t v[8][64];
};

static constexpr kel_json_bit_vectors kel_json_make_bit_vectors() {
    kel_json_bit_vectors t{};
    for (int k = 0; k < 8; k++) {
        for (int j = 0; j < 64; j++)
            t.v[k][j] = static_cast<uint8_t>(1u << k);
    }
    return t;
}

inline constexpr kel_json_bit_vectors kel_json_bits64 = kel_json_make_bit_vectors();

// The 64-byte classifiers are written in assembly, and the code that calls
// them is compiled without AVX-512 (for KEL_JSON_TARGET_64). Given the mask
// registers, GCC keeps the scalar logic on the masks there and moves values
// to and from the general registers on the way, a few cycles each time on
// the chains that run from one block to the next; here the masks land in
// general registers once. A block's bytes go to one vector and their class
// bits (looked up by the low seven bits in a table of 128) to another: zmm16
// and zmm17; k1 gets the bytes from 0x80, k2 the others, k3 each test in
// turn. Each statement starts and ends with nothing of its own in them. Code
// built without AVX-512 never holds anything in those; code built with it
// learns that the ones a statement uses are overwritten.
#define KEL_JSON_TARGET_64 "avx2,pclmul,bmi,bmi2,popcnt"
#if defined(__AVX512F__)
#define KEL_JSON_ASM_CLOBBERS "xmm16", "xmm17", "k1", "k2", "k3"
#else
#define KEL_JSON_ASM_CLOBBERS
#endif
// The block at %[p] into `bytes`, its classes by the table at %[t] into
// `classes` (register names).
#define KEL_JSON_ASM_LOOK_UP(bytes, classes)                                                       \
    "vmovdqu64 (%[p]), %%" bytes "\n\t"                                                            \
    "vmovdqa64 (%[t]), %%" classes "\n\t"                                                          \
    "vpermt2b 64(%[t]), %%" bytes ", %%" classes "\n\t"
// The bytes from 0x80 of `bytes` into k1, the others into k2 ...
#define KEL_JSON_ASM_ASCII(bytes)                                                                  \
    "vpmovb2m %%" bytes ", %%k1\n\t"                                                               \
    "knotq %%k1, %%k2\n\t"
// ... and the first also into %[high].
#define KEL_JSON_ASM_HIGH(bytes) KEL_JSON_ASM_ASCII(bytes) "kmovq %%k1, %[high]\n\t"
// The bytes below 0x80 whose class in `classes` has bit `1 << k`.
#define KEL_JSON_ASM_CLASS_IN(classes, k, out)                                                     \
    "vptestmb " #k "*64(%[bits]), %%" classes ", %%k3%{%%k2%}\n\t"                                 \
    "kmovq %%k3, %[" #out "]\n\t"
#define KEL_JSON_ASM_CLASS(k, out) KEL_JSON_ASM_CLASS_IN("zmm17", k, out)
// Every class of a block record, and its outputs.
#define KEL_JSON_ASM_ALL_CLASSES(classes)                                                          \
    KEL_JSON_ASM_CLASS_IN(classes, 0, quote)                                                       \
    KEL_JSON_ASM_CLASS_IN(classes, 1, backslash)                                                   \
    KEL_JSON_ASM_CLASS_IN(classes, 2, open)                                                        \
    KEL_JSON_ASM_CLASS_IN(classes, 3, close)                                                       \
    KEL_JSON_ASM_CLASS_IN(classes, 4, sep)                                                         \
    KEL_JSON_ASM_CLASS_IN(classes, 5, word)                                                        \
    KEL_JSON_ASM_CLASS_IN(classes, 6, ctl)                                                         \
    KEL_JSON_ASM_CLASS_IN(classes, 7, refused)
#define KEL_JSON_ASM_CLASS_OUTPUTS                                                                 \
    [quote] "=&r"(quote), [backslash] "=&r"(backslash), [open] "=&r"(open), [close] "=&r"(close),  \
        [sep] "=&r"(sep), [word] "=&r"(word), [ctl] "=&r"(ctl), [refused] "=&r"(refused),          \
        [high] "=&r"(high)
// The bytes with bit k set.
#define KEL_JSON_ASM_BIT(k, out)                                                                   \
    "vptestmb " #k "*64(%[bits]), %%zmm16, %%k3\n\t"                                               \
    "kmovq %%k3, %[" #out "]\n\t"
// The block, the table and the bit vectors; the 64 bytes read, so that the
// compiler orders the reads after any writes to them.
#define KEL_JSON_ASM_INPUTS(table)                                                                 \
    [p] "r"(p), [t] "r"(table), [bits] "r"(kel_json_bits64.v[0]),                                  \
        "m"(*reinterpret_cast<const char(*)[64]>(p))

// A sanitizer does not see the reads of the assembly: each block is touched
// at both ends where one watches.
#if defined(__SANITIZE_ADDRESS__)
#define KEL_JSON_ASM_WATCHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_JSON_ASM_WATCHED 1
#endif
#endif
static inline void kel_json_asm_reads(const char *p) {
#if defined(KEL_JSON_ASM_WATCHED)
    (void)*static_cast<const volatile char *>(p);
    (void)*static_cast<const volatile char *>(p + 63);
#else
    (void)p;
#endif
}

// A block record from the eight class tests and the bytes from 0x80, which
// are refused between tokens too.
static inline void kel_json_block_from_tests(uint64_t quote, uint64_t backslash, uint64_t open,
                                             uint64_t close, uint64_t sep, uint64_t word,
                                             uint64_t ctl, uint64_t refused, uint64_t high,
                                             kel_json_block *b) {
    b->quote = quote;
    b->backslash = backslash;
    b->open = open;
    b->close = close;
    b->sep = sep;
    b->word = word;
    b->ctl = ctl;
    b->refused = refused | high;
    b->high = high;
}

static inline void kel_json_classify_avx512(const char *p, kel_json_block *b) {
    kel_json_asm_reads(p);
    uint64_t quote, backslash, open, close, sep, word, ctl, refused, high;
    __asm__(KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") KEL_JSON_ASM_HIGH("zmm16")
                KEL_JSON_ASM_ALL_CLASSES("zmm17")
            : KEL_JSON_ASM_CLASS_OUTPUTS
            : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
            : KEL_JSON_ASM_CLOBBERS);
    kel_json_block_from_tests(quote, backslash, open, close, sep, word, ctl, refused, high, b);
}

// Bits 6 to 3 of each byte, straight from a test each.
static inline void kel_json_classify_utf8_avx512(const char *p, uint64_t high, kel_json_utf8 *u) {
    kel_json_asm_reads(p);
    uint64_t b6, b5, b4, b3;
    __asm__("vmovdqu64 (%[p]), %%zmm16\n\t" KEL_JSON_ASM_BIT(6, b6) KEL_JSON_ASM_BIT(5, b5)
                KEL_JSON_ASM_BIT(4, b4) KEL_JSON_ASM_BIT(3, b3)
            : [b6] "=&r"(b6), [b5] "=&r"(b5), [b4] "=&r"(b4), [b3] "=&r"(b3)
            : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
            : KEL_JSON_ASM_CLOBBERS);
    kel_json_utf8_from_bits(high, b6, b5, b4, b3, u);
}

// Skipping looks the next two blocks up ahead, so that a block's load and
// look-up are done by the time its scan needs them: the class bits go to a
// local of the caller's through a memory operand, and come back from it
// through another, so the compiler knows what each statement reads and
// writes and nothing lives in a register between statements.
struct alignas(64) kel_json_classes_ahead {
    uint8_t bits[64];
};

// The class bits of the block at `p` into `*out`.
static inline void kel_json_look_up(const char *p, kel_json_classes_ahead *out) {
    kel_json_asm_reads(p);
    __asm__(KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") "vmovdqa64 %%zmm17, %[out]\n\t"
            : [out] "=m"(out->bits)
            : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
            : KEL_JSON_ASM_CLOBBERS);
}

// kel_json_classify_avx512() for the block at `p`, whose class bits
// kel_json_look_up() has put in `*in`.
static inline void kel_json_classify_looked_up(const char *p, const kel_json_classes_ahead *in,
                                               kel_json_block *b) {
    kel_json_asm_reads(p);
    uint64_t quote, backslash, open, close, sep, word, ctl, refused, high;
    __asm__("vmovdqu64 (%[p]), %%zmm16\n\t"
            "vmovdqa64 %[in], %%zmm17\n\t" KEL_JSON_ASM_HIGH("zmm16")
                KEL_JSON_ASM_ALL_CLASSES("zmm17")
            : KEL_JSON_ASM_CLASS_OUTPUTS
            : [p] "r"(p), [bits] "r"(kel_json_bits64.v[0]),
              "m"(*reinterpret_cast<const char(*)[64]>(p)), [in] "m"(in->bits)
            : KEL_JSON_ASM_CLOBBERS);
    kel_json_block_from_tests(quote, backslash, open, close, sep, word, ctl, refused, high, b);
}
#endif

// What a block wholly inside a string needs, and nothing more.
struct kel_json_string_block {
    uint64_t quote, backslash, ctl, high;
};

static inline void kel_json_classify_string(const char *p, kel_json_string_block *b) {
    uint32_t q[4], bs[4], lo[4], high[4];
    for (int k = 0; k < 4; k++) {
        const __m128i v = kel_json_load16(p + 16 * k);
        q[k] = kel_json_bits(kel_json_eq(v, kel_json_quote_char));
        bs[k] = kel_json_bits(kel_json_eq(v, kel_json_backslash_char));
        lo[k] = kel_json_bits(kel_json_below(v, kel_json_string_min));
        high[k] = kel_json_bits(v);
    }
    b->quote = kel_json_join(q[0], q[1], q[2], q[3]);
    b->backslash = kel_json_join(bs[0], bs[1], bs[2], bs[3]);
    b->high = kel_json_join(high[0], high[1], high[2], high[3]);
    b->ctl = kel_json_join(lo[0], lo[1], lo[2], lo[3]) & ~b->high;
}

#if KEL_JSON_AVX2
__attribute__((target("avx2"))) static inline void
kel_json_classify_string_avx2(const char *p, kel_json_string_block *b) {
    uint64_t r[4][2];
    for (int k = 0; k < 2; k++) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * k));
        r[0][k] = kel_json_bits(kel_json_eq(v, kel_json_quote_char));
        r[1][k] = kel_json_bits(kel_json_eq(v, kel_json_backslash_char));
        r[2][k] = kel_json_bits(kel_json_below(v, kel_json_string_min));
        r[3][k] = kel_json_bits(v);
    }
    b->quote = r[0][0] | (r[0][1] << 32);
    b->backslash = r[1][0] | (r[1][1] << 32);
    b->high = r[3][0] | (r[3][1] << 32);
    b->ctl = (r[2][0] | (r[2][1] << 32)) & ~b->high;
}
#endif

#if KEL_JSON_AVX512
static inline void kel_json_classify_string_avx512(const char *p, kel_json_string_block *b) {
    kel_json_asm_reads(p);
    uint64_t quote, backslash, ctl, high;
    __asm__(
        KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") KEL_JSON_ASM_HIGH("zmm16")
            KEL_JSON_ASM_CLASS(0, quote) KEL_JSON_ASM_CLASS(1, backslash) KEL_JSON_ASM_CLASS(6, ctl)
        : [quote] "=&r"(quote), [backslash] "=&r"(backslash), [ctl] "=&r"(ctl), [high] "=&r"(high)
        : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
        : KEL_JSON_ASM_CLOBBERS);
    b->quote = quote;
    b->backslash = backslash;
    b->ctl = ctl;
    b->high = high;
}

// The bytes that may follow a backslash, for every escape of a block at once.
static inline uint64_t kel_json_escape_bytes_avx512(const char *p) {
    kel_json_asm_reads(p);
    uint64_t allowed;
    __asm__(KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") KEL_JSON_ASM_ASCII("zmm16")
                KEL_JSON_ASM_CLASS(0, allowed)
            : [allowed] "=&r"(allowed)
            : KEL_JSON_ASM_INPUTS(kel_json_classes.escape)
            : KEL_JSON_ASM_CLOBBERS);
    return allowed;
}
#endif

static inline int kel_json_fastest_path() {
#if KEL_JSON_AVX512
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("pclmul") &&
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("popcnt"))
        return KEL_JSON_PATH_64;
#endif
#if KEL_JSON_AVX2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul")) return KEL_JSON_PATH_32;
#endif
    return KEL_JSON_PATH_16;
}

template <int path>
static inline void kel_json_classify_as(const char *p, kel_json_block *b) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) return kel_json_classify_avx512(p, b);
#endif
#if KEL_JSON_AVX2
    if constexpr (path == KEL_JSON_PATH_32) return kel_json_classify_avx2(p, b);
#endif
    kel_json_classify(p, b);
}

template <int path>
static inline void kel_json_classify_utf8_as(const char *p, uint64_t high, kel_json_utf8 *u) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) return kel_json_classify_utf8_avx512(p, high, u);
#endif
#if KEL_JSON_AVX2
    if constexpr (path == KEL_JSON_PATH_32) return kel_json_classify_utf8_avx2(p, high, u);
#endif
    kel_json_classify_utf8(p, high, u);
}

template <int path>
static inline void kel_json_classify_string_as(const char *p, kel_json_string_block *b) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) return kel_json_classify_string_avx512(p, b);
#endif
#if KEL_JSON_AVX2
    if constexpr (path == KEL_JSON_PATH_32) return kel_json_classify_string_avx2(p, b);
#endif
    kel_json_classify_string(p, b);
}

// Whether every byte at a position of `escaped` from `p` may follow a
// backslash: one look-up for the whole block on the widest path, one per
// escape on the others.
template <int path>
static inline bool kel_json_escapes_valid_as(const char *p, uint64_t escaped) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64)
        return (escaped & ~kel_json_escape_bytes_avx512(p)) == 0;
#endif
    return kel_json_escapes_valid(p, escaped);
}
#endif

// Bit i set when an odd number of bits at or below i are set in `x`.
static inline uint64_t kel_json_prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// Positions that follow an escaping backslash. `carry` tells whether the
// first byte is escaped and receives the same for the next block. Runs of
// backslashes escape every other byte; whether a run starts on an even or
// an odd bit decides which, and an add carries that through the run.
static inline uint64_t kel_json_escaped(uint64_t backslash, uint64_t *carry) {
    const uint64_t even = 0x5555555555555555ull;
    backslash &= ~*carry;
    const uint64_t follows = (backslash << 1) | *carry;
    const uint64_t odd_starts = backslash & ~even & ~follows;
    uint64_t even_runs;
    *carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
    return (even ^ (even_runs << 1)) & follows;
}

#if KEL_JSON_SIMD
// The end of a string body that starts at `p`, from the 16 bytes there
// alone: its closing quote, when every byte before it is plain, part of a
// valid escape or of a whole multi-byte character; null when the rules or a
// longer scan must judge (the quote is further on, or a control byte, a bad
// escape or a broken character comes first). One load, so that a string
// with escapes or multi-byte characters costs no more steps than one without.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static const char *
kel_json_string_end16(const char *p) {
    const __m128i w = kel_json_load16(p);
    const uint32_t quotes = kel_json_bits(kel_json_eq(w, kel_json_quote_char));
    const uint32_t bslash = kel_json_bits(kel_json_eq(w, kel_json_backslash_char));
    const uint32_t high = kel_json_bits(w);
    // A signed compare: bytes from 0x80 are below the bound too.
    const uint32_t ctl = kel_json_bits(kel_json_below(w, kel_json_string_min)) & ~high;
    uint64_t carry = 0;
    const uint32_t escaped = static_cast<uint32_t>(kel_json_escaped(bslash, &carry));
    const uint32_t closing = quotes & ~escaped;
    if (closing == 0) return nullptr;
    const uint32_t before = (closing & (0 - closing)) - 1;
    if (ctl & before) return nullptr;
    if (high & before) {
        // Each lead byte is followed by exactly the continuation bytes it
        // calls for, all before the quote (as the block path checks them).
        kel_json_utf8 u;
        kel_json_utf8_from_bits(
            high & before, kel_json_bits(_mm_slli_epi16(w, 1)), kel_json_bits(_mm_slli_epi16(w, 2)),
            kel_json_bits(_mm_slli_epi16(w, 3)), kel_json_bits(_mm_slli_epi16(w, 4)), &u);
        if (!kel_json_utf8_whole(u, high & before, 0)) return nullptr;
    }
    if (!kel_json_escapes_valid(p, escaped & before)) return nullptr;
    return p + __builtin_ctz(closing);
}
#endif

#if KEL_JSON_AVX2
// The same by one carry-less multiply by all ones.
__attribute__((target("pclmul"))) static inline uint64_t kel_json_prefix_xor_clmul(uint64_t x) {
    const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                           _mm_set1_epi8(char(0xff)), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}
#endif

template <int path>
static inline uint64_t kel_json_prefix_xor_as(uint64_t x) {
#if KEL_JSON_AVX2
    if constexpr (path != KEL_JSON_PATH_16) return kel_json_prefix_xor_clmul(x);
#endif
    return kel_json_prefix_xor(x);
}

#if KEL_JSON_SIMD
// Whether the bytes of a block at `p` among `within`, all inside a string,
// are what a string may hold: no control byte, every multi-byte character
// whole (with `due_in` continuation bytes at the first positions), every
// escape allowed. Fills `*u` for the bytes from 0x80 among `within`.
template <int path>
static inline bool kel_json_string_bytes_valid_as(const char *p, const kel_json_string_block &sb,
                                                  uint64_t within, uint64_t escaped,
                                                  uint64_t due_in, kel_json_utf8 *u) {
    const uint64_t high = sb.high & within;
    kel_json_classify_utf8_as<path>(p, high, u);
    // All three every time: which of them a block needs comes in no order
    // that a branch would guess.
    return int((sb.ctl & within) == 0) & int(kel_json_utf8_whole(*u, high, due_in)) &
           int(kel_json_escapes_valid_as<path>(p, escaped & within));
}

// What skipping needs of a block before it visits the brackets, and what
// the block hands on to the next.
struct kel_json_block_scan {
    uint64_t in_str, word, starts, parity, open, brackets, seps;
    // Carried to the next block: first byte escaped, continuation bytes due.
    uint64_t escaped_out, utf8_out;
    bool bail; // the rules must take the block
};

// The blocks whose class bits skipping has looked up ahead (null where a
// slot holds none), and their bits.
struct kel_json_ahead {
    const char *at[2];
#if KEL_JSON_AVX512
    kel_json_classes_ahead classes[2];
#endif
};

// The classes of the block at `p`, from the look-up ahead where it holds
// them; on the widest path the look-up of the two blocks after it is then
// made (as far as `end` allows), into the slot that did not hold `p` and
// the one that did.
template <int path>
static inline void kel_json_classify_ahead_as(const char *p, const char *end, kel_json_ahead *a,
                                              kel_json_block *b) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) {
        const int s = a->at[1] == p ? 1 : 0;
        if (a->at[s] == p)
            kel_json_classify_looked_up(p, &a->classes[s], b);
        else
            kel_json_classify_avx512(p, b);
        a->at[s] = nullptr;
        if (a->at[s ^ 1] != p + 64 && end - p >= 128) {
            kel_json_look_up(p + 64, &a->classes[s ^ 1]);
            a->at[s ^ 1] = p + 64;
        }
        if (end - p >= 192) {
            kel_json_look_up(p + 128, &a->classes[s]);
            a->at[s] = p + 128;
        }
        return;
    }
#endif
    (void)end;
    (void)a;
    kel_json_classify_as<path>(p, b);
}

// The scan of the block at `p`, given its classes and what the block
// before hands on: inside a string, first byte escaped, continuation bytes
// due, inside a bare word.
template <int path>
static inline void kel_json_scan_classified_as(const char *p, const kel_json_block &b,
                                               uint64_t in_string, uint64_t escaped_in,
                                               uint64_t utf8_in, uint64_t word_in,
                                               kel_json_block_scan *s) {
    // Escapes are worked out only where there are backslashes: most blocks
    // hold none, and the carry through them is the longest chain from one
    // block to the next.
    uint64_t escaped = 0;
    s->escaped_out = 0;
    s->utf8_out = 0;
    if ((b.backslash | escaped_in) != 0) {
        s->escaped_out = escaped_in;
        escaped = kel_json_escaped(b.backslash, &s->escaped_out);
    }
    const uint64_t quote = b.quote & ~escaped;
    const uint64_t in_str = kel_json_prefix_xor_as<path>(quote) ^ (0 - in_string);
    const uint64_t content = in_str & ~quote;
    const uint64_t outside = ~(in_str | quote);
    const uint64_t word = b.word & outside;
    const uint64_t word_before = (word << 1) | word_in;
    // Outside strings: backslashes, bytes from 0x80, comments and DEL;
    // inside: control bytes; and a bracket right after a word byte, which
    // belongs to the word.
    bool bail = ((b.ctl & content) | (outside & (b.backslash | b.refused)) |
                 (b.open & outside & word_before)) != 0;
    if ((b.high | utf8_in) != 0 && !bail) {
        kel_json_utf8 u;
        kel_json_classify_utf8_as<path>(p, b.high, &u);
        bail = !kel_json_utf8_whole(u, b.high, utf8_in);
        s->utf8_out = kel_json_utf8_due_out(u, b.high);
    }
    if (escaped != 0 && !bail) bail = !kel_json_escapes_valid_as<path>(p, escaped);
    s->bail = bail;
    s->in_str = in_str;
    s->word = word;
    // Token starts: bare words and opening quotes.
    s->starts = (word & ~word_before) | (quote & in_str);
    s->parity = kel_json_prefix_xor_as<path>(s->starts);
    s->open = b.open & outside;
    s->brackets = s->open | (b.close & outside);
    s->seps = b.sep & outside;
}
#endif

#if KEL_JSON_SIMD
// Skips from `*cur`, scanner state __STRUCT with `*depth` >= 1, while 64
// bytes remain. Returns with the state of the byte-by-byte rules at the
// new `*cur`: past the bracket that brought `*depth` back to 0; on a
// structural byte that the rules must judge (`*fast_from` is then moved
// past it); at the start of a block that needs them (`*fast_from` past the
// block); or at the last block boundary before `end`.
template <int path>
static inline void kel_json_skip_blocks_as(const char **cur, const char *end, const char **tok,
                                           uint32_t *state, uint32_t *depth, uint32_t *utf8_remain,
                                           uint64_t *array_stack, const char **fast_from) {
    const char *p = *cur;
    uint32_t flag = *state & __FLAGS;
    uint32_t d = *depth;
    const char *last = *tok;
    // Carried from block to block: inside a string, first byte escaped,
    // continuation bytes due at the first positions, inside a bare word.
    uint64_t in_string = 0, escaped_in = 0, utf8_in = 0, word_in = 0;
    // Whether the last block lay wholly inside a string: only then is the
    // next one likely to, and worth the cheaper test first.
    bool string_run = false;
    // The kinds of the first 64 levels, kept in a register: deeper levels
    // are left to the rules, so the block path never reaches past it.
    uint64_t kinds = array_stack[0];
    const char *at; // where the rules take over
    kel_json_ahead ahead;
    ahead.at[0] = ahead.at[1] = nullptr;

    while (end - p >= 64) {
        if (string_run) {
            // Most blocks of a long string hold no closing quote: those need
            // only the string's own masks.
            kel_json_string_block sb;
            kel_json_classify_string_as<path>(p, &sb);
            uint64_t escaped_out = escaped_in, utf8_out = 0;
            const uint64_t escaped = kel_json_escaped(sb.backslash, &escaped_out);
            if ((sb.quote & ~escaped) == 0) {
                kel_json_utf8 u;
                const bool valid =
                    kel_json_string_bytes_valid_as<path>(p, sb, ~uint64_t(0), escaped, utf8_in, &u);
                utf8_out = kel_json_utf8_due_out(u, sb.high);
                if (!valid) {
                    *fast_from = p + 64;
                    at = p;
                    goto hand_over;
                }
                escaped_in = escaped_out;
                utf8_in = utf8_out;
                p += 64;
                continue;
            }
            string_run = false;
        }
        kel_json_block_scan sc;
        {
            kel_json_block b;
            kel_json_classify_ahead_as<path>(p, end, &ahead, &b);
            kel_json_scan_classified_as<path>(p, b, in_string, escaped_in, utf8_in, word_in, &sc);
        }
        if (sc.bail) {
            *fast_from = p + 64;
            at = p;
            goto hand_over;
        }

        {
            // Outside arrays each token start toggles the key flag, so the
            // flag at a position is the parity of the starts before it
            // against `key_base`, set at the last bracket.
            const uint64_t in_str = sc.in_str, word = sc.word;
            const uint64_t starts = sc.starts, parity = sc.parity, open = sc.open;
            const uint64_t brackets = sc.brackets;
            uint64_t seps = sc.seps;
            uint64_t key_base = (flag & __KEY_FLAG) ? ~uint64_t(0) : 0;
            int i = 64; // position of the bracket being handled, 64 for the block end
            bool key = false;

            for (uint64_t ev = brackets;; ev &= ev - 1) {
                // Separators since the last bracket need a key before them,
                // at a level that is not an array. The bits below the next
                // bracket, or all of them when there is none.
                const uint64_t before = (ev & (0 - ev)) - 1;
                const uint64_t seg = seps & before;
                const uint64_t key_mask = (flag & __ARRAY_FLAG) ? 0 : (parity ^ key_base);
                const uint64_t bad_sep = seg & ~key_mask;
                if (bad_sep != 0) {
                    i = __builtin_ctzll(bad_sep);
                    goto stop;
                }
                seps &= ~before;
                if (ev == 0) break;
                i = __builtin_ctzll(ev);

                // Opening and closing brackets come in no order that a
                // branch would guess: both are worked out by arithmetic. The
                // mask tells them apart sooner than the byte would.
                const uint8_t c = static_cast<uint8_t>(p[i]);
                const uint32_t is_open = static_cast<uint32_t>(open >> i) & 1;
                // Bit 5 is clear in the brackets of arrays only (asserted
                // with the characters).
                const uint32_t is_square = ((c >> 5) & 1) ^ 1;
                const uint32_t holder_is_array = (flag / __ARRAY_FLAG) & 1;
                key = holder_is_array ? (flag & __KEY_FLAG) != 0
                                      : (((parity ^ key_base) >> i) & 1) != 0;
                // A container is a value: a key must be waiting for it; a
                // closing bracket must be of the level's kind, with no key
                // waiting. Beyond 64 levels the rules take the bracket.
                const bool bad = d > 64 || (is_open ? (!holder_is_array && !key)
                                                    : (is_square != holder_is_array || key));
                if (bad) goto stop;
                if (!is_open && d == 1) {
                    // Back at the iterator's own level: the rules go on
                    // after the bracket.
                    flag = kel_json_flags_back(kel_json_flags_with_key_bit(flag, 0));
                    d = 0;
                    const uint64_t m = (starts | open) & ((uint64_t(1) << i) - 1);
                    if (m != 0) last = p + 63 - __builtin_clzll(m);
                    in_string = escaped_in = utf8_in = word_in = 0;
                    at = p + i + 1;
                    goto hand_over;
                }
                // Opening: record the holder's kind at bit d-1. Closing: the
                // kind of the level that continues is read at bit d-2.
                const uint32_t push = (d - 1) & 63;
                const uint64_t written =
                    (kinds & ~(uint64_t(1) << push)) | (uint64_t(holder_is_array) << push);
                const uint32_t popped = (kinds >> ((d - 2) & 63)) & 1;
                kinds = is_open ? written : kinds;
                const uint32_t new_array = is_open ? is_square : popped;
                const uint32_t new_key = (is_open && holder_is_array && key) ? __KEY_FLAG : 0;
                flag = kel_json_flags_at_bracket(flag, new_key, new_array);
                d = is_open ? d + 1 : d - 1;
                key_base = ((new_key ? 1 : 0) ^ ((parity >> i) & 1)) ? ~uint64_t(0) : 0;
            }

            // The key flag at the end of the block, then on to the next.
            {
                const uint32_t key_end = (flag & __ARRAY_FLAG)
                                             ? (flag & __KEY_FLAG)
                                             : uint32_t((parity ^ key_base) >> 63) * __KEY_FLAG;
                flag = kel_json_flags_with_key_bit(flag, key_end);
                const uint64_t m = starts | open;
                last = m != 0 ? p + 63 - __builtin_clzll(m | 1) : last;
            }
            in_string = in_str >> 63;
            string_run = in_str == ~uint64_t(0);
            escaped_in = sc.escaped_out;
            utf8_in = sc.utf8_out;
            word_in = word >> 63;
            p += 64;
            continue;

        stop:
            // On byte i, in __STRUCT, for the rules to judge.
            if (!(flag & __ARRAY_FLAG)) {
                key = (((parity ^ key_base) >> i) & 1) != 0;
                flag = kel_json_flags_with_key(flag, key);
            }
            const uint64_t m = (starts | open) & ((uint64_t(1) << i) - 1);
            if (m != 0) last = p + 63 - __builtin_clzll(m);
            in_string = escaped_in = utf8_in = word_in = 0;
            *fast_from = p + i + 1;
            at = p + i;
            goto hand_over;
        }
    }
    at = p;

hand_over:
    // The state of the rules at `at`.
    array_stack[0] = kinds;
    *cur = at;
    *tok = last;
    *depth = d;
    uint32_t s = __STRUCT;
    if (in_string) {
        if (escaped_in) {
            s = __ESC;
        } else if (utf8_in) {
            s = __UTF8;
            *utf8_remain = static_cast<uint32_t>(__builtin_ctzll(~utf8_in));
        } else {
            s = __STRING;
        }
    } else if (word_in) {
        s = __BARE;
    }
    *state = s | flag;
}

// Everything inlined into each, so that the classification compiles to the
// wider instructions.
#if KEL_JSON_AVX2
__attribute__((target("avx2,pclmul"), flatten)) static inline void
kel_json_skip_blocks_avx2(const char **cur, const char *end, const char **tok, uint32_t *state,
                          uint32_t *depth, uint32_t *utf8_remain, uint64_t *array_stack,
                          const char **fast_from) {
    kel_json_skip_blocks_as<KEL_JSON_PATH_32>(cur, end, tok, state, depth, utf8_remain, array_stack,
                                              fast_from);
}
#endif
#if KEL_JSON_AVX512
__attribute__((target(KEL_JSON_TARGET_64), flatten)) static inline void
kel_json_skip_blocks_avx512(const char **cur, const char *end, const char **tok, uint32_t *state,
                            uint32_t *depth, uint32_t *utf8_remain, uint64_t *array_stack,
                            const char **fast_from) {
    kel_json_skip_blocks_as<KEL_JSON_PATH_64>(cur, end, tok, state, depth, utf8_remain, array_stack,
                                              fast_from);
}
#endif

static inline void kel_json_skip_blocks(const char **cur, const char *end, const char **tok,
                                        uint32_t *state, uint32_t *depth, uint32_t *utf8_remain,
                                        uint64_t *array_stack, const char **fast_from) {
    switch (kel_json_fastest_path()) {
#if KEL_JSON_AVX512
    case KEL_JSON_PATH_64:
        kel_json_skip_blocks_avx512(cur, end, tok, state, depth, utf8_remain, array_stack,
                                    fast_from);
        return;
#endif
#if KEL_JSON_AVX2
    case KEL_JSON_PATH_32:
        kel_json_skip_blocks_avx2(cur, end, tok, state, depth, utf8_remain, array_stack, fast_from);
        return;
#endif
    default:
        kel_json_skip_blocks_as<KEL_JSON_PATH_16>(cur, end, tok, state, depth, utf8_remain,
                                                  array_stack, fast_from);
    }
}
#endif

#if KEL_JSON_SIMD
// A string body 64 bytes at a time while 64 remain, from `p`, where a
// character starts: the escapes and the in-string masks of the skipping
// path, within one block. Returns the closing quote when every byte before
// it is valid; otherwise null, with `*resume` where a character starts
// among the last 64 bytes, or null when the rules must judge. A block ends
// before an escape or a multi-byte character that it would cut, so that
// the next one starts clean and nothing is carried.
template <int path>
static inline const char *kel_json_string_blocks_as(const char *p, const char *end,
                                                    const char **resume) {
    *resume = nullptr;
    while (end - p >= 64) {
        kel_json_string_block sb;
        kel_json_classify_string_as<path>(p, &sb);
        uint64_t cut_escape = 0;
        const uint64_t escaped = kel_json_escaped(sb.backslash, &cut_escape);
        const uint64_t closing = sb.quote & ~escaped;
        const uint64_t before = closing != 0 ? (closing & (0 - closing)) - 1 : ~uint64_t(0);
        kel_json_utf8 u;
        if (!kel_json_string_bytes_valid_as<path>(p, sb, before, escaped, 0, &u)) return nullptr;
        if (closing != 0) return p + __builtin_ctzll(closing);
        const uint64_t lead = sb.high & ~u.cont;
        const uint64_t cut = (lead & (uint64_t(1) << 63)) | (u.ge_e0 & (uint64_t(3) << 62)) |
                             (u.ge_f0 & (uint64_t(7) << 61)) | (cut_escape << 63);
        p += cut != 0 ? __builtin_ctzll(cut) : 64;
    }
    *resume = p;
    return nullptr;
}

#if KEL_JSON_AVX2
__attribute__((target("avx2,pclmul"), flatten, noinline)) static const char *
kel_json_string_blocks_avx2(const char *p, const char *end, const char **resume) {
    return kel_json_string_blocks_as<KEL_JSON_PATH_32>(p, end, resume);
}
#endif
#if KEL_JSON_AVX512
__attribute__((target(KEL_JSON_TARGET_64), flatten, noinline)) static const char *
kel_json_string_blocks_avx512(const char *p, const char *end, const char **resume) {
    return kel_json_string_blocks_as<KEL_JSON_PATH_64>(p, end, resume);
}
#endif
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static const char *
kel_json_string_blocks(const char *p, const char *end, const char **resume) {
    switch (kel_json_fastest_path()) {
#if KEL_JSON_AVX512
    case KEL_JSON_PATH_64: return kel_json_string_blocks_avx512(p, end, resume);
#endif
#if KEL_JSON_AVX2
    case KEL_JSON_PATH_32: return kel_json_string_blocks_avx2(p, end, resume);
#endif
    default: return kel_json_string_blocks_as<KEL_JSON_PATH_16>(p, end, resume);
    }
}
#endif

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
            if (depth != 0 && end - cur >= 64 && cur >= fast_from) {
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

    // A fresh iterator's depth counts for nothing.
    if (!fresh && iter->depth != 0 && !kel_json_step_back(iter, &cur, &flag))
        return kel_json_next_rules(iter, value);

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
            return kel_json_took_close(iter, start, cur, flag, value);
        }
        break;
    }
    // The end of a top-level text between tokens, with no key waiting (a
    // fresh iterator has its own rule there).
    if (cur == end && !fresh && iter->parent == nullptr && kel_json_end_fits(flag))
        return kel_json_took_end(iter, start, cur, flag, value);
    return kel_json_next_rules(iter, value);
}

// Returns the length of the next token at this level and points `*value` at
// it; 0 when the level holds no further token; -1 on error (see `state`).
//
// Inlined into the caller's loop: the blanks and separators before the
// token are taken two or one byte at a time, and one vector over the token
// finds its end. It takes a string, a bare word, an opening bracket, the
// closing bracket of a sub-iterator's container and the bracket on which a
// sub-iterator stopped. Within the last 33 bytes, where a vector could reach
// past the end (all of a short text), it takes the same tokens and the end
// of a top-level text a byte at a time through the tables, strings without
// escapes or multi-byte characters only. Everything else goes to
// kel_json_next_steps() from the unchanged record.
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
    if (kind <= __STRUCT && iter->end - start > 33) {
        const char *cur = start;
        uint32_t flag = state & __FLAGS;
        if (kind == __NONE) {
            flag = kel_json_fresh_flags(state);
        } else if (iter->depth != 0 && !kel_json_step_back(iter, &cur, &flag)) {
            goto steps;
        }
        // Blanks and separators before the token: most runs are ", " or
        // ": ", taken in one compare each; anything further goes a byte at
        // a time.
        const auto &lead = kel_json_bytes.lead;
        uint16_t pair;
        memcpy(&pair, cur, 2);
        const char *tok = cur;
        uint32_t seps = 0;
        if (pair == (',' | ' ' << 8)) {
            tok += 2;
        } else if (pair == (':' | ' ' << 8)) {
            tok += 2;
            seps = 2;
        }
        for (uint32_t k; (k = lead[static_cast<uint8_t>(*tok)]) != 0;) {
            seps |= k;
            if (++tok == cur + 16) goto steps;
        }
        if (seps & 2) {
            if (!kel_json_sep_fits(flag)) goto steps;
            flag = kel_json_flags_holding_pairs(flag);
        }
        const uint8_t c = static_cast<uint8_t>(*tok);
        const char *q;
        if (c == kel_json_quote_char) {
            // The first stop within 16 bytes, or else on from there.
            const uint32_t m = kel_json_string_stops(kel_json_load16(tok + 1)) | 0x10000;
            q = tok + 1 + __builtin_ctz(m);
            if (m == 0x10000 || *q != kel_json_quote_char) {
                const char *e = m != 0x10000 ? kel_json_string_end16(tok + 1) : nullptr;
                q = e != nullptr ? e : kel_json_scan_string(q, iter->end);
                if (q == nullptr) goto steps;
            }
            q++;
        } else {
            const uint8_t cls = kel_json_bytes.structural[c];
            if (cls == KEL_JSON_STRUCT_BARE) {
                // The first byte that may end the word within 16 bytes, or
                // the byte after them; on from there if it does not.
                const uint32_t m = kel_json_bare_stops_loose(kel_json_load16(tok + 1));
                q = tok + 1 + __builtin_ctz(m | 0x10000);
                if (kel_json_bytes.bare[static_cast<uint8_t>(*q)] != KEL_JSON_BARE_END) {
                    q = kel_json_run_bare(q, iter->end);
                    if (q == iter->end ||
                        kel_json_bytes.bare[static_cast<uint8_t>(*q)] != KEL_JSON_BARE_END)
                        goto steps;
                }
            } else if (cls == KEL_JSON_STRUCT_OPEN) {
                if (!kel_json_open_fits(flag)) goto steps;
                return kel_json_took_open(iter, tok, flag, value);
            } else if (cls == KEL_JSON_STRUCT_CLOSE) {
                // The end of a sub-iterator's container.
                if (!kel_json_close_fits(flag, c) || iter->parent == nullptr) goto steps;
                return kel_json_took_close(iter, start, tok, flag, value);
            } else {
                goto steps;
            }
        }
        return kel_json_took_token(iter, tok, q, flag, value);
    }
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
