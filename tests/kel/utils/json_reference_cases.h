// The tokenizer against the byte-at-a-time reference on generated texts:
// random bytes, mostly the characters that matter to the scanner; every
// byte value in every kind of place; and nested documents with strings,
// escapes, UTF-8 and comments, whole and with single bytes changed.
// Included by one test per scanning path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "kel/utils/json_reference.h"
#include "kel_test/json_util.h"

namespace {

// The 64-byte path's test defines KEL_JSON_REFERENCE_NEEDS_64: on a
// processor without that path each case is skipped with a line that says so.
class JsonReference : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(KEL_JSON_REFERENCE_NEEDS_64)
        if (kel_json_fastest_path() != KEL_JSON_PATH_64)
            GTEST_SKIP() << "this processor lacks AVX-512 BW or VBMI: the 64-byte path is "
                            "compiled but not run";
#endif
    }
};

const char *compare_exact(const std::string &text, uint64_t seed) {
    ExactText t(text); // any read past the end is caught by the sanitizer
    return json_ref::compare(t.data.get(), t.size, seed);
}

struct TextGen {
    std::mt19937_64 rng;
    explicit TextGen(uint64_t seed) : rng(seed) {}
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

    // Bytes that each take a different branch somewhere in the scanner, the
    // word bytes that only the loose stop test takes, and any byte at all.
    char random_byte() {
        static const char alphabet[] = "[]{}\"\\:=,# \t\n\rab1u/-!$%&'()*+";
        const uint32_t k = pick(100);
        if (k < 60) return alphabet[pick(sizeof(alphabet) - 1)];
        static const unsigned char odd[] = {0x00, 0x01, 0x1f, 0x7f, 0x80, 0xbf, 0xc3,
                                            0xdf, 0xe2, 0xef, 0xf0, 0xf7, 0xf8, 0xff};
        if (k < 75) return static_cast<char>(odd[pick(sizeof(odd))]);
        if (k < 85) return static_cast<char>('a' + pick(26));
        return static_cast<char>(pick(256));
    }

    std::string random_text(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += random_byte();
        return s;
    }

    void blanks(std::string &out) {
        static const char *const forms[] = {"", " ", ", ", "\n  ", ",", "\t", " # c\n", "\r\n"};
        out += forms[pick(8)];
    }

    void word(std::string &out) {
        static const char *const words[] = {"true", "false", "null", "-12.5e3", "0x1f",
                                            "FL",   "a/b",   "k.v",  "a[b",     "x{"};
        out += words[pick(10)];
    }

    // A string of `min` to `min + span - 1` characters; long ones reach
    // the 64-byte string blocks, their escapes and multi-byte characters
    // landing across the boundaries.
    void string(std::string &out, uint32_t min = 0, uint32_t span = 40) {
        out += '"';
        for (uint32_t i = 0, n = min + pick(span); i < n; i++) {
            const uint32_t k = pick(40);
            if (k == 0)
                out += "\\n";
            else if (k == 1)
                out += "\\u00e9";
            else if (k == 2)
                out += "\\\"";
            else if (k == 3)
                out += "\\\\";
            else if (k == 4)
                out += "\xc3\xa9";
            else if (k == 5)
                out += "\xe2\x82\xac";
            else if (k == 6)
                out += "\xf0\x9f\x98\x80";
            else if (k == 7)
                out += "#[{:=";
            else
                out += static_cast<char>('a' + pick(26));
        }
        out += '"';
    }

    void value(std::string &out, int depth) {
        const uint32_t k = depth > 4 ? pick(2) : pick(6);
        if (k == 0) {
            word(out);
        } else if (k == 1) {
            string(out);
        } else if (k < 4) {
            out += '[';
            for (uint32_t i = 0, n = pick(6); i < n; i++) {
                blanks(out);
                value(out, depth + 1);
                out += ',';
            }
            blanks(out);
            out += ']';
        } else {
            out += '{';
            for (uint32_t i = 0, n = pick(6); i < n; i++) {
                blanks(out);
                if (pick(2))
                    string(out);
                else
                    word(out);
                out += pick(3) ? ": " : " = ";
                value(out, depth + 1);
                out += pick(2) ? "," : "";
            }
            blanks(out);
            out += '}';
        }
    }

