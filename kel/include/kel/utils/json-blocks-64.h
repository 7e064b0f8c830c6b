// The tokenizer's 64-byte path: its classifiers in assembly (AVX-512 BW
// and VBMI) and the look-up ahead of skipping. Included by
// kel/utils/json-blocks.h, which declares what it defines here and runs
// it where the processor has the instructions.
#pragma once

#include <cstdint>

#include "kel/utils/json-blocks.h"

#if KEL_JSON_AVX512
// 64 bytes at a time, the classes come from one look-up of each byte's low
// seven bits in a table of class bits made from the byte tables; bytes from
// 0x80 are told apart by their top bit.
enum : uint8_t {
    KEL_JSON_BIT_QUOTE = 1,
    KEL_JSON_BIT_BACKSLASH = 2,
    KEL_JSON_BIT_OPEN = 4,
    KEL_JSON_BIT_CLOSE = 8,
    KEL_JSON_BIT_SEP = 16,
    KEL_JSON_BIT_WORD = 32,
    KEL_JSON_BIT_CTL = 64,      // refused in strings
    KEL_JSON_BIT_REFUSED = 128, // refused between tokens, or a comment
};

struct alignas(64) kel_json_class_table {
    uint8_t bits[128];   // the classes above
    uint8_t escape[128]; // 1 for the bytes allowed after a backslash
};

static constexpr kel_json_class_table kel_json_make_class_table() {
    kel_json_class_table t{};
    for (int c = 0; c < 128; c++) {
        const uint8_t s = kel_json_bytes.structural[c];
        uint8_t v = 0;
        if (s == KEL_JSON_STRUCT_QUOTE) v |= KEL_JSON_BIT_QUOTE;
        if (s == KEL_JSON_STRUCT_ESC) v |= KEL_JSON_BIT_BACKSLASH;
        if (s == KEL_JSON_STRUCT_OPEN) v |= KEL_JSON_BIT_OPEN;
        if (s == KEL_JSON_STRUCT_CLOSE) v |= KEL_JSON_BIT_CLOSE;
        if (s == KEL_JSON_STRUCT_SEP) v |= KEL_JSON_BIT_SEP;
        if (s == KEL_JSON_STRUCT_BARE) v |= KEL_JSON_BIT_WORD;
        if (kel_json_bytes.string[c] == KEL_JSON_STRING_INVALID) v |= KEL_JSON_BIT_CTL;
        if (s == KEL_JSON_STRUCT_INVALID || s == KEL_JSON_STRUCT_COMMENT) v |= KEL_JSON_BIT_REFUSED;
        t.bits[c] = v;
        t.escape[c] = kel_json_bytes.escape[c];
    }
    return t;
}

inline constexpr kel_json_class_table kel_json_classes = kel_json_make_class_table();

// The class bits, each filling a vector, for the tests against them.
struct alignas(64) kel_json_bit_vectors {
    uint8_t v[8][64];
};

static constexpr kel_json_bit_vectors kel_json_make_bit_vectors() {
    kel_json_bit_vectors t{};
    for (int k = 0; k < 8; k++) {
        for (int j = 0; j < 64; j++)
            t.v[k][j] = static_cast<uint8_t>(1u << k);
    }
    return t;
}

inline constexpr kel_json_bit_vectors kel_json_bits64 = kel_json_make_bit_vectors();

// The 64-byte classifiers are written in assembly, and the code that calls
// them is compiled without AVX-512 (for KEL_JSON_TARGET_64). Given the mask
// registers, GCC keeps the scalar logic on the masks there and moves values
// to and from the general registers on the way, a few cycles each time on
// the chains that run from one block to the next; here the masks land in
// general registers once. A block's bytes go to one vector and their class
// bits (looked up by the low seven bits in a table of 128) to another: zmm16
// and zmm17; k1 gets the bytes from 0x80, k2 the others, k3 each test in
// turn. Each statement starts and ends with nothing of its own in them. Code
// built without AVX-512 never holds anything in those; code built with it
// learns that the ones a statement uses are overwritten.
#if defined(__AVX512F__)
#define KEL_JSON_ASM_CLOBBERS "xmm16", "xmm17", "k1", "k2", "k3"
#else
#define KEL_JSON_ASM_CLOBBERS
#endif
// The block at %[p] into `bytes`, its classes by the table at %[t] into
// `classes` (register names).
#define KEL_JSON_ASM_LOOK_UP(bytes, classes)                                                       \
    "vmovdqu64 (%[p]), %%" bytes "\n\t"                                                            \
    "vmovdqa64 (%[t]), %%" classes "\n\t"                                                          \
    "vpermt2b 64(%[t]), %%" bytes ", %%" classes "\n\t"
