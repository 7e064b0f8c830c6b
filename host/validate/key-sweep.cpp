// See key-sweep.h. Layout of the inputs: the whole string nested four ways
// first, then per key (and per audio key inside stream.props) every boundary
// value, then the key's value nested as arrays and as objects.
#include "key-sweep.h"

#include <algorithm>
#include <cstring>

namespace validate {

namespace {

// Keys a module of this host is likely to read, whether or not the host saw
// it read them (a lookup through a set's dictionary view passes unseen).
constexpr const char *well_known_keys[] = {
    "audio.format",     "audio.rate",   "audio.channels", "audio.position", "node.name",
    "node.description", "node.latency", "node.group",     "node.virtual",   "stream.props",
};
// Those a stream's properties carry, swept inside stream.props as well.
constexpr const char *stream_keys[] = {"audio.format", "audio.rate", "audio.channels",
                                       "audio.position"};
constexpr const char *stream_props_key = "stream.props";

// A value as written after "key=", or a long string of `length` bytes.
struct boundary_value {
    const char *text;
    size_t length;
};

constexpr boundary_value boundary_values[] = {
    {"0", 0},   {"1", 0},   {"2", 0},          {"3", 0},          {"4", 0},
    {"5", 0},   {"6", 0},   {"7", 0},          {"8", 0},          {"9", 0},
    {"10", 0},  {"11", 0},  {"12", 0},         {"13", 0},         {"14", 0},
    {"15", 0},  {"16", 0},  {"2147483648", 0}, {"4294967295", 0}, {"-1", 0},
    {"1.0", 0}, {"0.5", 0}, {"\"\"", 0},       {nullptr, 4096},   {nullptr, 65536},
};
constexpr uint64_t n_values = sizeof(boundary_values) / sizeof(boundary_values[0]);

enum class nest_kind { arrays, objects, open_arrays, open_objects };
constexpr nest_kind whole_string_nests[] = {nest_kind::arrays, nest_kind::objects,
                                            nest_kind::open_arrays, nest_kind::open_objects};
constexpr uint64_t n_whole = sizeof(whole_string_nests) / sizeof(whole_string_nests[0]);
// A key's value nested: arrays, then objects.
constexpr uint64_t n_value_nests = 2;
constexpr uint64_t per_slot = n_values + n_value_nests;

std::string nested(nest_kind kind) {
    const size_t n = sweep_nesting;
    switch (kind) {
    case nest_kind::arrays: return std::string(n, '[') + std::string(n, ']');
    case nest_kind::open_arrays: return std::string(n, '[');
    case nest_kind::open_objects: return std::string(n, '{');
    case nest_kind::objects: break;
    }
    std::string s;
    s.reserve(4 * n + 1);
    for (size_t i = 0; i < n; i++)
        s += "{a=";
    s += '1';
    s.append(n, '}');
    return s;
}

std::string nest_text(nest_kind kind) {
    const std::string depth = std::to_string(sweep_nesting);
    switch (kind) {
    case nest_kind::arrays: return "arrays nested " + depth + " deep";
    case nest_kind::objects: return "objects nested " + depth + " deep";
    case nest_kind::open_arrays: return depth + " unclosed [";
    case nest_kind::open_objects: break;
    }
    return depth + " unclosed {";
}

// One key set alone: at the top level, or inside stream.props.
struct slot {
    const std::string *key;
    bool in_stream_props;
};

std::vector<slot> slots_of(const std::vector<std::string> &keys) {
    std::vector<slot> slots;
    for (const std::string &k : keys)
        slots.push_back({&k, false});
    if (std::find(keys.begin(), keys.end(), stream_props_key) == keys.end()) return slots;
    for (const std::string &k : keys)
        for (const char *s : stream_keys)
            if (k == s) slots.push_back({&k, true});
    return slots;
}

} // namespace

bool sweepable_key(const std::string &key) {
    if (key.empty() || key.size() > 128) return false;
    for (unsigned char c : key)
        if (c <= ' ' || c >= 0x7f || strchr("\"'\\,=:{}[]#", c) != nullptr) return false;
    return true;
}

std::vector<std::string> usage_keys(const char *usage) {
    std::vector<std::string> keys;
    if (usage == nullptr) return keys;
    auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    for (const char *p = usage; *p != '\0';) {
        if (!word_char(*p)) {
            p++;
            continue;
        }
        const char *start = p;
        while (word_char(*p))
            p++;
        // "<format, default:S16>" names no key: only a word that begins
        // after a blank or a bracket and ends at "=".
        bool begins = start == usage || strchr(" \t\n([{", start[-1]) != nullptr;
        std::string key(start, p);
        if (*p == '=' && begins && sweepable_key(key) &&
            std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    }
    return keys;
}

std::vector<std::string> sweep_keys(const std::vector<std::string> &found) {
    std::vector<std::string> keys;
    for (const std::string &k : found) {
        if (keys.size() >= sweep_max_found) break;
        if (sweepable_key(k) && std::find(keys.begin(), keys.end(), k) == keys.end())
            keys.push_back(k);
    }
    for (const char *k : well_known_keys)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.emplace_back(k);
    return keys;
}

uint64_t sweep_values() {
    return n_values;
}

uint64_t sweep_count(const std::vector<std::string> &keys) {
    return n_whole + slots_of(keys).size() * per_slot;
}

bool sweep_nests(const std::vector<std::string> &keys, uint64_t j) {
    return j < n_whole || (j < sweep_count(keys) && (j - n_whole) % per_slot >= n_values);
}

std::string sweep_input(const std::vector<std::string> &keys, uint64_t j, std::string *what) {
    if (j < n_whole) {
        if (what != nullptr) *what = "the whole string = " + nest_text(whole_string_nests[j]);
        return nested(whole_string_nests[j]);
    }
    j -= n_whole;
    std::vector<slot> slots = slots_of(keys);
    if (j / per_slot >= slots.size()) return {};
    const slot &s = slots[j / per_slot];
    uint64_t v = j % per_slot;
    std::string value, shown;
    if (v < n_values) {
        const boundary_value &b = boundary_values[v];
        value = b.text != nullptr ? b.text : "\"" + std::string(b.length, 'x') + "\"";
        shown = b.text != nullptr ? std::string(b.text)
                                  : "a string of " + std::to_string(b.length) + " bytes";
    } else {
        nest_kind kind = v == n_values ? nest_kind::arrays : nest_kind::objects;
        value = nested(kind);
        shown = nest_text(kind);
    }
    if (what != nullptr)
        *what = "key " + *s.key + (s.in_stream_props ? " in stream.props" : "") + " = " + shown;
    std::string pair = *s.key + "=" + value;
    return s.in_stream_props ? std::string(stream_props_key) + "={ " + pair + " }" : pair;
}

} // namespace validate
