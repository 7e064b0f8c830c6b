// Every valid JSON text is accepted by the tokenizer and walked to its end,
// and every string token decodes to the bytes an ordinary JSON string
// decoder gives for it. The documents come from a small random generator
// (fixed seeds) and a few hand-written texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kel/utils/json-blocks.h"
#include "kel/utils/json.h"
#include "kel_test/json_util.h"

namespace {

void put_utf8(std::string &out, uint32_t cp) {
    // Each branch puts the high bits in the lead byte and six bits in each following byte. For
    // 0x20ac the bytes are 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c, which is e2 82 ac. Surrogates and
    // values above 0x10ffff are not checked for here; the callers keep them out.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Reference decoder of one strict JSON string token (quotes included).
// Unpaired surrogates are refused, as strict decoders do.
std::optional<std::string> reference_decode(const std::string &tok) {
    if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return std::nullopt;
    std::string out;
    auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
        if (at + 4 > tok.size() - 1) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = at; k < at + 4; k++) {
            char c = tok[k];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
    };
    for (size_t i = 1; i + 1 < tok.size(); i++) {
        char c = tok[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash just before the last quote escapes that quote, which leaves the token
        // without an end. For `"\"` the size is 3 and `i` is 1, so it is refused here.
        if (i + 2 >= tok.size()) return std::nullopt;
        char e = tok[++i];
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
            auto hi = hex4(i + 1);
            if (!hi) return std::nullopt;
            // `i` was on the `u` and is now on the last digit; the loop's own increment moves past
            // it.
            i += 4;
            uint32_t cp = *hi;
            // A low half is valid only after a high half, and that case is consumed below, so one
            // met here stands alone.
            if (cp >= 0xdc00 && cp <= 0xdfff) return std::nullopt;
            if (cp >= 0xd800 && cp <= 0xdbff) {
                if (i + 2 >= tok.size() || tok[i + 1] != '\\' || tok[i + 2] != 'u')
                    return std::nullopt;
                auto lo = hex4(i + 3);
                if (!lo || *lo < 0xdc00 || *lo > 0xdfff) return std::nullopt;
                // Passes the whole second escape, a backslash, `u` and four digits, again stopping
                // on its last digit.
                i += 6;
                cp = 0x10000 + (cp - 0xd800) * 0x400 + (*lo - 0xdc00);
            }
            put_utf8(out, cp);
            break;
        }
        // `kel_json_parse_stringn` is more lenient and turns `\q` into `q`, so the two decoders
        // can be compared only on valid strings.
        default: return std::nullopt;
        }
    }
    return out;
}

// Random valid JSON.
struct Generator {
    explicit Generator(uint32_t seed) : rng(seed) {}

    std::mt19937 rng;
    std::string text;
    std::vector<std::string> strings; // every string token, in text order

