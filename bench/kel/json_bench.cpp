// Tokenizer throughput on generated documents, beside memchr over the same
// bytes and the floor of finding tokens one after another; channel list
// parsing; format and channel name lookups.
//
// Tokenizers are reached through the `walkers` table below: to compare
// another one, add a row with its walks and every document is run through
// it in the same binary. The peers of json_peers.cpp join the table when
// they are built in.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// First, so that the scanner of the other kel headers has the block paths.
#include "kel/utils/json-blocks.h"

#include "kel/param/audio/raw-json.h"
#include "kel/param/audio/raw-types.h"
#include "kel/utils/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_peers.h"
#include "kel_walkers.h"

namespace {

// ---- Documents -----------------------------------------------------------

constexpr size_t DOC_SIZE = 20 << 20;

struct Doc {
    const char *name;
    std::string text;
};

struct Gen {
    std::mt19937 rng{12345};
    std::string out;
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    void word(int min, int max) {
        int n = min + pick(max - min + 1);
        for (int i = 0; i < n; i++)
            out += static_cast<char>('a' + pick(26));
    }
    // A short string value: mostly plain, some with an escape or a
    // multi-byte character.
    void short_string(int min, int max) {
        out += '"';
        word(min, max);
        const int k = pick(16);
        if (k == 0)
            out += "\\n";
        else if (k == 1)
            out += "\\\"";
        else if (k == 2)
            out += "\\u00e9";
        else if (k == 3)
            out += "\xc3\xa9";
        else if (k == 4)
            out += "\xe2\x82\xac";
        if (k < 5) word(0, 4);
        out += '"';
    }
    void number() {
        static const char *const forms[] = {"%d", "-%d", "%d.%d", "%d.%de%d", "-%d.%de-%d"};
        char buf[64];
        snprintf(buf, sizeof(buf), forms[pick(5)], pick(100000), pick(1000), pick(30));
        out += buf;
    }
};

// Objects as in configuration files: short keys, short string values (some
// with escapes or UTF-8), numbers, booleans, small nested objects and lists.
std::string make_config() {
    Gen g;
    g.out = "[\n";
    bool first = true;
    while (g.out.size() < DOC_SIZE) {
        if (!first) g.out += ",\n";
        first = false;
        g.out += "  { \"name\": ";
        g.short_string(4, 16);
        g.out += ", \"node.rate\": ";
        g.number();
        g.out += ", \"enabled\": ";
        g.out += g.pick(2) ? "true" : "false";
        g.out += ", \"audio.position\": [ \"FL\", \"FR\", \"FC\", \"LFE\" ],\n    \"props\": { ";
        for (int i = 0, n = 2 + g.pick(6); i < n; i++) {
            if (i) g.out += ", ";
            g.out += '"';
            g.word(3, 12);
            g.out += "\": ";
            if (g.pick(2)) {
                g.short_string(1, 20);
            } else {
                g.number();
            }
        }
        g.out += " } }";
    }
    g.out += "\n]\n";
    return g.out;
}

// Long strings with a few escapes and multi-byte characters.
std::string make_strings() {
    Gen g;
    g.out = "[";
    while (g.out.size() < DOC_SIZE) {
        if (g.out.size() > 1) g.out += ", ";
        g.out += '"';
        for (int i = 0, n = 1000 + g.pick(60000); i < n; i++) {
            int k = g.pick(100);
            if (k == 0)
                g.out += "\\n";
            else if (k == 1)
                g.out += "\\u00e9";
            else if (k == 2)
                g.out += "\xc3\xa9";
            else if (k < 15)
                g.out += ' ';
            else
                g.out += static_cast<char>('a' + g.pick(26));
        }
        g.out += '"';
    }
    g.out += "]";
    return g.out;
}

// Numbers in arrays of arrays.
std::string make_numbers() {
    Gen g;
    g.out = "[";
    while (g.out.size() < DOC_SIZE) {
        if (g.out.size() > 1) g.out += ",\n";
        g.out += '[';
        for (int i = 0, n = 8 + g.pick(64); i < n; i++) {
            if (i) g.out += ", ";
            g.number();
        }
        g.out += ']';
    }
    g.out += "]";
    return g.out;
}

// The same short string over and over: every token takes the same path, so
// nothing is lost to guessing and what remains is the cost of one token.
std::string make_uniform() {
    std::string out = "[";
    while (out.size() < DOC_SIZE)
        out += "\"abcdefgh\", ";
    out += "1]";
    return out;
}

// Readable bytes after the text, for peers that need padding; kel_json
// itself never reads at or past the end.
std::string padded(std::string text) {
    const size_t size = text.size();
    text.resize(size + JSON_PEER_PADDING, '\0');
    text.resize(size);
    return text;
}

const std::vector<Doc> &docs() {
    static const std::vector<Doc> d = {
        {"config", padded(make_config())},
        {"strings", padded(make_strings())},
        {"numbers", padded(make_numbers())},
        {"uniform", padded(make_uniform())},
    };
    return d;
}

// ---- Walkers ---------------------------------------------------------------

const std::vector<json_walker> &walkers() {
    static const std::vector<json_walker> w = [] {
        std::vector<json_walker> all = {
            {"kel_json", kel_walk_all, kel_skip_top, kel_walk_all, kel_list},
            *kel_json_16_walker(),
        };
#if defined(KEL_BENCH_JSON_PEERS)
        size_t n = 0;
        const json_walker *peers = json_peers(&n);
        all.insert(all.end(), peers, peers + n);
#endif
        return all;
    }();
    return w;
}

// One channel list per iteration, tokenized by the walker (in its own
// syntax: strict JSON needs the names quoted and separated by commas).
void BM_List(benchmark::State &state, const json_walker *w) {
    char buf[128] = {};
    const size_t size = strlen(w->list_text);
    memcpy(buf, w->list_text, size); // padding after it for the peers that need it
    long tokens = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf);
        tokens = w->list(buf, size);
        benchmark::DoNotOptimize(tokens);
    }
    if (tokens < 0) state.SkipWithError("text refused");
    state.SetLabel(w->list_text);
}