// The bytes from 0x80 of `bytes` into k1, the others into k2 ...
#define KEL_JSON_ASM_ASCII(bytes)                                                                  \
    "vpmovb2m %%" bytes ", %%k1\n\t"                                                               \
    "knotq %%k1, %%k2\n\t"
// ... and the first also into %[high].
#define KEL_JSON_ASM_HIGH(bytes) KEL_JSON_ASM_ASCII(bytes) "kmovq %%k1, %[high]\n\t"
// The bytes below 0x80 whose class in `classes` has bit `1 << k`.
#define KEL_JSON_ASM_CLASS_IN(classes, k, out)                                                     \
    "vptestmb " #k "*64(%[bits]), %%" classes ", %%k3%{%%k2%}\n\t"                                 \
    "kmovq %%k3, %[" #out "]\n\t"
#define KEL_JSON_ASM_CLASS(k, out) KEL_JSON_ASM_CLASS_IN("zmm17", k, out)
// Every class of a block record, and its outputs.
#define KEL_JSON_ASM_ALL_CLASSES(classes)                                                          \
    KEL_JSON_ASM_CLASS_IN(classes, 0, quote)                                                       \
    KEL_JSON_ASM_CLASS_IN(classes, 1, backslash)                                                   \
    KEL_JSON_ASM_CLASS_IN(classes, 2, open)                                                        \
    KEL_JSON_ASM_CLASS_IN(classes, 3, close)                                                       \
    KEL_JSON_ASM_CLASS_IN(classes, 4, sep)                                                         \
    KEL_JSON_ASM_CLASS_IN(classes, 5, word)                                                        \
    KEL_JSON_ASM_CLASS_IN(classes, 6, ctl)                                                         \
    KEL_JSON_ASM_CLASS_IN(classes, 7, refused)
#define KEL_JSON_ASM_CLASS_OUTPUTS                                                                 \
    [quote] "=&r"(quote), [backslash] "=&r"(backslash), [open] "=&r"(open), [close] "=&r"(close),  \
        [sep] "=&r"(sep), [word] "=&r"(word), [ctl] "=&r"(ctl), [refused] "=&r"(refused),          \
        [high] "=&r"(high)
// The bytes with bit k set.
#define KEL_JSON_ASM_BIT(k, out)                                                                   \
    "vptestmb " #k "*64(%[bits]), %%zmm16, %%k3\n\t"                                               \
    "kmovq %%k3, %[" #out "]\n\t"
// The block, the table and the bit vectors; the 64 bytes read, so that the
// compiler orders the reads after any writes to them.
#define KEL_JSON_ASM_INPUTS(table)                                                                 \
    [p] "r"(p), [t] "r"(table), [bits] "r"(kel_json_bits64.v[0]),                                  \
        "m"(*reinterpret_cast<const char(*)[64]>(p))

// A sanitizer does not see the reads of the assembly: each block is touched
// at both ends where one watches.
#if defined(__SANITIZE_ADDRESS__)
#define KEL_JSON_ASM_WATCHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_JSON_ASM_WATCHED 1
#endif
#endif
static inline void kel_json_asm_reads(const char *p) {
#if defined(KEL_JSON_ASM_WATCHED)
    (void)*static_cast<const volatile char *>(p);
    (void)*static_cast<const volatile char *>(p + 63);
#else
    (void)p;
#endif
}

// A block record from the eight class tests and the bytes from 0x80, which
// are refused between tokens too.
static inline void kel_json_block_from_tests(uint64_t quote, uint64_t backslash, uint64_t open,
                                             uint64_t close, uint64_t sep, uint64_t word,
                                             uint64_t ctl, uint64_t refused, uint64_t high,
                                             kel_json_block *b) {
    b->quote = quote;
    b->backslash = backslash;
    b->open = open;
    b->close = close;
    b->sep = sep;
    b->word = word;
    b->ctl = ctl;
    b->refused = refused | high;
    b->high = high;
}

static inline void kel_json_classify_avx512(const char *p, kel_json_block *b) {
    kel_json_asm_reads(p);
    uint64_t quote, backslash, open, close, sep, word, ctl, refused, high;
    __asm__(KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") KEL_JSON_ASM_HIGH("zmm16")
                KEL_JSON_ASM_ALL_CLASSES("zmm17")
            : KEL_JSON_ASM_CLASS_OUTPUTS
            : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
            : KEL_JSON_ASM_CLOBBERS);
    kel_json_block_from_tests(quote, backslash, open, close, sep, word, ctl, refused, high, b);
}

