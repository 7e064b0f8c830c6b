// Every vector classifier of the tokenizer against the byte tables that the
// rules read, for all 256 byte values at every lane of a block: a class that
// one classifier spells differently from the tables shows here, named by
// mask and byte, even where no generated text happens to reach it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "kel/utils/json-blocks.h"

namespace {

#if KEL_JSON_SIMD

const kel_json_byte_tables &tab = kel_json_bytes;

// 64-byte blocks in which, over the 256 blocks of one stride, every byte
// value stands at every position; the strides give each byte different
// neighbours, for the classifiers that shift bits across bytes.
constexpr int strides[] = {1, 97, 255};

struct Block {
    alignas(64) char bytes[64];
    uint8_t at(int lane) const { return static_cast<uint8_t>(bytes[lane]); }
};

Block make_block(int stride, int n) {
    Block b;
    for (int j = 0; j < 64; j++)
        b.bytes[j] = static_cast<char>((n + stride * j) & 0xff);
    return b;
}

// Mismatches as "mask: byte" pairs, each reported once.
struct Mismatches {
    std::set<std::pair<std::string, int>> seen;

    void check(const char *mask, uint64_t bits, const Block &b, bool (*want)(uint8_t)) {
        for (int j = 0; j < 64; j++) {
            if (((bits >> j) & 1) != (want(b.at(j)) ? 1u : 0u)) seen.insert({mask, b.at(j)});
        }
    }

