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
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "kel/utils/defs.h"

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
// Byte classes, one constant table per scanner state, so that the scanner
// classifies each byte with a single load.
enum kel_json_struct_class : uint8_t {
    KEL_JSON_STRUCT_SKIP,    // NUL, tab, LF, CR, blank, ','
    KEL_JSON_STRUCT_COMMENT, // '#'
    KEL_JSON_STRUCT_SEP,     // ':', '='
    KEL_JSON_STRUCT_OPEN,    // '[', '{'
    KEL_JSON_STRUCT_CLOSE,   // ']', '}'
    KEL_JSON_STRUCT_ESC,     // backslash
    KEL_JSON_STRUCT_QUOTE,   // '"'
    KEL_JSON_STRUCT_BARE,    // other printable ASCII
    KEL_JSON_STRUCT_INVALID,
};

enum kel_json_bare_class : uint8_t {
    KEL_JSON_BARE_PART, // printable ASCII that continues the word
    KEL_JSON_BARE_END,  // NUL, tab, LF, CR, blank, '"', '#', ',', ':', '=', ']', '}'
    KEL_JSON_BARE_ESC,  // backslash
    KEL_JSON_BARE_INVALID,
};

enum kel_json_string_class : uint8_t {
    KEL_JSON_STRING_PLAIN,  // 0x20 to 0x7f except '"' and backslash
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
    std::array<uint8_t, 256> escape;  // 1 for the nine bytes allowed after a backslash
    std::array<uint8_t, 256> comment; // 1 for a byte that ends a comment
};

static constexpr kel_json_byte_tables kel_json_make_byte_tables() {
    kel_json_byte_tables t{};
    for (int c = 0; c < 256; c++) {
        uint8_t s = KEL_JSON_STRUCT_INVALID, b = KEL_JSON_BARE_INVALID;
        if (c >= 0x21 && c <= 0x7e) {
            s = KEL_JSON_STRUCT_BARE;
            b = KEL_JSON_BARE_PART;
        }
        switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case ',': s = KEL_JSON_STRUCT_SKIP; break;
        case '#': s = KEL_JSON_STRUCT_COMMENT; break;
        case ':':
        case '=': s = KEL_JSON_STRUCT_SEP; break;
        case '[':
        case '{': s = KEL_JSON_STRUCT_OPEN; break;
        case ']':
        case '}': s = KEL_JSON_STRUCT_CLOSE; break;
        case '\\': s = KEL_JSON_STRUCT_ESC; break;
        case '"': s = KEL_JSON_STRUCT_QUOTE; break;
        }
        switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '"':
        case '#':
        case ',':
        case ':':
        case '=':
        case ']':
        case '}': b = KEL_JSON_BARE_END; break;
        case '\\': b = KEL_JSON_BARE_ESC; break;
        }
        uint8_t str = KEL_JSON_STRING_INVALID;
        if (c == '"')
            str = KEL_JSON_STRING_QUOTE;
        else if (c == '\\')
            str = KEL_JSON_STRING_ESC;
        else if (c >= 0x20 && c <= 0x7f)
            str = KEL_JSON_STRING_PLAIN;
        else if (c >= 0xc0 && c <= 0xdf)
            str = KEL_JSON_STRING_UTF8_1;
        else if (c >= 0xe0 && c <= 0xef)
            str = KEL_JSON_STRING_UTF8_2;
        else if (c >= 0xf0 && c <= 0xf7)
            str = KEL_JSON_STRING_UTF8_3;
        t.structural[c] = s;
        t.bare[c] = b;
        t.string[c] = str;
        t.utf8[c] = (c >= 0x80 && c <= 0xbf) ? 1 : 0;
        switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case 'u': t.escape[c] = 1; break;
        }
        t.comment[c] = (c == '\n' || c == '\r') ? 1 : 0;
    }
    return t;
}

inline constexpr kel_json_byte_tables kel_json_bytes = kel_json_make_byte_tables();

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