// Short documents of 8 to 64 bytes, all different, as property values and
// small messages are: flat and nested objects and lists of names, numbers,
// booleans and strings. Strict JSON, so that every walker reads them.
std::vector<std::string> make_short_docs() {
    Gen g;
    std::vector<std::string> out;
    while (out.size() < 512) {
        g.out.clear();
        const int shape = g.pick(5);
        if (shape == 0) { // a list of channel-like names
            g.out = "[";
            for (int i = 0, n = 1 + g.pick(8); i < n; i++) {
                if (i) g.out += ",";
                g.out += '"';
                g.out += static_cast<char>('A' + g.pick(26));
                g.word(0, 3);
                g.out += '"';
            }
            g.out += "]";
        } else if (shape == 1) { // a list of numbers
            g.out = "[";
            for (int i = 0, n = 1 + g.pick(6); i < n; i++) {
                if (i) g.out += ", ";
                g.number();
            }
            g.out += "]";
        } else { // an object, maybe with one nested value
            g.out = "{";
            for (int i = 0, n = 1 + g.pick(3); i < n; i++) {
                if (i) g.out += ", ";
                g.out += '"';
                g.word(1, 8);
                g.out += "\": ";
                const int k = g.pick(5);
                if (k == 0)
                    g.number();
                else if (k == 1)
                    g.out += g.pick(2) ? "true" : "null";
                else if (k == 2)
                    g.out += "[ 1, 2 ]";
                else if (k == 3)
                    g.out += "{ \"a\": 0 }";
                else
                    g.short_string(0, 10);
            }
            g.out += "}";
        }
        if (g.out.size() >= 8 && g.out.size() <= 64) out.push_back(padded(g.out));
    }
    return out;
}