    std::string report() const {
        std::string out;
        for (const auto &[mask, c] : seen) {
            char line[64];
            snprintf(line, sizeof(line), "%s: 0x%02x\n", mask.c_str(), c);
            out += line;
        }
        return out;
    }
};

bool high(uint8_t c) {
    return c >= 0x80;
}
bool utf8_lead(uint8_t c) {
    return high(c) && !tab.utf8[c];
}

// ---- Runs, 16 bytes at a time ----------------------------------------------

struct RunCase {
    const char *mask;
    uint32_t (*stops)(__m128i);
    bool (*want)(uint8_t);
};

const RunCase run_cases[] = {
    {"string", kel_json_string_stops,
     [](uint8_t c) { return tab.string[c] != KEL_JSON_STRING_PLAIN; }},
    {"bare", kel_json_bare_stops, [](uint8_t c) { return tab.bare[c] != KEL_JSON_BARE_PART; }},
    // The strict stops and every word byte up to the top of its range.
    {"bare loose", kel_json_bare_stops_loose,
     [](uint8_t c) {
         return tab.bare[c] != KEL_JSON_BARE_PART ||
                (c >= kel_json_word_min && c <= kel_json_loose_top);
     }},
    {"blank", kel_json_blank_stops,
     [](uint8_t c) { return tab.structural[c] != KEL_JSON_STRUCT_SKIP; }},
    {"comment", kel_json_comment_stops, [](uint8_t c) { return tab.comment[c] != 0; }},
};

TEST(JsonClasses, RunStopsFollowTheTables) {
    Mismatches bad;
    for (int stride : strides) {
        for (int n = 0; n < 256; n++) {
            const Block b = make_block(stride, n);
            for (const RunCase &rc : run_cases) {
                uint64_t bits = 0;
                for (int k = 0; k < 4; k++)
                    bits |= uint64_t(rc.stops(kel_json_load16(b.bytes + 16 * k))) << (16 * k);
                bad.check(rc.mask, bits, b, rc.want);
            }
        }
    }
    EXPECT_TRUE(bad.seen.empty()) << bad.report();
}

// What the loose test takes beyond the strict one must stay rare in words:
// none of the bytes of numbers.
TEST(JsonClasses, LooseBareStopsTakeFewWordBytes) {
    std::string extra;
    for (int c = kel_json_word_min; c <= kel_json_loose_top; c++) {
        if (tab.bare[c] == KEL_JSON_BARE_PART) extra += static_cast<char>(c);
    }
    EXPECT_EQ(extra, "!$%&'()*+");
}

// The end of a string body within 16 bytes: the first quote, when every
// byte before it is plain; with any other byte first the caller must look
// further.
TEST(JsonClasses, StringEnd16FollowsTheStringTable) {
    Mismatches bad;
    for (int c = 0; c < 256; c++) {
        for (int lane = 0; lane < 16; lane++) {
            char w[16];
            memset(w, 'a', sizeof(w));
            w[15] = kel_json_quote_char;
            w[lane] = static_cast<char>(c);
            const char *end = kel_json_string_end16(w);
            const uint8_t cls = tab.string[c];
            const char *want = cls == KEL_JSON_STRING_QUOTE   ? w + lane
                               : cls == KEL_JSON_STRING_PLAIN ? w + 15
                                                              : nullptr;
            if (lane == 15 && cls != KEL_JSON_STRING_QUOTE) want = nullptr; // no quote left
            if (end != want) bad.seen.insert({"string end at lane " + std::to_string(lane), c});
        }
    }
    EXPECT_TRUE(bad.seen.empty()) << bad.report();
}

// ---- Blocks of 64 bytes ---------------------------------------------------------

struct BlockMask {
    const char *mask;
    uint64_t kel_json_block::*bits;
    bool (*want)(uint8_t);
};

bool structural_is(uint8_t c, uint8_t cls) {
    return tab.structural[c] == cls;
}

const BlockMask block_masks[] = {
    {"quote", &kel_json_block::quote,
     [](uint8_t c) { return structural_is(c, KEL_JSON_STRUCT_QUOTE); }},
    {"backslash", &kel_json_block::backslash,
     [](uint8_t c) { return structural_is(c, KEL_JSON_STRUCT_ESC); }},
    {"open", &kel_json_block::open,
     [](uint8_t c) { return structural_is(c, KEL_JSON_STRUCT_OPEN); }},
    {"close", &kel_json_block::close,
     [](uint8_t c) { return structural_is(c, KEL_JSON_STRUCT_CLOSE); }},
    {"sep", &kel_json_block::sep, [](uint8_t c) { return structural_is(c, KEL_JSON_STRUCT_SEP); }},
    {"word", &kel_json_block::word,
     [](uint8_t c) { return structural_is(c, KEL_JSON_STRUCT_BARE); }},
    {"high", &kel_json_block::high, high},
    // What a string refuses below 0x80; from 0x80 the UTF-8 masks judge.
    {"ctl", &kel_json_block::ctl,
     [](uint8_t c) { return !high(c) && tab.string[c] == KEL_JSON_STRING_INVALID; }},
    // What the rules must judge between tokens, besides the backslash: a
    // comment, and every byte refused there.
    {"refused", &kel_json_block::refused,
     [](uint8_t c) {
         return structural_is(c, KEL_JSON_STRUCT_COMMENT) ||
                structural_is(c, KEL_JSON_STRUCT_INVALID);
     }},
};

// The masks of a block wholly inside a string: the same classes as the
// block's own.
struct StringMask {
    const char *mask;
    uint64_t kel_json_string_block::*bits;
    uint64_t kel_json_block::*same;
};

const StringMask string_masks[] = {
    {"string quote", &kel_json_string_block::quote, &kel_json_block::quote},
    {"string backslash", &kel_json_string_block::backslash, &kel_json_block::backslash},
    {"string ctl", &kel_json_string_block::ctl, &kel_json_block::ctl},
    {"string high", &kel_json_string_block::high, &kel_json_block::high},
};

// The masks together: between tokens the block path hands over to the
// rules at exactly the bytes that are refused there or start a comment.
bool needs_rules_between_tokens(uint8_t c) {
    const uint8_t s = tab.structural[c];
    return s == KEL_JSON_STRUCT_INVALID || s == KEL_JSON_STRUCT_COMMENT || s == KEL_JSON_STRUCT_ESC;
}

struct Utf8Mask {
    const char *mask;
    uint64_t kel_json_utf8::*bits;
    bool (*want)(uint8_t);
};

// Continuation bytes, and lead bytes by the number of continuation bytes
// they call for: at least 2, at least 3, none valid.
const Utf8Mask utf8_masks[] = {
    {"utf8 cont", &kel_json_utf8::cont, [](uint8_t c) { return tab.utf8[c] != 0; }},
    {"utf8 ge_e0", &kel_json_utf8::ge_e0,
     [](uint8_t c) { return utf8_lead(c) && tab.string[c] != KEL_JSON_STRING_UTF8_1; }},
    {"utf8 ge_f0", &kel_json_utf8::ge_f0,
     [](uint8_t c) {
         return utf8_lead(c) && tab.string[c] != KEL_JSON_STRING_UTF8_1 &&
                tab.string[c] != KEL_JSON_STRING_UTF8_2;
     }},
    {"utf8 ge_f8", &kel_json_utf8::ge_f8,
     [](uint8_t c) { return utf8_lead(c) && tab.string[c] == KEL_JSON_STRING_INVALID; }},
};

struct BlockClassifier {
    const char *name;
    bool (*available)();
    void (*classify)(const char *, kel_json_block *);
    void (*utf8)(const char *, uint64_t, kel_json_utf8 *);
    void (*string)(const char *, kel_json_string_block *);
    bool (*escapes_valid)(const char *, uint64_t);
};

class JsonBlockClasses : public ::testing::TestWithParam<BlockClassifier> {};

TEST_P(JsonBlockClasses, MasksFollowTheTables) {
    const BlockClassifier &bc = GetParam();
    if (bc.classify == nullptr) GTEST_SKIP() << bc.name << ": not built";
    if (!bc.available()) GTEST_SKIP() << bc.name << ": this processor lacks the instructions";
    Mismatches bad;
    for (int stride : strides) {
        for (int n = 0; n < 256; n++) {
            const Block b = make_block(stride, n);
            kel_json_block m;
            bc.classify(b.bytes, &m);
            for (const BlockMask &bm : block_masks)
                bad.check(bm.mask, m.*bm.bits, b, bm.want);
            bad.check("rules between tokens", m.backslash | m.refused, b,
                      needs_rules_between_tokens);
            kel_json_utf8 u;
            bc.utf8(b.bytes, m.high, &u);
            for (const Utf8Mask &um : utf8_masks)
                bad.check(um.mask, u.*um.bits, b, um.want);
            kel_json_string_block sb;
            bc.string(b.bytes, &sb);
            for (const StringMask &sm : string_masks) {
                if (sb.*sm.bits != m.*sm.same) bad.seen.insert({sm.mask, n});
            }
            // Each byte as the one escaped, alone.
            for (int j = 0; j < 64; j++) {
                if (bc.escapes_valid(b.bytes, uint64_t(1) << j) != (tab.escape[b.at(j)] != 0))
                    bad.seen.insert({"escape", b.at(j)});
            }
        }
    }
    EXPECT_TRUE(bad.seen.empty()) << bc.name << " differs from the tables:\n" << bad.report();
}

bool has_path(int path) {
    return kel_json_fastest_path() >= path;
}

INSTANTIATE_TEST_SUITE_P(
    Classifiers, JsonBlockClasses,
    ::testing::Values(BlockClassifier{"16-byte", [] { return true; },
                                      kel_json_classify_as<KEL_JSON_PATH_16>,
                                      kel_json_classify_utf8_as<KEL_JSON_PATH_16>,
                                      kel_json_classify_string_as<KEL_JSON_PATH_16>,
                                      kel_json_escapes_valid_as<KEL_JSON_PATH_16>},
#if KEL_JSON_AVX2
                      BlockClassifier{"32-byte", [] { return has_path(KEL_JSON_PATH_32); },
                                      kel_json_classify_as<KEL_JSON_PATH_32>,
                                      kel_json_classify_utf8_as<KEL_JSON_PATH_32>,
                                      kel_json_classify_string_as<KEL_JSON_PATH_32>,
                                      kel_json_escapes_valid_as<KEL_JSON_PATH_32>},
#else
                      BlockClassifier{"32-byte", nullptr, nullptr, nullptr, nullptr, nullptr},
#endif
#if KEL_JSON_AVX512
                      BlockClassifier{"64-byte", [] { return has_path(KEL_JSON_PATH_64); },
                                      kel_json_classify_as<KEL_JSON_PATH_64>,
                                      kel_json_classify_utf8_as<KEL_JSON_PATH_64>,
                                      kel_json_classify_string_as<KEL_JSON_PATH_64>,
                                      kel_json_escapes_valid_as<KEL_JSON_PATH_64>}
#else
                      BlockClassifier{"64-byte", nullptr, nullptr, nullptr, nullptr, nullptr}
#endif
                      ));

#else

TEST(JsonClasses, VectorClassifiers) {
    GTEST_SKIP() << "built without vector classifiers (KEL_JSON_NO_SIMD or no SSE2)";
}

#endif

} // namespace
