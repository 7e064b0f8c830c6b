// The property-string reader, on the shared relaxed-JSON tokenizer: the body
// of an object with or without braces, keys and values in turn, '=' or ':'
// between them, blanks or commas between pairs, '#' comments; a nested
// object or array is kept as the exact text of its value.
//
// Nested containers are entered level by level rather than skipped whole, so
// that a fault can name the bracket or the key it concerns.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kel/utils/json-blocks.h"
#include "kel/utils/json.h"

namespace ox {

namespace {

// Containers nested in a value: as many as the tokenizer keeps record of when
// it skips them, so the same texts parse whether they are skipped or entered.
constexpr size_t max_nesting = 514;
#define OX_MAX_NESTING_TEXT "514"

// Phrases that name a bracket, for '{' or '}' first and '[' or ']' second.
using bracket_phrases = const char *const[2];
constexpr bracket_phrases unclosed = {"unclosed '{' opened", "unclosed '[' opened"};
constexpr bracket_phrases mismatched = {"mismatched '}'", "mismatched ']'"};
constexpr bracket_phrases stray = {"'}' with nothing to close", "']' with nothing to close"};
constexpr bracket_phrases open_for_key = {"'{' where a key is due", "'[' where a key is due"};

const char *bracket(const bracket_phrases &p, char c) {
    return p[(c == '[' || c == ']') ? 1 : 0];
}

const char *separator(char c, const char *equals, const char *colon) {
    return c == ':' ? colon : equals;
}

bool decode(const char *tok, int len, std::string &out) {
    out.resize(size_t(len) + 1);
    int n = kel_json_parse_stringn(tok, len, out.data(), len + 1);
    if (n <= 0) return false;
    out.resize(size_t(n) - 1);
    return true;
}

// Continuation bytes a UTF-8 lead byte calls for; 0 for any other byte.
int utf8_needs(unsigned char b) {
    if (b >= 0xc0 && b <= 0xdf) return 1;
    if (b >= 0xe0 && b <= 0xef) return 2;
    if (b >= 0xf0 && b <= 0xf7) return 3;
    return 0;
}

bool utf8_continues(unsigned char b) {
    return b >= 0x80 && b <= 0xbf;
}

// What is wrong with a byte the tokenizer refused outside the rules of
// brackets and escapes; `*at` moves back to the start of a character that
// the byte cuts short.
const char *bad_byte(const char *str, const char **at_p, const char *end) {
    const char *at = *at_p;
    for (int k = 1; k <= 3 && at - k >= str; k++) {
        auto b = static_cast<unsigned char>(at[-k]);
        if (utf8_continues(b)) continue;
        if (utf8_needs(b) < k) break;
        *at_p = at - k;
        return "invalid UTF-8";
    }
    auto c = static_cast<unsigned char>(*at);
    if (c >= 0x80) {
        // a whole character is only refused outside quotes
        int n = utf8_needs(c);
        if (n == 0 || end - at <= n) return "invalid UTF-8";
        for (int k = 1; k <= n; k++)
            if (!utf8_continues(static_cast<unsigned char>(at[k]))) return "invalid UTF-8";
        return "non-ASCII character outside quotes";
    }
    // blanks between tokens: refused, they stood inside quotes
    switch (c) {
    case '\n': return "line feed inside quotes";
    case '\r': return "carriage return inside quotes";
    case '\t': return "tab inside quotes";
    case '\0': return "NUL byte inside quotes";
    default: return "control character";
    }
}

// One container being read, or the top level.
struct level {
    kel_json it;
    const char *open = nullptr; // its opening bracket; null for a top level without braces
    bool array = false;
    bool key_due = true;       // at an object level: the next token is a key
    const char *key = nullptr; // at an object level: the last key read
    int key_len = 0;

    // Keeps track of keys, for a fault that concerns the last one.
    void token(const char *tok, int len) {
        if (array) return;
        if (key_due) {
            key = tok;
            key_len = len;
        }
        key_due = !key_due;
    }
};

struct reader {
    const char *str;
    const char *end;
    prop_error *err;
    std::vector<level> nested;  // the containers being read, innermost last
    kel_json *holder = nullptr; // the iterator that holds the outermost of them

    int fail(const char *at, const char *cause, const char *origin = nullptr, size_t key_len = 0) {
        if (err != nullptr) {
            err->offset = size_t(at - str);
            err->cause = cause;
            err->origin = origin != nullptr ? size_t(origin - str) : prop_error::none;
            err->key_len = key_len;
        }
        return -EINVAL;
    }

