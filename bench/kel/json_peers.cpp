// Peer tokenizers for the tokenizer benchmark, and the byte-at-a-time
// reference of kel_json's own rules, as the floor that the fast paths are
// measured against.
#include "json_peers.h"

#include <cstdint>
#include <vector>

#include "../../tests/kel/utils/json_reference.h"

#if defined(KEL_BENCH_HAVE_JSMN)
#define JSMN_STATIC
#define JSMN_PARENT_LINKS
#include <jsmn.h>
#endif

#if defined(KEL_BENCH_HAVE_RAPIDJSON)
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#endif

#if defined(KEL_BENCH_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

namespace {

// Wraps the tokenizers in functions of one shape and hands them out as the constant table `peers`.
// The reference walk recurses with one iterator per container, jsmn fills a flat token array,
// RapidJSON pushes events into a counting handler, and simdjson is pulled value by value. The jsmn
// token array and the simdjson parser are static, so their memory carries over between calls. The
// libraries differ in what they count, so totals are not comparable between peers.
const char kel_list[] = "[ FL FR FC LFE RL RR ]";
const char strict_list[] = "[\"FL\",\"FR\",\"FC\",\"LFE\",\"RL\",\"RR\"]";

// ---- Reference ---------------------------------------------------------------

long ref_level(kel_json *it) {
    long n = 0;
    const char *v;
    int r;
    while ((r = json_ref::next(it, &v)) > 0) {
        n++;
        if (*v == '[' || *v == '{') {
            // The container itself is already counted; its contents are added through an iterator
            // of their own. `[1 [2 3]]` gives 1 at the top, 2 inside and 2 in the inner list, 5 in
            // all.
            kel_json sub;
            json_ref::enter(it, &sub);
            long m = ref_level(&sub);
            if (m < 0) return -1;
            n += m;
        }
    }
    return r < 0 ? -1 : n;
}

long ref_walk_all(const char *data, size_t size) {
    kel_json it;
    json_ref::init(&it, data, size);
    return ref_level(&it);
}

long ref_skip_top(const char *data, size_t size) {
    kel_json it;
    json_ref::init(&it, data, size);
    const char *v;
    long n = 0;
    int r;
    while ((r = json_ref::next(&it, &v)) > 0)
        n++;
    return r < 0 ? -1 : n;
}

// ---- jsmn --------------------------------------------------------------------

#if defined(KEL_BENCH_HAVE_JSMN)
// Tokens go to an array sized once for the largest document seen.
long jsmn_walk_all(const char *data, size_t size) {
    static std::vector<jsmntok_t> tokens;
    jsmn_parser p;
    if (tokens.empty()) {
        jsmn_init(&p);
        int n = jsmn_parse(&p, data, size, nullptr, 0);
        if (n < 0) return -1;
        // The extra slot keeps the vector non-empty even for a text without tokens, so the
        // counting pass is not repeated on the next call.
        tokens.resize(static_cast<size_t>(n) + 1);
    }
    jsmn_init(&p);
    int n = jsmn_parse(&p, data, size, tokens.data(), static_cast<unsigned>(tokens.size()));
    // The array was sized for a shorter document. Emptying it makes the retry count this one first
    // and then parse with enough room.
    if (n == JSMN_ERROR_NOMEM) {
        tokens.clear();
        return jsmn_walk_all(data, size);
    }
    return n < 0 ? -1 : n;
}

long jsmn_list(const char *data, size_t size) {
    jsmntok_t tokens[16];
    jsmn_parser p;
    jsmn_init(&p);
    int n = jsmn_parse(&p, data, size, tokens, 16);
    return n < 0 ? -1 : n;
}
#endif

// ---- RapidJSON -----------------------------------------------------------------

#if defined(KEL_BENCH_HAVE_RAPIDJSON)
struct CountHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountHandler> {
    long n = 0;
    // The base handler routes each event not overridden here to Default, so a container counts at
    // its start and again at its end: `[1]` gives 3. Returning false would stop the parse.
    bool Default() {
        n++;
        return true;
    }
};

long rapidjson_walk_all(const char *data, size_t size) {
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(data, size);
    CountHandler h;
    if (reader.Parse(ms, h).IsError()) return -1;
    return h.n;
}
#endif

// ---- simdjson ------------------------------------------------------------------

#if defined(KEL_BENCH_HAVE_SIMDJSON)
namespace od = simdjson::ondemand;

// Every value and key, scalars taken as their raw text (as a tokenizer
// hands them out: nothing converted or unescaped).
bool simd_value(od::value v, long &n) {
    od::json_type t;
    if (v.type().get(t)) return false;
    n++;
    switch (t) {
    case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o)) return false;
        for (auto field : o) {
            od::raw_json_string key;
            if (field.key().get(key)) return false;
            n++;
            od::value fv;
            // On-Demand reads forward only, so a value is walked to its end before the next field
            // is asked for. The total `n` is shared by the whole recursion and is partial after a
            // failure.
            if (field.value().get(fv) || !simd_value(fv, n)) return false;
        }
        return true;
    }
    case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a)) return false;
        for (auto e : a) {
            od::value ev;
            if (e.get(ev) || !simd_value(ev, n)) return false;
        }
        return true;
    }
    default: {
        std::string_view raw = v.raw_json_token();
        return !raw.empty();
    }
    }
}

// Keeps one parser so that its buffers are reused. Each iterate call invalidates the previous
// document, so only one may be in use at a time.
od::parser &simd_parser() {
    static od::parser parser;
    return parser;
}

long simdjson_walk_all(const char *data, size_t size) {
    od::document doc;
    if (simd_parser().iterate(data, size, size + JSON_PEER_PADDING).get(doc)) return -1;
    od::value root;
    // On-Demand gives a root value only for an object or array, so a lone scalar ends here with
    // -1.
    if (doc.get_value().get(root)) return -1;
    long n = 0;
    if (!simd_value(root, n)) return -1;
    return n;
}

long simdjson_skip_top(const char *data, size_t size) {
    od::document doc;
    if (simd_parser().iterate(data, size, size + JSON_PEER_PADDING).get(doc)) return -1;
    std::string_view raw;
    if (doc.raw_json().get(raw)) return -1;
    return 1;
}
#endif

// Callers must test skip_top and list for null before use. The reference row is unconditional, so
// the array always has an element.
const json_walker peers[] = {
    {"reference", ref_walk_all, ref_skip_top, nullptr, nullptr},
#if defined(KEL_BENCH_HAVE_JSMN)
    {"jsmn", jsmn_walk_all, nullptr, jsmn_list, kel_list},
#endif
#if defined(KEL_BENCH_HAVE_RAPIDJSON)
    {"rapidjson_sax", rapidjson_walk_all, nullptr, rapidjson_walk_all, strict_list},
#endif
#if defined(KEL_BENCH_HAVE_SIMDJSON)
    {"simdjson_ondemand", simdjson_walk_all, simdjson_skip_top, simdjson_walk_all, strict_list},
#endif
};

} // namespace

const json_walker *json_peers(size_t *n) {
    *n = sizeof(peers) / sizeof(peers[0]);
    return peers;
}