// Bits 6 to 3 of each byte, straight from a test each.
static inline void kel_json_classify_utf8_avx512(const char *p, uint64_t high, kel_json_utf8 *u) {
    kel_json_asm_reads(p);
    uint64_t b6, b5, b4, b3;
    __asm__("vmovdqu64 (%[p]), %%zmm16\n\t" KEL_JSON_ASM_BIT(6, b6) KEL_JSON_ASM_BIT(5, b5)
                KEL_JSON_ASM_BIT(4, b4) KEL_JSON_ASM_BIT(3, b3)
            : [b6] "=&r"(b6), [b5] "=&r"(b5), [b4] "=&r"(b4), [b3] "=&r"(b3)
            : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
            : KEL_JSON_ASM_CLOBBERS);
    kel_json_utf8_from_bits(high, b6, b5, b4, b3, u);
}

static inline void kel_json_classify_string_avx512(const char *p, kel_json_string_block *b) {
    kel_json_asm_reads(p);
    uint64_t quote, backslash, ctl, high;
    __asm__(
        KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") KEL_JSON_ASM_HIGH("zmm16")
            KEL_JSON_ASM_CLASS(0, quote) KEL_JSON_ASM_CLASS(1, backslash) KEL_JSON_ASM_CLASS(6, ctl)
        : [quote] "=&r"(quote), [backslash] "=&r"(backslash), [ctl] "=&r"(ctl), [high] "=&r"(high)
        : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
        : KEL_JSON_ASM_CLOBBERS);
    b->quote = quote;
    b->backslash = backslash;
    b->ctl = ctl;
    b->high = high;
}

// The bytes that may follow a backslash, for every escape of a block at once.
static inline uint64_t kel_json_escape_bytes_avx512(const char *p) {
    kel_json_asm_reads(p);
    uint64_t allowed;
    __asm__(KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") KEL_JSON_ASM_ASCII("zmm16")
                KEL_JSON_ASM_CLASS(0, allowed)
            : [allowed] "=&r"(allowed)
            : KEL_JSON_ASM_INPUTS(kel_json_classes.escape)
            : KEL_JSON_ASM_CLOBBERS);
    return allowed;
}

// Skipping looks the next two blocks up ahead, so that a block's load and
// look-up are done by the time its scan needs them: the class bits go to a
// slot of the caller's kel_json_ahead through a memory operand, and come
// back from it through another, so the compiler knows what each statement
// reads and writes and nothing lives in a register between statements.

// The class bits of the block at `p` into `out`.
static inline void kel_json_look_up_avx512(const char *p, uint8_t (&out)[64]) {
    kel_json_asm_reads(p);
    __asm__(KEL_JSON_ASM_LOOK_UP("zmm16", "zmm17") "vmovdqa64 %%zmm17, %[out]\n\t"
            : [out] "=m"(out)
            : KEL_JSON_ASM_INPUTS(kel_json_classes.bits)
            : KEL_JSON_ASM_CLOBBERS);
}

// kel_json_classify_avx512() for the block at `p`, whose class bits
// kel_json_look_up_avx512() has put in `in`.
static inline void kel_json_classify_looked_up(const char *p, const uint8_t (&in)[64],
                                               kel_json_block *b) {
    kel_json_asm_reads(p);
    uint64_t quote, backslash, open, close, sep, word, ctl, refused, high;
    __asm__("vmovdqu64 (%[p]), %%zmm16\n\t"
            "vmovdqa64 %[in], %%zmm17\n\t" KEL_JSON_ASM_HIGH("zmm16")
                KEL_JSON_ASM_ALL_CLASSES("zmm17")
            : KEL_JSON_ASM_CLASS_OUTPUTS
            : [p] "r"(p), [bits] "r"(kel_json_bits64.v[0]),
              "m"(*reinterpret_cast<const char(*)[64]>(p)), [in] "m"(in)
            : KEL_JSON_ASM_CLOBBERS);
    kel_json_block_from_tests(quote, backslash, open, close, sep, word, ctl, refused, high, b);
}

// The classes of the block at `p`, from the look-up ahead where a slot
// holds them; then the look-up of the two blocks after it (as far as `end`
// allows), into the slot that did not hold `p` and the one that did.
static inline void kel_json_classify_ahead_avx512(const char *p, const char *end, kel_json_ahead *a,
                                                  kel_json_block *b) {
    const int s = a->at[1] == p ? 1 : 0;
    if (a->at[s] == p)
        kel_json_classify_looked_up(p, a->classes[s], b);
    else
        kel_json_classify_avx512(p, b);
    a->at[s] = nullptr;
    if (a->at[s ^ 1] != p + 64 && end - p >= 128) {
        kel_json_look_up_avx512(p + 64, a->classes[s ^ 1]);
        a->at[s ^ 1] = p + 64;
    }
    if (end - p >= 192) {
        kel_json_look_up_avx512(p + 128, a->classes[s]);
        a->at[s] = p + 128;
    }
}
#endif