    // The fault of a level whose tokenizer refused to go on; `tok` is what
    // kel_json_next pointed at then (the start of the token it was reading).
    int refused(const level &lv, const char *tok) {
        const char *at = lv.it.cur;
        const char c = at < end ? *at : '\0';
        switch (lv.it.state) {
        case __ERROR_EXPECTED_OBJECT_VALUE:
            // a key that ran to the end of the text, or the last key read
            if (lv.key_due) return fail(tok, "has no value", nullptr, size_t(at - tok));
            return fail(lv.key, "has no value", nullptr, size_t(lv.key_len));
        case __ERROR_MISMATCHED_BRACKET:
            if (at < end) return fail(at, bracket(stray, c));
            // the end of the text inside a string or a container
            if (tok < end && *tok == '"') return fail(tok, "unfinished string opened");
            if (lv.open != nullptr) return fail(lv.open, bracket(unclosed, *lv.open));
            break;
        case __ERROR_EXPECTED_OBJECT_CLOSE:
        case __ERROR_EXPECTED_ARRAY_CLOSE:
            if (lv.open == nullptr) return fail(at, bracket(stray, c));
            return fail(at, bracket(mismatched, c), lv.open);
        case __ERROR_EXPECTED_OBJECT_KEY:
            if (c == '{' || c == '[') return fail(at, bracket(open_for_key, c));
            return fail(at, separator(c, "'=' without a key", "':' without a key"));
        case __ERROR_INVALID_ARRAY_SEPARATOR:
            return fail(at, separator(c, "'=' inside an array", "':' inside an array"));
        case __ERROR_TOO_DEEP_NESTING: return fail(at, "nesting deeper than " OX_MAX_NESTING_TEXT);
        case __ERROR_ESCAPE_NOT_ALLOWED: return fail(at, "backslash outside quotes");
        case __ERROR_INVALID_ESCAPE: return fail(at > str ? at - 1 : at, "invalid escape");
        case __ERROR_UNFINISHED_STRING: return fail(tok, "unfinished string opened");
        case __ERROR_CHARACTERS_NOT_ALLOWED:
            if (at < end) {
                const char *cause = bad_byte(str, &at, end);
                return fail(at, cause);
            }
            break;
        }
        return fail(at, "unreadable text");
    }

    // Enters the container whose opening bracket `open` the innermost level
    // (or the holder) has just returned.
    void enter(const char *open) {
        const level *before = nested.data();
        nested.emplace_back();
        if (nested.data() != before) {
            // moved: each iterator points at its parent's
            for (size_t i = 0; i + 1 < nested.size(); i++)
                nested[i].it.parent = i == 0 ? holder : &nested[i - 1].it;
        }
        const size_t n = nested.size();
        level &sub = nested[n - 1];
        kel_json_enter(n == 1 ? holder : &nested[n - 2].it, &sub.it);
        sub.open = open;
        sub.array = *open == '[';
    }

    // Reads the container whose opening bracket `open` the level `top` has
    // just returned, and every container in it, to its closing bracket
    // (where `top` is then parked).
    int container(level &top, const char *open) {
        nested.clear();
        holder = &top.it;
        enter(open);
        while (!nested.empty()) {
            level &lv = nested.back();
            const char *tok;
            int n = kel_json_next(&lv.it, &tok);
            if (n < 0) return refused(lv, tok);
            if (n == 0) {
                nested.pop_back();
                continue;
            }
            lv.token(tok, n);
            if (!kel_json_is_container(tok, n)) continue;
            if (nested.size() >= max_nesting)
                return fail(tok, "nesting deeper than " OX_MAX_NESTING_TEXT);
            enter(tok);
        }
        return 0;
    }
};

// Appends to a bounded buffer, always terminated.
struct text_out {
    char *buf;
    size_t size;
    size_t len = 0;

    void add(const char *s, size_t n) {
        if (size == 0) return;
        size_t room = size - 1 - len;
        if (n > room) n = room;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char *s) { add(s, strlen(s)); }
    // Printable ASCII as it is, the rest escaped.
    void escaped(const char *s, size_t n) {
        static const char hex[] = "0123456789abcdef";
        for (size_t i = 0; i < n; i++) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '"' || c == '\\') {
                const char e[2] = {'\\', char(c)};
                add(e, 2);
            } else if (c >= 0x20 && c < 0x7f) {
                const char e = char(c);
                add(&e, 1);
            } else {
                const char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
                add(e, 4);
            }
        }
    }
    void quoted(const char *s, size_t n, size_t max) {
        add("\"");
        escaped(s, n < max ? n : max);
        add(n > max ? "\"..." : "\"");
    }
    // " at byte N", with the line and column when the text has several lines.
    void position(const char *str, size_t len, size_t offset) {
        char tmp[80];
        int n;
        if (memchr(str, '\n', len) == nullptr) {
            n = snprintf(tmp, sizeof(tmp), " at byte %zu", offset);
        } else {
            size_t line = 1, start = 0;
            for (size_t i = 0; i < offset && i < len; i++) {
                if (str[i] == '\n') {
                    line++;
                    start = i + 1;
                }
            }
            n = snprintf(tmp, sizeof(tmp), " at byte %zu (line %zu, column %zu)", offset, line,
                         offset - start + 1);
        }
        if (n > 0) add(tmp, size_t(n) < sizeof(tmp) ? size_t(n) : sizeof(tmp) - 1);
    }
};