// Returns the length of the next token at this level and points `*value` at
// it; 0 when the level holds no further token; -1 on error (see `state`).
static inline int kel_json_next(struct kel_json *iter, const char **value) {
    // Kinds of the containers being skipped, bit d-1 for one opened at depth d.
    uint64_t array_stack[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t utf8_remain = 0;
    const auto &tab = kel_json_bytes;

    // Worked on in locals (the caller's `*value` may alias the record) and
    // stored back on every exit.
    const char *cur = iter->cur;
    const char *const end = iter->end;
    const char *tok = cur; // start of the current token
    uint32_t state = iter->state;
    uint32_t depth = iter->depth;

    *value = cur;
    if (state & __ERROR_SYSTEM) return -1;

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
            state = __STRUCT | (state & 0xf90);
            depth = 0;
            continue;

        case __STRUCT: {
            const uint8_t c = static_cast<uint8_t>(*cur);
            switch (tab.structural[c]) {
            case KEL_JSON_STRUCT_SKIP:
                while (++cur < end &&
                       tab.structural[static_cast<uint8_t>(*cur)] == KEL_JSON_STRUCT_SKIP) {
                }
                continue;
            case KEL_JSON_STRUCT_COMMENT:
                state = __COMMENT | flag;
                cur++;
                continue;
            case KEL_JSON_STRUCT_SEP:
                if (flag & __ARRAY_FLAG) return fail(__ERROR_INVALID_ARRAY_SEPARATOR);
                if (!(flag & __KEY_FLAG)) return fail(__ERROR_EXPECTED_OBJECT_KEY);
                state |= __SUB_FLAG;
                cur++;
                continue;
            case KEL_JSON_STRUCT_OPEN: {
                const bool holder_is_array = (flag & __ARRAY_FLAG) != 0;
                if (!holder_is_array) {
                    if ((flag & __SUB_FLAG) && !(flag & __KEY_FLAG))
                        return fail(__ERROR_EXPECTED_OBJECT_KEY);
                    flag &= ~__KEY_FLAG;
                }
                if (c == '[')
                    flag |= __ARRAY_FLAG | __SUB_FLAG;
                else
                    flag = (flag & ~__ARRAY_FLAG) | __SUB_FLAG;
                if (depth == 0) {
                    flag =
                        holder_is_array ? (flag | __PREV_ARRAY_FLAG) : (flag & ~__PREV_ARRAY_FLAG);
                } else {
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
                if (c == ']' && !(flag & __ARRAY_FLAG)) return fail(__ERROR_EXPECTED_OBJECT_CLOSE);
                if (c == '}' && (flag & __ARRAY_FLAG)) return fail(__ERROR_EXPECTED_ARRAY_CLOSE);
                if (flag & __KEY_FLAG) return fail(__ERROR_EXPECTED_OBJECT_VALUE);
                flag |= __SUB_FLAG;
                state = __STRUCT | flag;
                if (depth == 0) {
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
                flag = is_array ? (flag | __ARRAY_FLAG) : (flag & ~__ARRAY_FLAG);
                state = __STRUCT | flag | __SUB_FLAG;
                cur++;
                continue;
            }
            case KEL_JSON_STRUCT_ESC: return fail(__ERROR_ESCAPE_NOT_ALLOWED);
            case KEL_JSON_STRUCT_QUOTE:
            case KEL_JSON_STRUCT_BARE:
                // A token after a key is its value and marks the level as
                // holding pairs; outside arrays tokens alternate key, value.
                if (flag & __KEY_FLAG) flag |= __SUB_FLAG;
                if (!(flag & __ARRAY_FLAG)) flag ^= __KEY_FLAG;
                tok = cur++;
                state = (c == '"' ? __STRING : __BARE) | flag;
                continue;
            default: return fail(__ERROR_CHARACTERS_NOT_ALLOWED);
            }
        }

        case __BARE: {
            uint8_t cls;
            while ((cls = tab.bare[static_cast<uint8_t>(*cur)]) == KEL_JSON_BARE_PART) {
                if (++cur == end) goto text_end;
            }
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
            uint8_t cls;
            while ((cls = tab.string[static_cast<uint8_t>(*cur)]) == KEL_JSON_STRING_PLAIN) {
                if (++cur == end) goto text_end;
            }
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
            while (!tab.comment[static_cast<uint8_t>(*cur)]) {
                if (++cur == end) goto text_end;
            }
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
    if ((flag & __KEY_FLAG) && (flag & __SUB_FLAG)) return fail(__ERROR_EXPECTED_OBJECT_VALUE);
    if ((state & ~__FLAGS) == __STRUCT) return done(0);
    // A bare word that runs to the end, or a fresh iterator over an empty text.
    state = __STRUCT | flag;
    return done(static_cast<int>(cur - tok));
}
}

static inline int kel_json_is_container(const char *val, int len) {
    return len > 0 && (*val == '{' || *val == '[');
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
    return kel_json_begin_container(iter, data, size, '[', true);
}