    // The distribution includes both ends, hence `n - 1`; `n` must be at least 1. The standard
    // does not fix the distribution's algorithm, so one seed can give different documents with
    // different standard libraries.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    void blank() {
        static const char *const blanks[] = {"", "", " ", "\n", "\t", "\r\n  ", "  "};
        text += blanks[pick(7)];
    }

    void hex_escape(std::string &tok, uint32_t u) {
        static const char *const lower = "0123456789abcdef", *const upper = "0123456789ABCDEF";
        const char *digits = pick(2) ? lower : upper;
        tok += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            tok += digits[(u >> shift) & 0xf];
    }

    // Builds the token separately so that the same bytes go both into `text` and into `strings`.
    // Object keys pass through here too, so the list matches what a walk that enters every
    // container collects.
    void string() {
        std::string tok = "\"";
        int n = pick(12);
        for (int k = 0; k < n; k++) {
            switch (pick(8)) {
            case 0: { // an escaped control byte or one of the short escapes
                static const char *const short_esc[] = {"\\n", "\\r", "\\t",  "\\b",
                                                        "\\f", "\\/", "\\\\", "\\\""};
                if (pick(2))
                    tok += short_esc[pick(8)];
                else
                    hex_escape(tok, static_cast<uint32_t>(pick(0x20)));
                break;
            }
            case 1: { // a BMP character outside the surrogates, raw or escaped
                uint32_t cp = static_cast<uint32_t>(0x80 + pick(0xffff - 0x80));
                // Moves the surrogate range down onto d000 to d7ff, so 0xd83d becomes 0xd03d. Left
                // alone, such a value would be an unpaired surrogate, which is invalid raw and
                // refused by the reference decoder when escaped.
                if (cp >= 0xd800 && cp <= 0xdfff) cp -= 0x800;
                if (pick(2))
                    put_utf8(tok, cp);
                else
                    hex_escape(tok, cp);
                break;
            }
            case 2: { // an astral character, raw or as a surrogate pair
                uint32_t cp = static_cast<uint32_t>(0x10000 + pick(0x100000));
                if (pick(2)) {
                    put_utf8(tok, cp);
                } else {
                    // The reverse of the decoder's sum: for 0x1f600 the offset is 0xf600, whose
                    // upper ten bits are 0x3d and lower ten 0x200, giving d83d and de00.
                    hex_escape(tok, 0xd800 + ((cp - 0x10000) >> 10));
                    hex_escape(tok, 0xdc00 + ((cp - 0x10000) & 0x3ff));
                }
                break;
            }
            default: { // printable ASCII, including the tokenizer's delimiters
                // Covers 0x20 to 0x7e. The quote and the backslash get a backslash in front, since
                // bare they would end the string or start an escape.
                char c = static_cast<char>(0x20 + pick(0x5f));
                if (c == '"' || c == '\\') tok += '\\';
                tok += c;
            }
            }
        }
        tok += '"';
        strings.push_back(tok);
        text += tok;
    }

    void number() {
        if (pick(3) == 0) text += '-';
        // JSON allows no digit after a leading zero, so 0 is an integer part of its own; otherwise
        // the first digit is 1 to 9. The fraction and the exponent below need at least one digit,
        // hence `1 + pick(...)`.
        if (pick(4) == 0) {
            text += '0';
        } else {
            text += static_cast<char>('1' + pick(9));
            for (int k = pick(6); k > 0; k--)
                text += static_cast<char>('0' + pick(10));
        }
        if (pick(3) == 0) {
            text += '.';
            for (int k = 1 + pick(4); k > 0; k--)
                text += static_cast<char>('0' + pick(10));
        }
        if (pick(4) == 0) {
            text += "eE"[pick(2)];
            if (pick(2)) text += "+-"[pick(2)];
            for (int k = 1 + pick(3); k > 0; k--)
                text += static_cast<char>('0' + pick(10));
        }
    }

    void value(int depth) {
        // From depth 7 on, the kinds are 2 to 6, which leaves out both containers and so bounds
        // the recursion.
        int kind = depth >= 7 ? 2 + pick(5) : pick(7);
        switch (kind) {
        case 0:
        case 1: {
            const bool obj = kind == 0;
            text += obj ? '{' : '[';
            int n = pick(6);
            for (int k = 0; k < n; k++) {
                if (k > 0) text += ',';
                blank();
                if (obj) {
                    string();
                    blank();
                    text += ':';
                    blank();
                }
                value(depth + 1);
                blank();
            }
            // The blanks in the loop are written only around members, so an empty container gets
            // its own, as in `[ ]`.
            if (n == 0) blank();
            text += obj ? '}' : ']';
            break;
        }
        case 2:
        case 3: string(); break;
        case 4: number(); break;
        default: {
            static const char *const words[] = {"true", "false", "null"};
            text += words[pick(3)];
        }
        }
    }

    void document() {
        blank();
        // Starting at depth 6 still allows a container, but its members are at depth 7 and can
        // only be scalars.
        value(pick(3) == 0 ? 6 : 0); // some scalars and shallow texts at the top
        blank();
    }
};

enum class Mode { EnterAll, SkipAll, Random };

// Walks a document by recursion over `level`, one call for each container entered, with the mode
// deciding which are. The recursive calls share `strings`, so tokens are collected in text order.
// The generator has a fixed seed, which makes the Random choices the same on each run over the
// same text.
struct Walker {
    Mode mode = Mode::EnterAll;
    std::mt19937 rng{7};
    std::vector<std::string> strings;
    bool failed = false;