constexpr size_t excerpt_bytes = 24;
constexpr size_t key_bytes = 40;

} // namespace

int parse_properties(const char *str, size_t len, std::vector<prop_pair> &out, prop_error *err) {
    reader rd{str, str + len, err, {}, nullptr};
    level top;
    kel_json_init(&top.it, str, len);
    const char *first;
    int r = kel_json_next(&top.it, &first);
    if (r == 0) return 0; // no token at all
    if (r < 0) return rd.refused(top, first);
    if (kel_json_is_container(first, r)) {
        if (*first != '{') return rd.fail(first, "an array where properties are due");
        kel_json_enter(&top.it, &top.it); // read in place: the text had braces
        top.open = first;
    } else {
        kel_json_init(&top.it, str, len); // a body without braces, from its first byte
    }
    while (true) {
        const char *key;
        int klen = kel_json_next(&top.it, &key);
        if (klen == 0) break;
        if (klen < 0) return rd.refused(top, key);
        if (kel_json_is_container(key, klen)) return rd.fail(key, bracket(open_for_key, *key));
        top.token(key, klen);
        prop_pair pair;
        if (!decode(key, klen, pair.key)) return rd.fail(key, "unreadable key");
        const char *val;
        int vlen = kel_json_next(&top.it, &val);
        if (vlen == 0) return rd.fail(key, "has no value", nullptr, size_t(klen));
        if (vlen < 0) return rd.refused(top, val);
        top.token(val, vlen);
        if (kel_json_is_container(val, vlen)) {
            int res = rd.container(top, val);
            if (res < 0) return res;
            // the closing bracket is at the top level's position
            pair.value.assign(val, size_t(top.it.cur - val) + 1);
        } else if (!decode(val, vlen, pair.value)) {
            return rd.fail(val, "unreadable value");
        }
        out.push_back(std::move(pair));
    }
    if (top.open != nullptr) {
        // only blanks, commas and comments may follow the closing brace
        kel_json rest;
        const char *after = top.it.cur + 1;
        kel_json_init(&rest, after, size_t(rd.end - after));
        const char *tok;
        int n = kel_json_next(&rest, &tok);
        if (n != 0) {
            const char *at = (n > 0 || rest.state == __ERROR_UNFINISHED_STRING) ? tok : rest.cur;
            return rd.fail(at, "text after the closing '}'");
        }
    }
    return 0;
}

size_t describe_prop_error(const char *str, size_t len, const prop_error &err, char *buf,
                           size_t size) {
    text_out o{buf, size};
    if (size > 0) buf[0] = '\0';
    size_t offset = err.offset < len ? err.offset : len;
    if (err.key_len > 0) {
        // the key without its quotes
        const char *k = str + offset;
        size_t n = err.key_len < len - offset ? err.key_len : len - offset;
        if (n >= 2 && k[0] == '"' && k[n - 1] == '"') {
            k++;
            n -= 2;
        }
        o.add("key ");
        o.quoted(k, n, key_bytes);
        o.add(" ");
    }
    o.add(err.cause != nullptr ? err.cause : "unreadable text");
    o.position(str, len, offset);
    if (err.origin != prop_error::none && err.origin < len) {
        const char b[2] = {str[err.origin], '\0'};
        o.add(", where the '");
        o.add(b);
        o.add("'");
        o.position(str, len, err.origin);
        o.add(" is open");
    }
    if (err.key_len == 0 && offset < len) {
        o.add(": near ");
        o.quoted(str + offset, len - offset, excerpt_bytes);
    }
    return o.len;
}

size_t quote_excerpt(const char *str, size_t len, size_t max, char *buf, size_t size) {
    text_out o{buf, size};
    if (size > 0) buf[0] = '\0';
    o.quoted(str, len, max);
    return o.len;
}

} // namespace ox