    std::string document(size_t min_size) {
        std::string out;
        while (out.size() < min_size) {
            blanks(out);
            value(out, 0);
            blanks(out);
        }
        return out;
    }
};

TEST_F(JsonReference, RandomBytes) {
    TextGen g(1);
    for (int i = 0; i < 4000; i++) {
        const std::string text = g.random_text(g.pick(i < 2000 ? 24 : 300));
        const char *failure = compare_exact(text, g.rng());
        ASSERT_TRUE(failure == nullptr) << "text #" << i << ": " << (failure ? failure : "");
    }
}

// Each byte value in each place the scanner tells apart, at distances from
// the start that put it in every part of a vector, between blanks long
// enough for the inline path and the 64-byte blocks; containers are entered
// or skipped as the seed decides.
TEST_F(JsonReference, EveryByteInEveryPlace) {
    static const char *const places[] = {
        "@", "a @", "a@b c", "@a b", "\"@\" x", "\"a@\" x", "\"\\@\" x", "\"\xc3@\" x",
        "\"\xe2\x82@\" x", "[a @ b]", "{a: @ b}", "{a @ b}", "# @\nb", "[# @\n]", "[\"@\"]",
        "{\"a@\": 1}", "[[@]]", "{a:[{b:@}]}",
        // Runs longer than a vector.
        "abcdefghijklmnopqrstu@v w", "\"abcdefghijklmnopqrstu@\" x", "# abcdefghijklmnopqrstu@\nb"};
    for (int c = 0; c < 256; c++) {
        for (const char *place : places) {
            for (size_t before : {0, 15, 30, 63}) {
                std::string text = std::string(before, ' ') + place + std::string(70, ' ');
                text[text.find('@', before)] = static_cast<char>(c);
                for (const std::string &t : {text, "[" + text + "]"}) {
                    const char *failure = compare_exact(t, static_cast<uint64_t>(c) * 131 + before);
                    ASSERT_TRUE(failure == nullptr)
                        << "byte " << c << " in '" << place << "' after " << before << ": "
                        << (failure ? failure : "");
                }
            }
        }
    }
}

TEST_F(JsonReference, Documents) {
    TextGen g(2);
    for (int i = 0; i < 400; i++) {
        const std::string text = g.document(g.pick(4000));
        const char *failure = compare_exact(text, g.rng());
        ASSERT_TRUE(failure == nullptr) << "document #" << i << ": " << (failure ? failure : "");
    }
}

TEST_F(JsonReference, DocumentsWithOneByteChanged) {
    TextGen g(3);
    for (int i = 0; i < 1500; i++) {
        std::string text = g.document(g.pick(600));
        if (text.empty()) continue;
        text[g.pick(static_cast<uint32_t>(text.size()))] = g.random_byte();
        const char *failure = compare_exact(text, g.rng());
        ASSERT_TRUE(failure == nullptr) << "document #" << i << ": " << (failure ? failure : "");
    }
}

// Long strings, whole and with one byte changed, in a container that is
// skipped or entered: a string block that meets an error, the closing quote
// or the end of the text at every distance.
TEST_F(JsonReference, LongStrings) {
    TextGen g(5);
    for (int i = 0; i < 1500; i++) {
        std::string text = "[";
        for (uint32_t k = 0, n = 1 + g.pick(3); k < n; k++) {
            g.string(text, 60, 300);
            text += g.pick(2) ? ", " : " ";
            if (g.pick(3) == 0) text += "{ k: 1 }";
        }
        text += "]";
        if (i % 2) text[g.pick(static_cast<uint32_t>(text.size()))] = g.random_byte();
        if (i % 3 == 0) text.resize(g.pick(static_cast<uint32_t>(text.size())));
        const char *failure = compare_exact(text, g.rng());
        ASSERT_TRUE(failure == nullptr) << "text #" << i << ": " << (failure ? failure : "");
    }
}

