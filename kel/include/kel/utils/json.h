// Decoding of relaxed-JSON tokens into NUL-terminated texts.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kel/utils/json-core.h"

// True for a quoted string token.
static inline bool kel_json_is_string(const char *val, int len) {
    return len > 1 && *val == '"';
}

// Reads `num` hexadecimal digits from `p`, most significant first, into
// `*res`. Returns `num`, or -EINVAL at the first character that is not a
// digit (`*res` is then left as it was).
static inline int kel_json_parse_hex(const char *p, int num, uint32_t *res) {
    uint32_t v = 0;
    for (int i = 0; i < num; i++) {
        const char c = p[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -EINVAL;
        v = (v << 4) | d;
    }
    *res = v;
    return num;
}

// Decodes the token `val`/`len` (as kel_json_next returns it) into `result`,
// a buffer of `maxlen` bytes, and terminates it with a NUL byte. String
// escapes become UTF-8; any other token is copied unchanged. Returns the
// number of bytes written, terminator included; -ENOSPC when `len` is
// `maxlen` or more (nothing is written), -EINVAL for a negative `len`.
// Decoding never grows a token, so `len` + 1 bytes always suffice.
static inline int kel_json_parse_stringn(const char *val, int len, char *result, int maxlen) {
    if (len < 0) return -EINVAL;
    if (len >= maxlen) return -ENOSPC;
    if (!kel_json_is_string(val, len)) {
        memcpy(result, val, static_cast<size_t>(len));
        result[len] = '\0';
        return len + 1;
    }

    const char *p = val + 1;
    const char *const end = val + len;
    char *out = result;
    while (p < end) {
        const char c = *p++;
        if (c == '"') break;
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        if (p >= end) // a backslash without its escape byte: not a token
            break;
        const char e = *p;
        switch (e) {
        case 'n':
            *out++ = '\n';
            p++;
            continue;
        case 'r':
            *out++ = '\r';
            p++;
            continue;
        case 'b':
            *out++ = '\b';
            p++;
            continue;
        case 't':
            *out++ = '\t';
            p++;
            continue;
        case 'f':
            *out++ = '\f';
            p++;
            continue;
        case 'u': break;
        default:
            *out++ = e;
            p++;
            continue;
        }

        // p is on the 'u'. Too short or not four hex digits: keep the 'u'
        // and read what follows as plain text.
        uint32_t cp;
        if (end - p < 5 || kel_json_parse_hex(p + 1, 4, &cp) < 0) {
            *out++ = 'u';
            p++;
            continue;
        }
        p += 5;
        if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low;
            if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
                kel_json_parse_hex(p + 2, 4, &low) > 0 && low >= 0xdc00 && low <= 0xdfff) {
                p += 6;
                cp = 0x10000 + (((cp & 0x3ff) << 10) | (low & 0x3ff));
            } else {
                continue; // a high surrogate without its pair is dropped
            }
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            continue; // a lone low surrogate is dropped
        }
        if (cp < 0x80) {
            *out++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out++ = static_cast<char>(0xc0 | (cp >> 6));
            *out++ = static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out++ = static_cast<char>(0xe0 | (cp >> 12));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out++ = static_cast<char>(0xf0 | (cp >> 18));
            *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    *out++ = '\0';
    return static_cast<int>(out - result);
}

// Reads the next token of `iter` and decodes it into `res`. Returns the
// tokenizer's 0 or -1 unchanged, else the result of kel_json_parse_stringn.
static inline int kel_json_get_string(struct kel_json *iter, char *res, int maxlen) {
    const char *value;
    int len = kel_json_next(iter, &value);
    if (len <= 0) return len;
    return kel_json_parse_stringn(value, len, res, maxlen);
}
