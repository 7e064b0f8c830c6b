// The property-string reader, on the shared relaxed-JSON tokenizer: the body
// of an object with or without braces, keys and values in turn, '=' or ':'
// between them, blanks or commas between pairs, '#' comments; a nested
// object or array is kept as the exact text of its value.
#include <cerrno>
#include <string>
#include <vector>

#include "internal.h"
#include "kel/utils/json.h"

namespace ox {

namespace {

bool decode(const char *tok, int len, std::string &out) {
    out.resize(size_t(len) + 1);
    int n = kel_json_parse_stringn(tok, len, out.data(), len + 1);
    if (n <= 0) return false;
    out.resize(size_t(n) - 1);
    return true;
}

// True when only blanks, commas and comments remain.
bool only_blanks(const char *p, const char *end) {
    kel_json rest;
    kel_json_init(&rest, p, size_t(end - p));
    const char *tok;
    return kel_json_next(&rest, &tok) == 0;
}

} // namespace

int parse_properties(const char *str, size_t len, std::vector<prop_pair> &out) {
    kel_json it;
    int r = kel_json_begin_container(&it, str, len, '{', true);
    if (r == 0) return 0; // no token at all
    if (r < 0) return -EINVAL;
    bool braced = it.parent == &it; // entered in place: the text had braces
    while (true) {
        const char *key;
        int klen = kel_json_next(&it, &key);
        if (klen == 0) break;
        if (klen < 0 || kel_json_is_container(key, klen)) return -EINVAL;
        prop_pair pair;
        if (!decode(key, klen, pair.key)) return -EINVAL;
        const char *val;
        int vlen = kel_json_next(&it, &val);
        if (vlen <= 0) return -EINVAL; // a key without its value
        if (kel_json_is_container(val, vlen)) {
            // read the container to its end; the closing bracket is then at
            // the parent's position
            kel_json sub;
            kel_json_enter(&it, &sub);
            const char *tok;
            int s;
            while ((s = kel_json_next(&sub, &tok)) > 0) {
            }
            if (s < 0) return -EINVAL;
            pair.value.assign(val, size_t(it.cur - val) + 1);
        } else if (!decode(val, vlen, pair.value)) {
            return -EINVAL;
        }
        out.push_back(std::move(pair));
    }
    if (braced && !only_blanks(it.cur + 1, str + len))
        return -EINVAL; // text after the closing brace
    return 0;
}

} // namespace ox
