// The host's property-string reader on arbitrary text: it must stay inside
// the text, refuse only with -EINVAL at a place inside the text, and what it
// accepts must read back the same once written out again as quoted pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// A JSON string of `s`, escaping what must be escaped.
std::string quoted(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // an exact-size heap copy, so any read past the end is caught
    char *text = static_cast<char *>(malloc(size ? size : 1));
    if (size) memcpy(text, data, size);
    std::vector<ox::prop_pair> pairs;
    ox::prop_error err;
    int res = ox::parse_properties(text, size, pairs, &err);
    if (res < 0) {
        // the fault lies inside the text and its description stays in bounds
        check(res == -EINVAL);
        check(err.cause != nullptr && err.offset <= size);
        check(err.origin == ox::prop_error::none || err.origin < err.offset);
        check(err.key_len <= size - err.offset);
        char what[256];
        size_t n = ox::describe_prop_error(text, size, err, what, sizeof(what));
        check(n < sizeof(what) && strlen(what) == n);
        free(text);
        return 0;
    }
    free(text);
    // Keys and values of plain ASCII without NUL bytes (a nested value may
    // hold anything a comment held) survive a second reading as quoted pairs.
    auto plain = [](const std::string &s) {
        for (unsigned char c : s)
            if (c == 0 || c >= 0x80) return false;
        return true;
    };
    std::string again;
    for (const auto &p : pairs) {
        if (!plain(p.key) || !plain(p.value)) return 0;
        again += quoted(p.key) + " = " + quoted(p.value) + "\n";
    }
    std::vector<ox::prop_pair> reread;
    check(ox::parse_properties(again.data(), again.size(), reread, nullptr) >= 0);
    check(reread.size() == pairs.size());
    for (size_t i = 0; i < pairs.size(); i++)
        check(reread[i].key == pairs[i].key && reread[i].value == pairs[i].value);
    return 0;
}