    // Reads one level to its end; returns the final result.
    int level(kel_json *iter) {
        const char *v;
        int r;
        while ((r = kel_json_next(iter, &v)) > 0) {
            std::string tok(v, static_cast<size_t>(r));
            if (kel_json_is_string(v, r)) strings.push_back(tok);
            if (!kel_json_is_container(v, r)) continue;
            bool enter = mode == Mode::EnterAll || (mode == Mode::Random && rng() % 3 != 0);
            // A container that is not entered needs no action: the next `kel_json_next` on the
            // same iterator steps over its contents. Strings inside it are not collected.
            if (!enter) continue;
            kel_json sub;
            kel_json_enter(iter, &sub);
            if (mode == Mode::Random && rng() % 4 == 0) {
                const char *w;
                // The result is ignored on purpose. What matters is that the outer iterator finds
                // its way past the container after the inner one stopped partway.
                kel_json_next(&sub, &w); // read one token, then abandon
                continue;
            }
            int sr = level(&sub);
            // An inner level must end with 0, like the outermost one. Anything else is an error,
            // which is passed up through each caller without reading on.
            if (sr != 0) {
                failed = true;
                return sr;
            }
        }
        return r;
    }
};

void check_document(const std::string &doc, const std::vector<std::string> *want_strings,
                    bool enter_only = false) {
    SCOPED_TRACE(doc.substr(0, 200));
    // One copy of the text serves all modes; each pass starts a fresh iterator and a fresh walker
    // on it.
    ExactText t(doc);
    for (Mode mode : {Mode::EnterAll, Mode::SkipAll, Mode::Random}) {
        if (enter_only && mode != Mode::EnterAll) continue;
        kel_json it;
        kel_json_init(&it, t.data.get(), t.size);
        Walker w;
        w.mode = mode;
        int r = w.level(&it);
        ASSERT_EQ(r, 0) << "mode " << int(mode) << " state " << it.state << " at "
                        << (it.cur - t.data.get());
        EXPECT_FALSE(w.failed);
        // A result of 0 alone could hide an early stop, so the position must also be the end of
        // the text, trailing blanks included.
        EXPECT_EQ(it.cur, t.data.get() + t.size);
        // The other modes can leave containers unread, so their string lists may be incomplete and
        // are not compared.
        if (mode != Mode::EnterAll) continue;
        if (want_strings != nullptr) {
            EXPECT_EQ(w.strings, *want_strings);
        }
        for (const std::string &tok : w.strings) {
            auto want = reference_decode(tok);
            ASSERT_TRUE(want.has_value()) << tok;
            std::vector<char> buf(tok.size() + 1);
            int n = kel_json_parse_stringn(tok.data(), static_cast<int>(tok.size()), buf.data(),
                                           static_cast<int>(buf.size()));
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n - 1)), *want) << tok;
        }
    }
}

TEST(JsonWalk, RandomValidDocuments) {
    for (uint32_t seed = 1; seed <= 400; seed++) {
        Generator g(seed);
        g.document();
        check_document(g.text, &g.strings);
        // A failed `ASSERT_` inside `check_document` returns only from that function. Without this
        // check the loop would go on through the remaining seeds.
        if (HasFatalFailure()) return;
    }
}

TEST(JsonWalk, HandWrittenDocuments) {
    const std::string docs[] = {
        R"({"a": [1, 2.5, -3e10, true, false, null], "b": {"c": "d\n\u00e9"}, "e": []})",
        "[]",
        "{}",
        R"("x")",
        "0",
        " -0.0e-0 ",
        R"([{"":""}, [], {}, [[]], {"k": {}}])",
        R"({"a":{"b":{"c":[{"d":null}]}}})",
        " \n [ 1 , 2 ] \n ",
        R"(["\ud83d\ude00", "\u005C\u0022", "#not a comment", "a,b:c=d", "[{]}"])",
        R"({"key with spaces": "va\"lue", "\\": "\/"})",
    };
    // No list of expected strings exists for these texts, so null skips that comparison. Each
    // string token found is still decoded both ways and compared.
    for (const auto &d : docs)
        check_document(d, nullptr);
    // Entered level by level, nesting has no limit (skipping stops at 513).
    check_document(std::string(2000, '[') + std::string(2000, ']'), nullptr, true);
}

// Checks the reference on its own, since agreement with it in the other tests means little if it
// is wrong. The refusals matter too: a high half with nothing after it and an unknown escape must
// give no value rather than some text.
TEST(JsonWalk, ReferenceDecoderSelfCheck) {
    EXPECT_EQ(reference_decode(R"("a\u00e9\n")"), bytes({'a', 0xc3, 0xa9, '\n'}));
    EXPECT_EQ(reference_decode(R"("\ud83d\ude00")"), bytes({0xf0, 0x9f, 0x98, 0x80}));
    EXPECT_FALSE(reference_decode(R"("\ud83d")").has_value());
    EXPECT_FALSE(reference_decode(R"("\q")").has_value());
}

} // namespace
