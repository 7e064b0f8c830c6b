// The property-string reader: the body of a relaxed JSON object, with or
// without braces. Keys and values alternate; '=' or ':' may stand between
// them; blanks and commas separate pairs; '#' comments run to the end of the
// line; a nested object or array is kept as the exact text of its value.
// Kept apart so that it can be swapped for the shared tokenizer.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"

namespace ox {

namespace {

struct reader {
    const char *cur;
    const char *end;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '\0';
}

// Ends a bare word.
bool ends_bare(char c) {
    return is_blank(c) || c == '"' || c == '#' || c == ':' || c == '=' || c == ']' || c == '}';
}

void skip_blanks(reader &r) {
    while (r.cur < r.end) {
        char c = *r.cur;
        if (is_blank(c)) {
            r.cur++;
        } else if (c == '#') {
            while (r.cur < r.end && *r.cur != '\n' && *r.cur != '\r')
                r.cur++;
        } else {
            return;
        }
    }
}

void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

bool read_hex4(reader &r, uint32_t *out) {
    if (r.end - r.cur < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char c = r.cur[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= uint32_t(c - 'A' + 10);
        else
            return false;
    }
    r.cur += 4;
    *out = v;
    return true;
}

// A quoted string at r.cur, decoded.
bool read_string(reader &r, std::string &out) {
    r.cur++; // opening quote
    while (r.cur < r.end) {
        unsigned char c = static_cast<unsigned char>(*r.cur++);
        if (c == '"') return true;
        if (c < 0x20) return false;
        if (c != '\\') {
            out += char(c);
            continue;
        }
        if (r.cur >= r.end) return false;
        char e = *r.cur++;
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            uint32_t cp;
            if (!read_hex4(r, &cp)) return false;
            if (cp >= 0xd800 && cp < 0xdc00) {
                uint32_t lo;
                if (r.end - r.cur >= 6 && r.cur[0] == '\\' && r.cur[1] == 'u') {
                    r.cur += 2;
                    if (!read_hex4(r, &lo) || lo < 0xdc00 || lo > 0xdfff) return false;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                } else {
                    return false;
                }
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                return false;
            }
            put_utf8(out, cp);
            break;
        }
        default: return false;
        }
    }
    return false; // unfinished string
}

bool read_bare(reader &r, std::string &out) {
    const char *start = r.cur;
    while (r.cur < r.end && !ends_bare(*r.cur)) {
        unsigned char c = static_cast<unsigned char>(*r.cur);
        if (c == '\\' || c < 0x21 || c > 0x7e) return false;
        r.cur++;
    }
    out.assign(start, size_t(r.cur - start));
    return !out.empty();
}

// A container at r.cur, kept as its exact text up to the matching bracket.
bool read_container(reader &r, std::string &out) {
    const char *start = r.cur;
    std::vector<char> stack;
    while (r.cur < r.end) {
        char c = *r.cur;
        if (c == '{' || c == '[') {
            if (stack.size() >= 512) return false;
            stack.push_back(c == '{' ? '}' : ']');
            r.cur++;
        } else if (c == '}' || c == ']') {
            if (stack.empty() || stack.back() != c) return false;
            stack.pop_back();
            r.cur++;
            if (stack.empty()) {
                out.assign(start, size_t(r.cur - start));
                return true;
            }
        } else if (c == '"') {
            std::string scratch;
            if (!read_string(r, scratch)) return false;
        } else if (c == '#') {
            while (r.cur < r.end && *r.cur != '\n' && *r.cur != '\r')
                r.cur++;
        } else if (c == '\\') {
            return false;
        } else {
            r.cur++;
        }
    }
    return false; // unclosed
}

// A key or a value that is a string or a bare word.
bool read_word(reader &r, std::string &out) {
    if (r.cur < r.end && *r.cur == '"') return read_string(r, out);
    return read_bare(r, out);
}

} // namespace

int parse_properties(const char *str, size_t len, std::vector<prop_pair> &out) {
    reader r{str, str + len};
    skip_blanks(r);
    bool braced = false;
    if (r.cur < r.end && *r.cur == '{') {
        braced = true;
        r.cur++;
    }
    while (true) {
        skip_blanks(r);
        if (r.cur >= r.end) break;
        char c = *r.cur;
        if (c == '}') {
            if (!braced) return -EINVAL;
            r.cur++;
            braced = false;
            skip_blanks(r);
            if (r.cur != r.end) return -EINVAL; // text after the closing brace
            return 0;
        }
        if (c == '{' || c == '[' || c == ']' || c == ':' || c == '=')
            return -EINVAL; // a key is due
        prop_pair pair;
        if (!read_word(r, pair.key)) return -EINVAL;
        skip_blanks(r);
        // '=' or ':' may stand between key and value, once or more
        while (r.cur < r.end && (*r.cur == '=' || *r.cur == ':')) {
            r.cur++;
            skip_blanks(r);
        }
        if (r.cur >= r.end) return -EINVAL; // a key without value
        c = *r.cur;
        if (c == '{' || c == '[') {
            if (!read_container(r, pair.value)) return -EINVAL;
        } else if (c == '}' || c == ']') {
            return -EINVAL;
        } else if (!read_word(r, pair.value)) {
            return -EINVAL;
        }
        out.push_back(std::move(pair));
    }
    return braced ? -EINVAL : 0;
}

} // namespace ox