// One short document per iteration, taken in turn from the set, so neither
// the branch predictor nor the cache sees one text again and again; walked
// whole, or skipped.
void BM_Short(benchmark::State &state, const json_walker *w, bool enter) {
    static const std::vector<std::string> docs = make_short_docs();
    size_t i = 0, bytes = 0;
    long tokens = 0;
    for (auto _ : state) {
        const std::string &d = docs[i];
        i = (i + 1) & (docs.size() - 1);
        tokens = enter ? w->walk_all(d.data(), d.size()) : w->skip_top(d.data(), d.size());
        benchmark::DoNotOptimize(tokens);
        if (tokens < 0) break;
        bytes += d.size();
    }
    if (tokens < 0) state.SkipWithError("text refused");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Walk(benchmark::State &state, const json_walker *w, const Doc *doc, bool enter) {
    const char *data = doc->text.data();
    const size_t size = doc->text.size();
    long tokens = 0;
    for (auto _ : state) {
        tokens = enter ? w->walk_all(data, size) : w->skip_top(data, size);
        benchmark::DoNotOptimize(tokens);
    }
    if (tokens < 0) {
        state.SkipWithError("text refused");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["tokens"] = static_cast<double>(tokens);
}

// The floor: one pass over the same bytes looking for a byte that is not there.
void BM_Memchr(benchmark::State &state, const Doc *doc) {
    const char *data = doc->text.data();
    const size_t size = doc->text.size();
    for (auto _ : state) {
        const void *p = memchr(data, '\x01', size);
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Floors for a reader that finds each token from where the last one ended,
// as any reader without an index must: the next quote and then the closing
// quote, each with one 16-byte vector search that waits for the one before
// it; and both from one pair of vectors loaded where the last token ended.
// On the uniform document these bound what a call per token can reach.
#if defined(__SSE2__)
long floor_search(const char *p, const char *end, bool one_load) {
    long n = 0;
    const __m128i quote = _mm_set1_epi8('"');
    while (end - p >= 32) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const uint32_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, quote)));
        if (m0 == 0) break;
        const char *tok = p + __builtin_ctz(m0);
        if (one_load) {
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
            const uint64_t m =
                (m0 | uint64_t(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v1, quote))))
                          << 16) >>
                (tok - p + 1);
            if (m == 0) break;
            p = tok + 2 + __builtin_ctzll(m);
        } else {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tok + 1));
            const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, quote)));
            if (m == 0) break;
            p = tok + 2 + __builtin_ctz(m);
        }
        n++;
    }
    return n;
}

// The floor of walking any document: each token found from where the last
// one ended with the tokenizer's own searches (the blank and separator
// table, one 16-byte vector for a string or a word, the longer scans where
// that does not reach), but no flags, no nesting, no checks and no record
// kept between tokens.
long floor_tokens(const char *p, const char *end) {
    const auto &tab = kel_json_bytes;
    long n = 0;
    while (end - p > 33) {
        while (tab.lead[static_cast<uint8_t>(*p)] != 0)
            p++;
        if (end - p <= 33) break;
        const uint8_t cls = tab.structural[static_cast<uint8_t>(*p)];
        const char *q = p + 1;
        if (cls == KEL_JSON_STRUCT_QUOTE) {
            const uint32_t m = kel_json_string_stops(kel_json_load16(q)) | 0x10000;
            q += __builtin_ctz(m);
            if (*q != kel_json_quote_char) q = kel_json_scan_string(q, end);
            if (q == nullptr) return -1;
            q++;
        } else if (cls == KEL_JSON_STRUCT_BARE) {
            const uint32_t m = kel_json_bare_stops_loose(kel_json_load16(q)) | 0x10000;
            q += __builtin_ctz(m);
            if (tab.bare[static_cast<uint8_t>(*q)] != KEL_JSON_BARE_END)
                q = kel_json_run_bare(q, end);
        }
        p = q;
        n++;
    }
    return n;
}