// Records as configuration files hold them, shifted through every place in
// the 64-byte blocks, so that each bracket, key and separator meets a block
// boundary at every distance (a container opened as a key's value at a
// block's last byte among them); whole, and with a structural byte put in
// somewhere.
TEST_F(JsonReference, RecordsAtEveryShift) {
    const std::string record =
        "{ \"name\": \"caf\\u00e9 \\\"x\\\"\", \"rate\": 48000, \"on\": true, "
        "\"position\": [ \"FL\", \"FR\", [ 1, { \"a\": [] } ] ],\n  \"props\": { \"k\": { }, "
        "\"m\": \"\xc3\xa9\", n = [ { } ], \"deep\": { \"x\": { \"y\": [ [ ] ] } } } }";
    std::string body;
    for (int i = 0; i < 6; i++)
        body += record + (i % 2 ? ",\n" : " ");
    TextGen g(6);
    static const char structural[] = "{}[]:=,\" #\\a";
    for (size_t shift = 0; shift < 64; shift++) {
        const std::string text = "[" + std::string(shift, ' ') + body + "]";
        for (int k = 0; k < 12; k++) {
            std::string t = text;
            if (k >= 4)
                t[1 + shift + g.pick(static_cast<uint32_t>(body.size()))] =
                    structural[g.pick(sizeof(structural) - 1)];
            const char *failure = compare_exact(t, g.rng());
            ASSERT_TRUE(failure == nullptr)
                << "shift " << shift << " #" << k << ": " << (failure ? failure : "");
        }
    }
}

// Every cut of one document, so that each state meets the end of the text
// at every distance from a block boundary.
TEST_F(JsonReference, EveryPrefix) {
    TextGen g(4);
    const std::string text = g.document(1500);
    for (size_t n = 0; n <= text.size(); n++) {
        const char *failure = compare_exact(text.substr(0, n), n);
        ASSERT_TRUE(failure == nullptr) << "prefix " << n << ": " << (failure ? failure : "");
    }
}

TEST_F(JsonReference, DeepNesting) {
    for (int n : {63, 64, 65, 66, 130, 511, 512, 513, 514, 600}) {
        for (const char *pair : {"[]", "{}", "[{"}) {
            std::string text;
            for (int i = 0; i < n; i++)
                text += (pair[1] == '{' && i % 2) ? "{a:" : std::string(1, pair[0]);
            text += " x ";
            for (int i = n - 1; i >= 0; i--)
                text += (pair[1] == '{' && i % 2) ? '}' : (pair[0] == '[' ? ']' : '}');
            const char *failure = compare_exact(text, static_cast<uint64_t>(n));
            ASSERT_TRUE(failure == nullptr) << n << " " << pair << ": " << (failure ? failure : "");
        }
    }
}

// Records in any state, as a caller may hand them over: every scanner state
// and flag combination, error values, depths 0 to 2, with and without a
// parent; three calls each must agree.
TEST_F(JsonReference, AnyStartingState) {
    const std::string texts[] = {"",
                                 "a",
                                 "\"s\" x",
                                 "] }",
                                 "[1, {a: b}] c",
                                 ": = #c\n d",
                                 std::string(80, ' ') + "[" + std::string(70, 'x') + "]"};
    for (const std::string &text : texts) {
        ExactText t(text);
        for (uint32_t st = 0; st < 0x200; st++) {
            if ((st & 0xf) > 7 && st < 0x100) continue;
            for (uint32_t depth = 0; depth < 3; depth++) {
                for (bool with_parent : {false, true}) {
                    kel_json up{t.data.get(), t.data.get() + t.size, nullptr, __STRUCT, 1};
                    kel_json rup = up;
                    kel_json it{t.data.get(), t.data.get() + t.size, with_parent ? &up : nullptr,
                                st, depth};
                    kel_json ref = it;
                    ref.parent = with_parent ? &rup : nullptr;
                    for (int call = 0; call < 3; call++) {
                        const char *v = nullptr, *rv = nullptr;
                        const int r = kel_json_next(&it, &v);
                        const int rr = json_ref::next(&ref, &rv);
                        ASSERT_TRUE(r == rr && v == rv && json_ref::same(&it, &ref) &&
                                    json_ref::same(&up, &rup))
                            << "text '" << text << "' state " << st << " depth " << depth
                            << " parent " << with_parent << " call " << call << ": " << r << "/"
                            << rr;
                    }
                }
            }
        }
    }
}

} // namespace