void BM_FloorTokens(benchmark::State &state, const Doc *doc) {
    const char *data = doc->text.data();
    const size_t size = doc->text.size();
    long tokens = 0;
    for (auto _ : state) {
        tokens = floor_tokens(data, data + size);
        benchmark::DoNotOptimize(tokens);
    }
    if (tokens < 0) state.SkipWithError("text refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_Floor(benchmark::State &state, const Doc *doc, bool one_load) {
    const char *data = doc->text.data();
    const size_t size = doc->text.size();
    long tokens = 0;
    for (auto _ : state) {
        tokens = floor_search(data, data + size, one_load);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["tokens"] = static_cast<double>(tokens);
}
#endif

// The floor of skipping: the 64-byte block scan that skipping makes
// (strings, escapes, UTF-8, token starts, brackets and separators found),
// with the brackets only counted instead of each checked in turn against
// its level's kind, the key before it and the separators around it.
#if KEL_JSON_SIMD
// One block's scan in the floor, given its classes.
template <int path>
struct floor_scan {
    uint64_t in_string = 0, escaped = 0, utf8 = 0, word = 0;
    long depth = 0;
    bool step(const char *p, const kel_json_block &b) {
        kel_json_block_scan s;
        kel_json_scan_classified_as<path>(p, b, in_string, escaped, utf8, word, &s);
        if (s.bail) return false;
        depth += __builtin_popcountll(s.open) - __builtin_popcountll(s.brackets & ~s.open);
        in_string = s.in_str >> 63;
        escaped = s.escaped_out;
        utf8 = s.utf8_out;
        word = s.word >> 63;
        return true;
    }
};

template <int path>
long floor_blocks(const char *p, const char *end) {
    floor_scan<path> f;
    kel_json_ahead ahead;
    ahead.at[0] = ahead.at[1] = nullptr;
    for (; end - p >= 64; p += 64) {
        kel_json_block b;
        kel_json_classify_ahead_as<path>(p, end, &ahead, &b);
        if (!f.step(p, b)) return -1;
    }
    return f.depth;
}

// The alternative to the look-up ahead: a software pipeline in C++ over the
// one-statement classifier, each block classified one turn before its scan.
template <int path>
long floor_blocks_pipelined(const char *p, const char *end) {
    floor_scan<path> f;
    kel_json_block next;
    if (end - p >= 64) kel_json_classify_as<path>(p, &next);
    for (; end - p >= 64; p += 64) {
        const kel_json_block b = next;
        if (end - p >= 128) kel_json_classify_as<path>(p + 64, &next);
        if (!f.step(p, b)) return -1;
    }
    return f.depth;
}

#if KEL_JSON_AVX512
__attribute__((target(KEL_JSON_TARGET_64), flatten)) long floor_blocks_64(const char *p,
                                                                          const char *end) {
    return floor_blocks<KEL_JSON_PATH_64>(p, end);
}
__attribute__((target(KEL_JSON_TARGET_64), flatten)) long
floor_blocks_pipelined_64(const char *p, const char *end) {
    return floor_blocks_pipelined<KEL_JSON_PATH_64>(p, end);
}
#endif
#if KEL_JSON_AVX2
__attribute__((target("avx2,pclmul"), flatten)) long floor_blocks_32(const char *p,
                                                                     const char *end) {
    return floor_blocks<KEL_JSON_PATH_32>(p, end);
}
__attribute__((target("avx2,pclmul"), flatten)) long floor_blocks_pipelined_32(const char *p,
                                                                               const char *end) {
    return floor_blocks_pipelined<KEL_JSON_PATH_32>(p, end);
}
#endif
__attribute__((flatten)) long floor_blocks_16(const char *p, const char *end) {
    return floor_blocks<KEL_JSON_PATH_16>(p, end);
}
__attribute__((flatten)) long floor_blocks_pipelined_16(const char *p, const char *end) {
    return floor_blocks_pipelined<KEL_JSON_PATH_16>(p, end);
}

// On the path that skipping takes on this machine.
long floor_blocks_here(const char *p, const char *end) {
    switch (kel_json_fastest_path()) {
#if KEL_JSON_AVX512
    case KEL_JSON_PATH_64: return floor_blocks_64(p, end);
#endif
#if KEL_JSON_AVX2
    case KEL_JSON_PATH_32: return floor_blocks_32(p, end);
#endif
    default: return floor_blocks_16(p, end);
    }
}

// Each form of the block scan on each path, where the processor has it:
// the current one and the pipelined alternative.
struct floor_form {
    const char *name;
    int path;
    long (*scan)(const char *p, const char *end);
};
const floor_form floor_forms[] = {
#if KEL_JSON_AVX512
    {"64", KEL_JSON_PATH_64, floor_blocks_64},
    {"pipelined_64", KEL_JSON_PATH_64, floor_blocks_pipelined_64},
#endif
#if KEL_JSON_AVX2
    {"32", KEL_JSON_PATH_32, floor_blocks_32},
    {"pipelined_32", KEL_JSON_PATH_32, floor_blocks_pipelined_32},
#endif
    {"16", KEL_JSON_PATH_16, floor_blocks_16},
    {"pipelined_16", KEL_JSON_PATH_16, floor_blocks_pipelined_16},
};

void BM_FloorForm(benchmark::State &state, const floor_form *form, const Doc *doc) {
    const char *data = doc->text.data();
    const size_t size = doc->text.size();
    long depth = 0;
    for (auto _ : state) {
        depth = form->scan(data + 1, data + size);
        benchmark::DoNotOptimize(depth);
    }
    if (depth < 0) state.SkipWithError("the block scan hands the text to the rules");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_FloorSkip(benchmark::State &state, const Doc *doc) {
    const char *data = doc->text.data();
    const size_t size = doc->text.size();
    long depth = 0;
    for (auto _ : state) {
        depth = floor_blocks_here(data + 1, data + size);
        benchmark::DoNotOptimize(depth);
    }
    if (depth < 0) state.SkipWithError("the block scan hands the text to the rules");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
#endif

[[maybe_unused]] const bool registered = [] {
    for (const Doc &doc : docs()) {
        benchmark::RegisterBenchmark((std::string("Memchr/") + doc.name).c_str(), BM_Memchr, &doc);
        for (const json_walker &w : walkers()) {
            if (w.walk_all != nullptr)
                benchmark::RegisterBenchmark(
                    (std::string("WalkAll/") + w.name + "/" + doc.name).c_str(), BM_Walk, &w, &doc,
                    true);
            if (w.skip_top != nullptr)
                benchmark::RegisterBenchmark(
                    (std::string("SkipTop/") + w.name + "/" + doc.name).c_str(), BM_Walk, &w, &doc,
                    false);
        }
    }
#if KEL_JSON_SIMD
    for (const Doc &doc : docs())
        benchmark::RegisterBenchmark((std::string("Floor/skip_blocks/") + doc.name).c_str(),
                                     BM_FloorSkip, &doc);
    for (const floor_form &f : floor_forms) {
        if (f.path > kel_json_fastest_path()) continue; // not on this processor
        for (const Doc &doc : docs())
            benchmark::RegisterBenchmark(
                (std::string("Floor/skip_blocks_") + f.name + "/" + doc.name).c_str(), BM_FloorForm,
                &f, &doc);
    }
#endif
#if defined(__SSE2__)
    for (const Doc &doc : docs())
        benchmark::RegisterBenchmark((std::string("Floor/token_ends/") + doc.name).c_str(),
                                     BM_FloorTokens, &doc);
    for (const Doc &doc : docs()) {
        if (std::string(doc.name) != "uniform") continue;
        benchmark::RegisterBenchmark("Floor/two_searches/uniform", BM_Floor, &doc, false);
        benchmark::RegisterBenchmark("Floor/one_load/uniform", BM_Floor, &doc, true);
    }
#endif
    for (const json_walker &w : walkers()) {
        if (w.list != nullptr)
            benchmark::RegisterBenchmark((std::string("List/") + w.name).c_str(), BM_List, &w);
    }
    for (const json_walker &w : walkers()) {
        if (w.walk_all != nullptr)
            benchmark::RegisterBenchmark((std::string("Short/") + w.name).c_str(), BM_Short, &w,
                                         true);
        if (w.skip_top != nullptr)
            benchmark::RegisterBenchmark((std::string("ShortSkip/") + w.name).c_str(), BM_Short, &w,
                                         false);
    }
    return true;
}();

// ---- Channel lists and name lookups ------------------------------------------

void BM_ParsePosition(benchmark::State &state) {
    static const char list[] = "[ FL FR FC LFE RL RR ]";
    uint32_t pos[64], n = 0;
    for (auto _ : state) {
        int r = kel_audio_parse_position(list, sizeof(list) - 1, pos, &n);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof(list) - 1));
}
BENCHMARK(BM_ParsePosition);

const char *const format_names[] = {"S16", "S16LE", "F32P", "F64OE", "nope"};
const char *const channel_names[] = {"FL", "RR", "AUX0", "AUX63", "nope"};

void BM_FormatLookup(benchmark::State &state) {
    const char *name = format_names[state.range(0)];
    state.SetLabel(name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        uint32_t v = kel_type_audio_format_from_short_name(name);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_FormatLookup)->DenseRange(0, KEL_N_ELEMENTS(format_names) - 1);

void BM_ChannelLookup(benchmark::State &state) {
    const char *name = channel_names[state.range(0)];
    state.SetLabel(name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        uint32_t v = kel_type_audio_channel_from_short_name(name);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ChannelLookup)->DenseRange(0, KEL_N_ELEMENTS(channel_names) - 1);

} // namespace
