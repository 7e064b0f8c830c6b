// The tokenizer's block paths: containers that are skipped and long
// strings 64 bytes at a time through bit masks, runs and tokens found with
// 16-byte vectors. Included before kel/utils/json-core.h (and every header
// that includes it), it builds the scanner there with these paths; without
// it the scanner is the byte-at-a-time rules alone, which is all that
// reading a short text needs.
//
// The masks come from 16-, 32- or 64-byte vectors (SSE2; AVX2 with
// carry-less multiply; AVX-512 BW and VBMI with it, in
// kel/utils/json-blocks-64.h), the widest the processor has, checked at run
// time. KEL_JSON_NO_AVX512, KEL_JSON_NO_AVX2 and KEL_JSON_NO_SIMD, defined
// before the include, cap the choice; the last leaves the rules alone.
#pragma once

#if defined(KEL_JSON_CORE_INCLUDED)
#error "kel/utils/json-blocks.h must come before kel/utils/json-core.h and the headers including it"
#endif

#include <cstddef>
#include <cstdint>
#include <utility>

#if !defined(KEL_JSON_NO_SIMD) && defined(__SSE2__)
#define KEL_JSON_SIMD 1
#include <emmintrin.h>
#else
#define KEL_JSON_SIMD 0
#endif
// Skipping may use 32-byte vectors where the processor has them (GCC and
// clang on x86-64); KEL_JSON_NO_AVX2 keeps it to the 16-byte ones.
#if KEL_JSON_SIMD && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&           \
    !defined(KEL_JSON_NO_AVX2)
#define KEL_JSON_AVX2 1
#include <immintrin.h>
#else
#define KEL_JSON_AVX2 0
#endif
// And 64-byte ones with AVX-512 (BW and VBMI), also checked at run time;
// KEL_JSON_NO_AVX512 keeps it to the 32-byte ones.
#if KEL_JSON_AVX2 && !defined(KEL_JSON_NO_AVX512)
#define KEL_JSON_AVX512 1
#else
#define KEL_JSON_AVX512 0
#endif
// What the 64-byte path's code around the assembly is built for: no AVX-512
// (see kel/utils/json-blocks-64.h).
#define KEL_JSON_TARGET_64 "avx2,pclmul,bmi,bmi2,popcnt"

#include "kel/utils/json-core.h"

// The vector paths, widest last; which one runs is chosen at run time.
enum kel_json_path { KEL_JSON_PATH_16, KEL_JSON_PATH_32, KEL_JSON_PATH_64 };

#if KEL_JSON_SIMD
// ---- Classes for the vector code ------------------------------------------------
//
// The byte classes that the vector code compares against, picked out of
// the tables. A signed compare below a bound takes the bytes under it and
// every byte from 0x80 at once; the rest of a class is a short list,
// compared byte by byte.

// The bytes from `lo` to `hi` for which `pick` holds.
template <class Pick>
static constexpr kel_json_byte_set kel_json_set_where(int lo, int hi, Pick pick) {
    kel_json_byte_set set{};
    for (int c = lo; c <= hi; c++) {
        if (pick(c)) set.bytes[set.size++] = static_cast<uint8_t>(c);
    }
    return set;
}

// Whether `pick` holds for every byte below `bound` and from 0x80: for
// what a signed compare below `bound` takes.
template <class Pick>
static constexpr bool kel_json_signed_below_all(int bound, Pick pick) {
    for (int c = 0; c < 256; c++) {
        if ((c < bound || c >= 0x80) && !pick(c)) return false;
    }
    return true;
}

static constexpr bool kel_json_string_stop(int c) {
    return kel_json_bytes.string[c] != KEL_JSON_STRING_PLAIN;
}
static constexpr bool kel_json_bare_stop(int c) {
    return kel_json_bytes.bare[c] != KEL_JSON_BARE_PART;
}
static constexpr bool kel_json_ends_comment(int c) {
    return kel_json_bytes.comment[c] != 0;
}
// Between tokens, what the block path leaves to the rules besides the
// backslash: a comment, and what is refused there.
static constexpr bool kel_json_is_odd(int c) {
    return kel_json_bytes.structural[c] == KEL_JSON_STRUCT_COMMENT ||
           kel_json_bytes.structural[c] == KEL_JSON_STRUCT_INVALID;
}

// Plain string bytes end at the bytes below kel_json_string_min and from
// 0x80, and at these.
inline constexpr kel_json_byte_set kel_json_string_stop_set =
    kel_json_set_where(kel_json_string_min, 0x7f, kel_json_string_stop);
static_assert(kel_json_signed_below_all(kel_json_string_min, kel_json_string_stop));
static_assert(kel_json_string_stop_set.size == 2 &&
                  kel_json_set_has(kel_json_string_stop_set, kel_json_quote_char) &&
                  kel_json_set_has(kel_json_string_stop_set, kel_json_backslash_char),
              "kel_json_string_stops() and kel_json_string_end16() compare the quote and the "
              "backslash by name");

// Words end at the bytes below kel_json_word_min and from 0x80, at the
// closing brackets (one compare for both, see below), and at these.
static constexpr bool kel_json_bare_stop_but_close(int c) {
    return kel_json_bare_stop(c) && kel_json_bytes.structural[c] != KEL_JSON_STRUCT_CLOSE;
}
inline constexpr kel_json_byte_set kel_json_bare_stop_set =
    kel_json_set_where(kel_json_word_min, 0x7f, kel_json_bare_stop_but_close);
static_assert(kel_json_signed_below_all(kel_json_word_min, kel_json_bare_stop));

// The loose test takes every byte up to this one in a single compare: the
// last stop before '-', so that '-' and the digits of numbers stay outside.
static constexpr int kel_json_last_stop_before(int c) {
    while (c > 0 && !kel_json_bare_stop(c - 1))
        c--;
    return c - 1;
}
inline constexpr int kel_json_loose_top = kel_json_last_stop_before('-');
inline constexpr kel_json_byte_set kel_json_loose_stop_set =
    kel_json_set_where(kel_json_loose_top + 1, kel_json_word_max, kel_json_bare_stop_but_close);

inline constexpr kel_json_byte_set kel_json_blank_set =
    kel_json_set_where(0, 0xff, kel_json_is_blank);
// Blanks among the control bytes, and the blanks that a compare below
// kel_json_word_min leaves out.
inline constexpr kel_json_byte_set kel_json_control_blank_set =
    kel_json_set_where(0, kel_json_string_min - 1, kel_json_is_blank);
inline constexpr kel_json_byte_set kel_json_printable_blank_set =
    kel_json_set_where(kel_json_word_min, 0x7f, kel_json_is_blank);

inline constexpr kel_json_byte_set kel_json_separator_set =
    kel_json_set_where(0, 0xff, kel_json_is_separator);
inline constexpr kel_json_byte_set kel_json_line_end_set =
    kel_json_set_where(0, 0xff, kel_json_ends_comment);
// From kel_json_word_min on; below it the block path has other masks.
inline constexpr kel_json_byte_set kel_json_odd_set =
    kel_json_set_where(kel_json_word_min, 0x7f, kel_json_is_odd);

// The vector code tells '[' from '{' and ']' from '}' by bit 5 alone, and
// finds both of a kind with one compare after setting it.
static_assert((kel_json_array_open | 0x20) == kel_json_object_open &&
                  (kel_json_array_open & 0x20) == 0,
              "the brackets of a kind differ in bit 5 only");
static_assert((kel_json_array_close | 0x20) == kel_json_object_close &&
                  (kel_json_array_close & 0x20) == 0,
              "the brackets of a kind differ in bit 5 only");

// ---- Runs, 16 bytes at a time ------------------------------------------------
//
// Vector loads are made only while 16 bytes remain before `end`; the rest
// goes byte by byte through the tables (kel_json_run() in json-core.h).

static inline __m128i kel_json_load16(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

static inline __m128i kel_json_eq(__m128i v, char c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// Bytes below `bound` as signed values: below it, and every byte from 0x80.
static inline __m128i kel_json_below(__m128i v, int bound) {
    return _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(bound)));
}

// Bytes of `set`, one compare each.
template <const kel_json_byte_set &set, size_t first, size_t... rest>
static inline __m128i kel_json_eq_each(__m128i v, std::index_sequence<first, rest...>) {
    __m128i m = kel_json_eq(v, static_cast<char>(set.bytes[first]));
    ((m = _mm_or_si128(m, kel_json_eq(v, static_cast<char>(set.bytes[rest])))), ...);
    return m;
}

template <const kel_json_byte_set &set>
static inline __m128i kel_json_eq_set(__m128i v) {
    return kel_json_eq_each<set>(v, std::make_index_sequence<set.size>());
}

static inline uint32_t kel_json_bits(__m128i m) {
    return static_cast<uint32_t>(_mm_movemask_epi8(m));
}

// Bytes that stop a plain string run. The two of kel_json_string_stop_set
// by name (asserted there): from the set, the compiler lays out the
// caller's loop worse.
static inline uint32_t kel_json_string_stops(__m128i v) {
    const __m128i m =
        _mm_or_si128(kel_json_eq(v, kel_json_quote_char), kel_json_eq(v, kel_json_backslash_char));
    return kel_json_bits(_mm_or_si128(m, kel_json_below(v, kel_json_string_min)));
}

// Both brackets of a kind, one compare: they differ in bit 5 only.
static inline __m128i kel_json_eq_pair(__m128i v, char with_bit5) {
    return kel_json_eq(_mm_or_si128(v, _mm_set1_epi8(0x20)), with_bit5);
}

// Bytes that do not continue a bare word.
static inline uint32_t kel_json_bare_stops(__m128i v) {
    __m128i m = _mm_or_si128(kel_json_below(v, kel_json_word_min),
                             kel_json_eq_pair(v, kel_json_object_close));
    return kel_json_bits(_mm_or_si128(m, kel_json_eq_set<kel_json_bare_stop_set>(v)));
}

// A cheaper superset of the same: every byte up to kel_json_loose_top, so
// also '!', '$' to '+' (rare in words), which the caller tells apart with
// the byte table.
static inline uint32_t kel_json_bare_stops_loose(__m128i v) {
    // Bytes up to the top and from DEL: one signed compare after adding one.
    const __m128i low = kel_json_below(_mm_add_epi8(v, _mm_set1_epi8(1)), kel_json_loose_top + 2);
    const __m128i m = _mm_or_si128(low, kel_json_eq_pair(v, kel_json_object_close));
    return kel_json_bits(_mm_or_si128(m, kel_json_eq_set<kel_json_loose_stop_set>(v)));
}

// Bytes that are not blanks.
static inline uint32_t kel_json_blank_stops(__m128i v) {
    return kel_json_bits(kel_json_eq_set<kel_json_blank_set>(v)) ^ 0xffff;
}

// Bytes that end a comment.
static inline uint32_t kel_json_comment_stops(__m128i v) {
    return kel_json_bits(kel_json_eq_set<kel_json_line_end_set>(v));
}

template <int kind>
static inline uint32_t kel_json_run_stops(__m128i v) {
    if constexpr (kind == KEL_JSON_RUN_STRING) return kel_json_string_stops(v);
    if constexpr (kind == KEL_JSON_RUN_BARE) return kel_json_bare_stops(v);
    if constexpr (kind == KEL_JSON_RUN_BLANK) return kel_json_blank_stops(v);
    return kel_json_comment_stops(v);
}

template <int kind>
static inline uint32_t kel_json_run_stops_at(const char *p) {
    return kel_json_run_stops<kind>(kel_json_load16(p));
}

// ---- Vectors of 16 and 32 bytes -------------------------------------------------
//
// The classifiers of the 16- and 32-byte paths are one template over the
// vector width, written with these few operations. Vectors go by reference:
// the templates are built without AVX (the skipping functions that inline
// them have it), and a 32-byte vector passed by value there would change
// the calling convention.
template <int width>
struct kel_json_vectors;

// The bytes that the classifiers compare against, each repeated over 32
// bytes. Their address is hidden from the compiler, which would otherwise
// rebuild every constant in a register in each block where too few
// registers stay free to keep them all; loaded, they fold into the
// compares or stay in registers where those are free.
inline constexpr uint8_t kel_json_splat_bytes[] = {
    kel_json_quote_char, kel_json_backslash_char, 0x20, kel_json_object_open, kel_json_object_close,
    kel_json_string_min, kel_json_word_min};

struct alignas(32) kel_json_splat_table {
    uint8_t rows[32][32];
    uint8_t index[256]; // the row of each byte, 0xff for none
};

static constexpr kel_json_splat_table kel_json_make_splats() {
    kel_json_splat_table t{};
    for (int c = 0; c < 256; c++)
        t.index[c] = 0xff;
    int n = 0;
    auto add = [&](int c) {
        if (t.index[c] != 0xff || n == 32) return;
        t.index[c] = static_cast<uint8_t>(n);
        for (int i = 0; i < 32; i++)
            t.rows[n][i] = static_cast<uint8_t>(c);
        n++;
    };
    for (uint8_t c : kel_json_splat_bytes)
        add(c);
    for (const kel_json_byte_set *set :
         {&kel_json_separator_set, &kel_json_odd_set, &kel_json_printable_blank_set,
          &kel_json_control_blank_set}) {
        for (size_t i = 0; i < set->size; i++)
            add(set->bytes[i]);
    }
    return t;
}

inline constexpr kel_json_splat_table kel_json_splats = kel_json_make_splats();

static constexpr bool kel_json_splats_whole() {
    for (uint8_t c : kel_json_splat_bytes) {
        if (kel_json_splats.index[c] == 0xff) return false;
    }
    for (const kel_json_byte_set *set :
         {&kel_json_separator_set, &kel_json_odd_set, &kel_json_printable_blank_set,
          &kel_json_control_blank_set}) {
        for (size_t i = 0; i < set->size; i++) {
            if (kel_json_splats.index[set->bytes[i]] == 0xff) return false;
        }
    }
    return true;
}
static_assert(kel_json_splats_whole(), "every byte the classifiers compare against has a row");

// `c` must be one of the bytes above (a constant where it is called).
static inline const uint8_t *kel_json_splat(int c) {
    const kel_json_splat_table *t = &kel_json_splats;
    const uint8_t row = kel_json_splats.index[static_cast<uint8_t>(c)];
    __asm__("" : "+r"(t));
    return t->rows[row];
}

template <>
struct kel_json_vectors<16> {
    using vec = __m128i;
    static void load(vec *v, const char *p) { *v = kel_json_load16(p); }
    static vec splat(int c) {
        return _mm_load_si128(reinterpret_cast<const vec *>(kel_json_splat(c)));
    }
    static void eq(vec *m, const vec &v, char c) { *m = _mm_cmpeq_epi8(v, splat(c)); }
    // Bytes below `bound` as signed values: below it, and every byte from 0x80.
    static void below(vec *m, const vec &v, int bound) { *m = _mm_cmplt_epi8(v, splat(bound)); }
    // Both brackets of a kind: they differ in bit 5 only.
    static void eq_pair(vec *m, const vec &v, char with_bit5) {
        *m = _mm_cmpeq_epi8(_mm_or_si128(v, splat(0x20)), splat(with_bit5));
    }
    static void or_in(vec *m, const vec &v) { *m = _mm_or_si128(*m, v); }
    // Each byte shifted left by `k` within its 16-bit lane: what crosses
    // into the next byte lands below bit 7.
    template <int k>
    static void shift_left(vec *m, const vec &v) {
        *m = _mm_slli_epi16(v, k);
    }
    static uint64_t bits(const vec &m) { return kel_json_bits(m); }
};

#if KEL_JSON_AVX2
template <>
struct kel_json_vectors<32> {
    using vec = __m256i;
    __attribute__((target("avx2"))) static void load(vec *v, const char *p) {
        *v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    __attribute__((target("avx2"))) static vec splat(int c) {
        return _mm256_load_si256(reinterpret_cast<const vec *>(kel_json_splat(c)));
    }
    __attribute__((target("avx2"))) static void eq(vec *m, const vec &v, char c) {
        *m = _mm256_cmpeq_epi8(v, splat(c));
    }
    __attribute__((target("avx2"))) static void below(vec *m, const vec &v, int bound) {
        *m = _mm256_cmpgt_epi8(splat(bound), v);
    }
    __attribute__((target("avx2"))) static void eq_pair(vec *m, const vec &v, char with_bit5) {
        *m = _mm256_cmpeq_epi8(_mm256_or_si256(v, splat(0x20)), splat(with_bit5));
    }
    __attribute__((target("avx2"))) static void or_in(vec *m, const vec &v) {
        *m = _mm256_or_si256(*m, v);
    }
    template <int k>
    __attribute__((target("avx2"))) static void shift_left(vec *m, const vec &v) {
        *m = _mm256_slli_epi16(v, k);
    }
    __attribute__((target("avx2"))) static uint64_t bits(const vec &m) {
        return uint32_t(_mm256_movemask_epi8(m));
    }
};
#endif

// Bytes of `set`, one compare each.
template <int width, const kel_json_byte_set &set>
static inline void kel_json_eq_set_w(typename kel_json_vectors<width>::vec *m,
                                     const typename kel_json_vectors<width>::vec &v) {
    using V = kel_json_vectors<width>;
    V::eq(m, v, static_cast<char>(set.bytes[0]));
    [&]<size_t... i>(std::index_sequence<i...>) {
        typename V::vec t;
        ((V::eq(&t, v, static_cast<char>(set.bytes[i + 1])), V::or_in(m, t)), ...);
    }
    (std::make_index_sequence<set.size - 1>());
}

// `f(at)` for the offset of each vector of a block, unrolled: the masks
// are then shifted into place by constants.
template <int width, class F>
static inline void kel_json_each_vector(F &&f) {
    [&]<int... k>(std::integer_sequence<int, k...>) {
        (f(k * width), ...);
    }
    (std::make_integer_sequence<int, 64 / width>());
}

// ---- Skipping 64 bytes at a time -------------------------------------------
//
// A container that the caller does not enter is passed over in blocks of
// 64 bytes, each classified at once into bit masks (one bit per byte):
// quotes, escapes and the in-string mask come from carry-free bit
// arithmetic, and only brackets and separators are visited one by one. The
// block path covers well-formed text; at anything that might be an error,
// a comment or a rare construct it hands over to the byte-by-byte rules
// with exactly the state they would have reached, either at the start of
// the block or on the structural byte in question, so every result, error
// and position stays that of the byte-by-byte scanner.

struct kel_json_block {
    // `refused`: what the block path leaves to the rules between tokens
    // besides the backslash (a comment, and every byte refused there).
    uint64_t quote, backslash, open, close, sep, word, ctl, refused, high;
};

// The masks of one block. `ctl` holds the control bytes, `odd` the comment
// character and DEL: what text seldom holds and what matters only in some
// places.
template <int width>
static inline void kel_json_classify_w(const char *p, kel_json_block *b) {
    using V = kel_json_vectors<width>;
    uint64_t q = 0, bs = 0, op = 0, cl = 0, sep = 0, lo = 0, blank = 0, ctl = 0, odd = 0;
    uint64_t high = 0, tnl = 0;
    // Each mask taken as bits at once, so that few vectors are live and the
    // constants stay in registers.
    kel_json_each_vector<width>([&](int at) {
        typename V::vec v, t;
        V::load(&v, p + at);
        V::eq(&t, v, kel_json_quote_char);
        q |= V::bits(t) << at;
        V::eq(&t, v, kel_json_backslash_char);
        bs |= V::bits(t) << at;
        V::eq_pair(&t, v, kel_json_object_open);
        op |= V::bits(t) << at;
        V::eq_pair(&t, v, kel_json_object_close);
        cl |= V::bits(t) << at;
        kel_json_eq_set_w<width, kel_json_separator_set>(&t, v);
        sep |= V::bits(t) << at;
        kel_json_eq_set_w<width, kel_json_odd_set>(&t, v);
        odd |= V::bits(t) << at;
        // Signed compares: bytes from 0x80 are below both bounds too.
        V::below(&t, v, kel_json_string_min);
        ctl |= V::bits(t) << at;
        V::below(&t, v, kel_json_word_min);
        lo |= V::bits(t) << at;
        kel_json_eq_set_w<width, kel_json_printable_blank_set>(&t, v);
        blank |= V::bits(t) << at;
        high |= V::bits(v) << at;
        kel_json_eq_set_w<width, kel_json_control_blank_set>(&t, v);
        tnl |= V::bits(t) << at;
    });
    b->quote = q;
    b->backslash = bs;
    b->open = op;
    b->close = cl;
    b->sep = sep;
    b->word = ~(lo | odd | q | bs | op | cl | sep | blank);
    b->high = high;
    b->ctl = ctl & ~high;
    // Between tokens only the blanks among the control bytes pass.
    b->refused = odd | high | (b->ctl & ~tnl);
}

struct kel_json_utf8 {
    uint64_t cont, ge_e0, ge_f0, ge_f8;
};

// Continuation bytes and the lead ranges, for blocks with bytes from 0x80
// (`high`): a byte mask reads the top bit of each byte, so shifting the
// bytes left reads bits 6 to 3, and the ranges are runs of leading ones.
static inline void kel_json_utf8_from_bits(uint64_t high, uint64_t b6, uint64_t b5, uint64_t b4,
                                           uint64_t b3, kel_json_utf8 *u) {
    u->cont = high & ~b6;
    u->ge_e0 = high & b6 & b5;
    u->ge_f0 = u->ge_e0 & b4;
    u->ge_f8 = u->ge_f0 & b3;
}

// Whether every lead byte among `high` is followed by exactly the
// continuation bytes it calls for, and nothing else is one; `due_in` marks
// the continuation bytes that a character before the first position still
// calls for.
static inline bool kel_json_utf8_whole(const kel_json_utf8 &u, uint64_t high, uint64_t due_in) {
    const uint64_t lead = high & ~u.cont;
    return ((lead << 1) | (u.ge_e0 << 2) | (u.ge_f0 << 3) | due_in) == u.cont && u.ge_f8 == 0;
}

// The continuation bytes that the characters at the end of the block still
// call for at the first positions of the next: `due_in` of its
// kel_json_utf8_whole().
static inline uint64_t kel_json_utf8_due_out(const kel_json_utf8 &u, uint64_t high) {
    const uint64_t lead = high & ~u.cont;
    return (lead >> 63) | (u.ge_e0 >> 62) | (u.ge_f0 >> 61);
}

// Whether every byte at a position of `escaped` from `p` may follow a
// backslash.
static inline bool kel_json_escapes_valid(const char *p, uint64_t escaped) {
    for (uint64_t e = escaped; e != 0; e &= e - 1) {
        if (!kel_json_bytes.escape[static_cast<uint8_t>(p[__builtin_ctzll(e)])]) return false;
    }
    return true;
}

// Bits 6 to 3 of each byte, for kel_json_utf8_from_bits().
template <int width>
static inline void kel_json_classify_utf8_w(const char *p, uint64_t high, kel_json_utf8 *u) {
    using V = kel_json_vectors<width>;
    uint64_t b6 = 0, b5 = 0, b4 = 0, b3 = 0;
    kel_json_each_vector<width>([&](int at) {
        typename V::vec v, s;
        V::load(&v, p + at);
        V::template shift_left<1>(&s, v);
        b6 |= V::bits(s) << at;
        V::template shift_left<2>(&s, v);
        b5 |= V::bits(s) << at;
        V::template shift_left<3>(&s, v);
        b4 |= V::bits(s) << at;
        V::template shift_left<4>(&s, v);
        b3 |= V::bits(s) << at;
    });
    kel_json_utf8_from_bits(high, b6, b5, b4, b3, u);
}

// What a block wholly inside a string needs, and nothing more.
struct kel_json_string_block {
    uint64_t quote, backslash, ctl, high;
};

// The masks of a block wholly inside a string.
template <int width>
static inline void kel_json_classify_string_w(const char *p, kel_json_string_block *b) {
    using V = kel_json_vectors<width>;
    uint64_t q = 0, bs = 0, lo = 0, high = 0;
    kel_json_each_vector<width>([&](int at) {
        typename V::vec v, m;
        V::load(&v, p + at);
        V::eq(&m, v, kel_json_quote_char);
        q |= V::bits(m) << at;
        V::eq(&m, v, kel_json_backslash_char);
        bs |= V::bits(m) << at;
        V::below(&m, v, kel_json_string_min);
        lo |= V::bits(m) << at;
        high |= V::bits(v) << at;
    });
    b->quote = q;
    b->backslash = bs;
    b->high = high;
    b->ctl = lo & ~high;
}

// The blocks whose class bits skipping has looked up ahead (null where a
// slot holds none), and their bits.
struct kel_json_ahead {
    const char *at[2];
#if KEL_JSON_AVX512
    alignas(64) uint8_t classes[2][64];
#endif
};

#if KEL_JSON_AVX512
// The 64-byte classifiers, in kel/utils/json-blocks-64.h (included at the
// end of this header).
static inline void kel_json_classify_avx512(const char *p, kel_json_block *b);
static inline void kel_json_classify_utf8_avx512(const char *p, uint64_t high, kel_json_utf8 *u);
static inline void kel_json_classify_string_avx512(const char *p, kel_json_string_block *b);
static inline uint64_t kel_json_escape_bytes_avx512(const char *p);
static inline void kel_json_classify_ahead_avx512(const char *p, const char *end, kel_json_ahead *a,
                                                  kel_json_block *b);
#endif

static inline int kel_json_fastest_path() {
#if KEL_JSON_AVX512
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("pclmul") &&
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("popcnt"))
        return KEL_JSON_PATH_64;
#endif
#if KEL_JSON_AVX2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul")) return KEL_JSON_PATH_32;
#endif
    return KEL_JSON_PATH_16;
}

// The classifiers of a path: the one template at 16 or 32 bytes, the
// assembly at 64.
template <int path>
static inline void kel_json_classify_as(const char *p, kel_json_block *b) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) return kel_json_classify_avx512(p, b);
#endif
    kel_json_classify_w<path == KEL_JSON_PATH_16 ? 16 : 32>(p, b);
}

template <int path>
static inline void kel_json_classify_utf8_as(const char *p, uint64_t high, kel_json_utf8 *u) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) return kel_json_classify_utf8_avx512(p, high, u);
#endif
    kel_json_classify_utf8_w<path == KEL_JSON_PATH_16 ? 16 : 32>(p, high, u);
}

template <int path>
static inline void kel_json_classify_string_as(const char *p, kel_json_string_block *b) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) return kel_json_classify_string_avx512(p, b);
#endif
    kel_json_classify_string_w<path == KEL_JSON_PATH_16 ? 16 : 32>(p, b);
}

#if KEL_JSON_AVX2
// The bytes that may follow a backslash, as two look-ups of 16: a bit per
// high nibble that holds any, and for each low nibble the high nibbles it
// goes with. Made from the escape table, which it must give back exactly.
struct alignas(16) kel_json_nibble_table {
    uint8_t low[16], high[16];
};

static constexpr kel_json_nibble_table kel_json_make_escape_nibbles() {
    kel_json_nibble_table t{};
    int bits = 0;
    for (int h = 0; h < 16; h++) {
        for (int l = 0; l < 16; l++) {
            if (!kel_json_bytes.escape[h * 16 + l]) continue;
            if (t.high[h] == 0) t.high[h] = static_cast<uint8_t>(bits < 8 ? 1 << bits++ : 0);
            t.low[l] = static_cast<uint8_t>(t.low[l] | t.high[h]);
        }
    }
    return t;
}

inline constexpr kel_json_nibble_table kel_json_escape_nibbles = kel_json_make_escape_nibbles();

static constexpr bool kel_json_nibbles_exact(const kel_json_nibble_table &t) {
    for (int c = 0; c < 256; c++) {
        if (((t.low[c & 15] & t.high[c >> 4]) != 0) != (kel_json_bytes.escape[c] != 0))
            return false;
    }
    return true;
}
static_assert(kel_json_nibbles_exact(kel_json_escape_nibbles),
              "the bytes allowed after a backslash fall in at most eight high nibbles");

__attribute__((target("avx2"))) static inline uint64_t kel_json_escape_bytes_avx2(const char *p) {
    const __m128i *t = reinterpret_cast<const __m128i *>(&kel_json_escape_nibbles);
    const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(t));
    const __m256i high = _mm256_broadcastsi128_si256(_mm_load_si128(t + 1));
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    uint64_t allowed = 0;
    for (int at = 0; at < 64; at += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + at));
        const __m256i l = _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble));
        const __m256i h =
            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
        const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256());
        allowed |= uint64_t(~uint32_t(_mm256_movemask_epi8(none))) << at;
    }
    return allowed;
}
#endif

// Whether every byte at a position of `escaped` from `p` may follow a
// backslash: one look-up for the whole block on the wider paths (with no
// branch on how many escapes it holds), one per escape on the 16-byte one.
template <int path>
static inline bool kel_json_escapes_valid_as(const char *p, uint64_t escaped) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64)
        return (escaped & ~kel_json_escape_bytes_avx512(p)) == 0;
#endif
#if KEL_JSON_AVX2
    if constexpr (path == KEL_JSON_PATH_32) return (escaped & ~kel_json_escape_bytes_avx2(p)) == 0;
#endif
    return kel_json_escapes_valid(p, escaped);
}

// Bit i set when an odd number of bits at or below i are set in `x`.
static inline uint64_t kel_json_prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// Positions that follow an escaping backslash. `carry` tells whether the
// first byte is escaped and receives the same for the next block. Runs of
// backslashes escape every other byte; whether a run starts on an even or
// an odd bit decides which, and an add carries that through the run.
static inline uint64_t kel_json_escaped(uint64_t backslash, uint64_t *carry) {
    const uint64_t even = 0x5555555555555555ull;
    backslash &= ~*carry;
    const uint64_t follows = (backslash << 1) | *carry;
    const uint64_t odd_starts = backslash & ~even & ~follows;
    uint64_t even_runs;
    *carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
    return (even ^ (even_runs << 1)) & follows;
}

// The end of a string body that starts at `p`, from the 16 bytes there
// alone: its closing quote, when every byte before it is plain, part of a
// valid escape or of a whole multi-byte character; null when the rules or a
// longer scan must judge (the quote is further on, or a control byte, a bad
// escape or a broken character comes first). One load, so that a string
// with escapes or multi-byte characters costs no more steps than one without.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static const char *
kel_json_string_end16(const char *p) {
    const __m128i w = kel_json_load16(p);
    const uint32_t quotes = kel_json_bits(kel_json_eq(w, kel_json_quote_char));
    const uint32_t bslash = kel_json_bits(kel_json_eq(w, kel_json_backslash_char));
    const uint32_t high = kel_json_bits(w);
    // A signed compare: bytes from 0x80 are below the bound too.
    const uint32_t ctl = kel_json_bits(kel_json_below(w, kel_json_string_min)) & ~high;
    uint64_t carry = 0;
    const uint32_t escaped = static_cast<uint32_t>(kel_json_escaped(bslash, &carry));
    const uint32_t closing = quotes & ~escaped;
    if (closing == 0) return nullptr;
    const uint32_t before = (closing & (0 - closing)) - 1;
    if (ctl & before) return nullptr;
    if (high & before) {
        // Each lead byte is followed by exactly the continuation bytes it
        // calls for, all before the quote (as the block path checks them).
        kel_json_utf8 u;
        kel_json_utf8_from_bits(
            high & before, kel_json_bits(_mm_slli_epi16(w, 1)), kel_json_bits(_mm_slli_epi16(w, 2)),
            kel_json_bits(_mm_slli_epi16(w, 3)), kel_json_bits(_mm_slli_epi16(w, 4)), &u);
        if (!kel_json_utf8_whole(u, high & before, 0)) return nullptr;
    }
    if (!kel_json_escapes_valid(p, escaped & before)) return nullptr;
    return p + __builtin_ctz(closing);
}

#if KEL_JSON_AVX2
// The same by one carry-less multiply by all ones.
__attribute__((target("pclmul"))) static inline uint64_t kel_json_prefix_xor_clmul(uint64_t x) {
    const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                           _mm_set1_epi8(char(0xff)), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}
#endif

template <int path>
static inline uint64_t kel_json_prefix_xor_as(uint64_t x) {
#if KEL_JSON_AVX2
    if constexpr (path != KEL_JSON_PATH_16) return kel_json_prefix_xor_clmul(x);
#endif
    return kel_json_prefix_xor(x);
}

// Whether the bytes of a block at `p` among `within`, all inside a string,
// are what a string may hold: no control byte, every multi-byte character
// whole (with `due_in` continuation bytes at the first positions), every
// escape allowed. Fills `*u` for the bytes from 0x80 among `within`.
template <int path>
static inline bool kel_json_string_bytes_valid_as(const char *p, const kel_json_string_block &sb,
                                                  uint64_t within, uint64_t escaped,
                                                  uint64_t due_in, kel_json_utf8 *u) {
    const uint64_t high = sb.high & within;
    kel_json_classify_utf8_as<path>(p, high, u);
    // All three every time: which of them a block needs comes in no order
    // that a branch would guess.
    return int((sb.ctl & within) == 0) & int(kel_json_utf8_whole(*u, high, due_in)) &
           int(kel_json_escapes_valid_as<path>(p, escaped & within));
}

// What skipping needs of a block before it visits the brackets, and what
// the block hands on to the next.
struct kel_json_block_scan {
    uint64_t in_str, word, starts, parity, open, brackets, seps;
    // Carried to the next block: first byte escaped, continuation bytes due.
    uint64_t escaped_out, utf8_out;
    bool bail; // the rules must take the block
};

// The classes of the block at `p`; on the widest path from the look-up
// ahead, which then looks up the two blocks after it.
template <int path>
static inline void kel_json_classify_ahead_as(const char *p, const char *end, kel_json_ahead *a,
                                              kel_json_block *b) {
#if KEL_JSON_AVX512
    if constexpr (path == KEL_JSON_PATH_64) return kel_json_classify_ahead_avx512(p, end, a, b);
#endif
    (void)end;
    (void)a;
    kel_json_classify_as<path>(p, b);
}

// The scan of the block at `p`, given its classes and what the block
// before hands on: inside a string, first byte escaped, continuation bytes
// due, inside a bare word.
template <int path>
static inline void kel_json_scan_classified_as(const char *p, const kel_json_block &b,
                                               uint64_t in_string, uint64_t escaped_in,
                                               uint64_t utf8_in, uint64_t word_in,
                                               kel_json_block_scan *s) {
    // Escapes are worked out only where there are backslashes: most blocks
    // hold none, and the carry through them is the longest chain from one
    // block to the next.
    uint64_t escaped = 0;
    s->escaped_out = 0;
    s->utf8_out = 0;
    if ((b.backslash | escaped_in) != 0) {
        s->escaped_out = escaped_in;
        escaped = kel_json_escaped(b.backslash, &s->escaped_out);
    }
    const uint64_t quote = b.quote & ~escaped;
    const uint64_t in_str = kel_json_prefix_xor_as<path>(quote) ^ (0 - in_string);
    const uint64_t content = in_str & ~quote;
    const uint64_t outside = ~(in_str | quote);
    const uint64_t word = b.word & outside;
    const uint64_t word_before = (word << 1) | word_in;
    // Outside strings: backslashes, bytes from 0x80, comments and DEL;
    // inside: control bytes; and a bracket right after a word byte, which
    // belongs to the word.
    bool bail = ((b.ctl & content) | (outside & (b.backslash | b.refused)) |
                 (b.open & outside & word_before)) != 0;
    if ((b.high | utf8_in) != 0 && !bail) {
        kel_json_utf8 u;
        kel_json_classify_utf8_as<path>(p, b.high, &u);
        bail = !kel_json_utf8_whole(u, b.high, utf8_in);
        s->utf8_out = kel_json_utf8_due_out(u, b.high);
    }
    if (escaped != 0 && !bail) bail = !kel_json_escapes_valid_as<path>(p, escaped);
    s->bail = bail;
    s->in_str = in_str;
    s->word = word;
    // Token starts: bare words and opening quotes.
    s->starts = (word & ~word_before) | (quote & in_str);
    s->parity = kel_json_prefix_xor_as<path>(s->starts);
    s->open = b.open & outside;
    s->brackets = s->open | (b.close & outside);
    s->seps = b.sep & outside;
}

// Skips from `*cur`, scanner state __STRUCT with `*depth` >= 1, while 64
// bytes remain. Returns with the state of the byte-by-byte rules at the
// new `*cur`: past the bracket that brought `*depth` back to 0; on a
// structural byte that the rules must judge (`*fast_from` is then moved
// past it); at the start of a block that needs them (`*fast_from` past the
// block); or at the last block boundary before `end`.
template <int path>
static inline void kel_json_skip_blocks_as(const char **cur, const char *end, const char **tok,
                                           uint32_t *state, uint32_t *depth, uint32_t *utf8_remain,
                                           uint64_t *array_stack, const char **fast_from) {
    const char *p = *cur;
    uint32_t flag = *state & __FLAGS;
    uint32_t d = *depth;
    const char *last = *tok;
    // Carried from block to block: inside a string, first byte escaped,
    // continuation bytes due at the first positions, inside a bare word.
    uint64_t in_string = 0, escaped_in = 0, utf8_in = 0, word_in = 0;
    // Whether the last block lay wholly inside a string: only then is the
    // next one likely to, and worth the cheaper test first.
    bool string_run = false;
    // The kinds of the first 64 levels, kept in a register: deeper levels
    // are left to the rules, so the block path never reaches past it.
    uint64_t kinds = array_stack[0];
    const char *at; // where the rules take over
    kel_json_ahead ahead;
    ahead.at[0] = ahead.at[1] = nullptr;

    while (end - p >= 64) {
        if (string_run) {
            // Most blocks of a long string hold no closing quote: those need
            // only the string's own masks.
            kel_json_string_block sb;
            kel_json_classify_string_as<path>(p, &sb);
            uint64_t escaped_out = escaped_in, utf8_out = 0;
            const uint64_t escaped = kel_json_escaped(sb.backslash, &escaped_out);
            if ((sb.quote & ~escaped) == 0) {
                kel_json_utf8 u;
                const bool valid =
                    kel_json_string_bytes_valid_as<path>(p, sb, ~uint64_t(0), escaped, utf8_in, &u);
                utf8_out = kel_json_utf8_due_out(u, sb.high);
                if (!valid) {
                    *fast_from = p + 64;
                    at = p;
                    goto hand_over;
                }
                escaped_in = escaped_out;
                utf8_in = utf8_out;
                p += 64;
                continue;
            }
            string_run = false;
        }
        kel_json_block_scan sc;
        {
            kel_json_block b;
            kel_json_classify_ahead_as<path>(p, end, &ahead, &b);
            kel_json_scan_classified_as<path>(p, b, in_string, escaped_in, utf8_in, word_in, &sc);
        }
        if (sc.bail) {
            *fast_from = p + 64;
            at = p;
            goto hand_over;
        }

        {
            // Outside arrays each token start toggles the key flag, so the
            // flag at a position is the parity of the starts before it
            // against `key_base`, set at the last bracket.
            const uint64_t in_str = sc.in_str, word = sc.word;
            const uint64_t starts = sc.starts, parity = sc.parity, open = sc.open;
            const uint64_t brackets = sc.brackets;
            uint64_t seps = sc.seps;
            uint64_t key_base = (flag & __KEY_FLAG) ? ~uint64_t(0) : 0;
            int i = 64; // position of the bracket being handled, 64 for the block end
            bool key = false;

            for (uint64_t ev = brackets;; ev &= ev - 1) {
                // Separators since the last bracket need a key before them,
                // at a level that is not an array. The bits below the next
                // bracket, or all of them when there is none.
                const uint64_t before = (ev & (0 - ev)) - 1;
                const uint64_t seg = seps & before;
                const uint64_t key_mask = (flag & __ARRAY_FLAG) ? 0 : (parity ^ key_base);
                const uint64_t bad_sep = seg & ~key_mask;
                if (bad_sep != 0) {
                    i = __builtin_ctzll(bad_sep);
                    goto stop;
                }
                seps &= ~before;
                if (ev == 0) break;
                i = __builtin_ctzll(ev);

                // Opening and closing brackets come in no order that a
                // branch would guess: both are worked out by arithmetic. The
                // mask tells them apart sooner than the byte would.
                const uint8_t c = static_cast<uint8_t>(p[i]);
                const uint32_t is_open = static_cast<uint32_t>(open >> i) & 1;
                // Bit 5 is clear in the brackets of arrays only (asserted
                // with the characters).
                const uint32_t is_square = ((c >> 5) & 1) ^ 1;
                const uint32_t holder_is_array = (flag / __ARRAY_FLAG) & 1;
                key = holder_is_array ? (flag & __KEY_FLAG) != 0
                                      : (((parity ^ key_base) >> i) & 1) != 0;
                // A container is a value: a key must be waiting for it; a
                // closing bracket must be of the level's kind, with no key
                // waiting. Beyond 64 levels the rules take the bracket.
                const bool bad = d > 64 || (is_open ? (!holder_is_array && !key)
                                                    : (is_square != holder_is_array || key));
                if (bad) goto stop;
                if (!is_open && d == 1) {
                    // Back at the iterator's own level: the rules go on
                    // after the bracket.
                    flag = kel_json_flags_back(kel_json_flags_with_key_bit(flag, 0));
                    d = 0;
                    const uint64_t m = (starts | open) & ((uint64_t(1) << i) - 1);
                    if (m != 0) last = p + 63 - __builtin_clzll(m);
                    in_string = escaped_in = utf8_in = word_in = 0;
                    at = p + i + 1;
                    goto hand_over;
                }
                // Opening: record the holder's kind at bit d-1. Closing: the
                // kind of the level that continues is read at bit d-2.
                const uint32_t push = (d - 1) & 63;
                const uint64_t written =
                    (kinds & ~(uint64_t(1) << push)) | (uint64_t(holder_is_array) << push);
                const uint32_t popped = (kinds >> ((d - 2) & 63)) & 1;
                kinds = is_open ? written : kinds;
                const uint32_t new_array = is_open ? is_square : popped;
                const uint32_t new_key = (is_open && holder_is_array && key) ? __KEY_FLAG : 0;
                flag = kel_json_flags_at_bracket(flag, new_key, new_array);
                d = is_open ? d + 1 : d - 1;
                key_base = ((new_key ? 1 : 0) ^ ((parity >> i) & 1)) ? ~uint64_t(0) : 0;
            }

            // The key flag at the end of the block, then on to the next.
            {
                const uint32_t key_end = (flag & __ARRAY_FLAG)
                                             ? (flag & __KEY_FLAG)
                                             : uint32_t((parity ^ key_base) >> 63) * __KEY_FLAG;
                flag = kel_json_flags_with_key_bit(flag, key_end);
                const uint64_t m = starts | open;
                last = m != 0 ? p + 63 - __builtin_clzll(m | 1) : last;
            }
            in_string = in_str >> 63;
            string_run = in_str == ~uint64_t(0);
            escaped_in = sc.escaped_out;
            utf8_in = sc.utf8_out;
            word_in = word >> 63;
            p += 64;
            continue;

        stop:
            // On byte i, in __STRUCT, for the rules to judge.
            if (!(flag & __ARRAY_FLAG)) {
                key = (((parity ^ key_base) >> i) & 1) != 0;
                flag = kel_json_flags_with_key(flag, key);
            }
            const uint64_t m = (starts | open) & ((uint64_t(1) << i) - 1);
            if (m != 0) last = p + 63 - __builtin_clzll(m);
            in_string = escaped_in = utf8_in = word_in = 0;
            *fast_from = p + i + 1;
            at = p + i;
            goto hand_over;
        }
    }
    at = p;

hand_over:
    // The state of the rules at `at`.
    array_stack[0] = kinds;
    *cur = at;
    *tok = last;
    *depth = d;
    uint32_t s = __STRUCT;
    if (in_string) {
        if (escaped_in) {
            s = __ESC;
        } else if (utf8_in) {
            s = __UTF8;
            *utf8_remain = static_cast<uint32_t>(__builtin_ctzll(~utf8_in));
        } else {
            s = __STRING;
        }
    } else if (word_in) {
        s = __BARE;
    }
    *state = s | flag;
}

// Everything inlined into each, so that the classification compiles to the
// wider instructions; each built once, for the blocks of a text and for its
// tail.
__attribute__((flatten, noinline)) static void
kel_json_skip_blocks_sse2(const char **cur, const char *end, const char **tok, uint32_t *state,
                          uint32_t *depth, uint32_t *utf8_remain, uint64_t *array_stack,
                          const char **fast_from) {
    kel_json_skip_blocks_as<KEL_JSON_PATH_16>(cur, end, tok, state, depth, utf8_remain, array_stack,
                                              fast_from);
}
#if KEL_JSON_AVX2
__attribute__((target("avx2,pclmul"), flatten, noinline)) static void
kel_json_skip_blocks_avx2(const char **cur, const char *end, const char **tok, uint32_t *state,
                          uint32_t *depth, uint32_t *utf8_remain, uint64_t *array_stack,
                          const char **fast_from) {
    kel_json_skip_blocks_as<KEL_JSON_PATH_32>(cur, end, tok, state, depth, utf8_remain, array_stack,
                                              fast_from);
}
#endif
#if KEL_JSON_AVX512
__attribute__((target(KEL_JSON_TARGET_64), flatten, noinline)) static void
kel_json_skip_blocks_avx512(const char **cur, const char *end, const char **tok, uint32_t *state,
                            uint32_t *depth, uint32_t *utf8_remain, uint64_t *array_stack,
                            const char **fast_from) {
    kel_json_skip_blocks_as<KEL_JSON_PATH_64>(cur, end, tok, state, depth, utf8_remain, array_stack,
                                              fast_from);
}
#endif

static inline void kel_json_skip_blocks_here(const char **cur, const char *end, const char **tok,
                                             uint32_t *state, uint32_t *depth,
                                             uint32_t *utf8_remain, uint64_t *array_stack,
                                             const char **fast_from) {
    switch (kel_json_fastest_path()) {
#if KEL_JSON_AVX512
    case KEL_JSON_PATH_64:
        kel_json_skip_blocks_avx512(cur, end, tok, state, depth, utf8_remain, array_stack,
                                    fast_from);
        return;
#endif
#if KEL_JSON_AVX2
    case KEL_JSON_PATH_32:
        kel_json_skip_blocks_avx2(cur, end, tok, state, depth, utf8_remain, array_stack, fast_from);
        return;
#endif
    default:
        kel_json_skip_blocks_sse2(cur, end, tok, state, depth, utf8_remain, array_stack, fast_from);
    }
}

// The last bytes of a text, fewer than 64, as one block: copied with blanks
// after them, which end a word, continue a string and are passed over
// between tokens, so that what the scan finds among the text's own bytes is
// what it would find there in a longer text. It stops only on those bytes,
// where the results are moved back into the text; a container still open at
// the end is an error there, which the rules then raise whatever the state
// (they need only where the last token started); a block that the rules
// must take is left to them to the end.
static_assert(kel_json_is_blank(' ') && kel_json_bytes.string[' '] == KEL_JSON_STRING_PLAIN,
              "the tail is padded with a blank that strings hold");
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static void
kel_json_skip_tail(const char **cur, const char *end, const char **tok, uint32_t *state,
                   uint32_t *depth, uint32_t *utf8_remain, uint64_t *array_stack,
                   const char **fast_from) {
    const char *const text = *cur;
    const size_t n = static_cast<size_t>(end - text);
    // 16 bytes at a time, the last 16 of the text overlapping the others:
    // the rules send fewer to the byte-by-byte scan.
    alignas(16) char block[64];
    const __m128i blanks = _mm_set1_epi8(' ');
    for (int k = 0; k < 64; k += 16)
        _mm_store_si128(reinterpret_cast<__m128i *>(block + k), blanks);
    for (size_t k = 0; k + 16 < n; k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + k), kel_json_load16(text + k));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + n - 16), kel_json_load16(end - 16));
    const char *at = block, *last = nullptr, *refused = nullptr;
    kel_json_skip_blocks_here(&at, block + sizeof(block), &last, state, depth, utf8_remain,
                              array_stack, &refused);
    const size_t i = static_cast<size_t>(at - block);
    *cur = i <= n ? text + i : end;
    if (last != nullptr) *tok = text + (last - block);
    if (refused != nullptr) {
        const size_t r = static_cast<size_t>(refused - block);
        *fast_from = r <= n ? text + r : end;
    }
}

static inline void kel_json_skip_blocks(const char **cur, const char *end, const char **tok,
                                        uint32_t *state, uint32_t *depth, uint32_t *utf8_remain,
                                        uint64_t *array_stack, const char **fast_from) {
    if (end - *cur >= 64)
        kel_json_skip_blocks_here(cur, end, tok, state, depth, utf8_remain, array_stack, fast_from);
    else
        kel_json_skip_tail(cur, end, tok, state, depth, utf8_remain, array_stack, fast_from);
}

// A string body 64 bytes at a time while 64 remain, from `p`, where a
// character starts: the escapes and the in-string masks of the skipping
// path, within one block. Returns the closing quote when every byte before
// it is valid; otherwise null, with `*resume` where a character starts
// among the last 64 bytes, or null when the rules must judge. A block ends
// before an escape or a multi-byte character that it would cut, so that
// the next one starts clean and nothing is carried.
template <int path>
static inline const char *kel_json_string_blocks_as(const char *p, const char *end,
                                                    const char **resume) {
    *resume = nullptr;
    while (end - p >= 64) {
        kel_json_string_block sb;
        kel_json_classify_string_as<path>(p, &sb);
        uint64_t cut_escape = 0;
        const uint64_t escaped = kel_json_escaped(sb.backslash, &cut_escape);
        const uint64_t closing = sb.quote & ~escaped;
        const uint64_t before = closing != 0 ? (closing & (0 - closing)) - 1 : ~uint64_t(0);
        kel_json_utf8 u;
        if (!kel_json_string_bytes_valid_as<path>(p, sb, before, escaped, 0, &u)) return nullptr;
        if (closing != 0) return p + __builtin_ctzll(closing);
        const uint64_t lead = sb.high & ~u.cont;
        const uint64_t cut = (lead & (uint64_t(1) << 63)) | (u.ge_e0 & (uint64_t(3) << 62)) |
                             (u.ge_f0 & (uint64_t(7) << 61)) | (cut_escape << 63);
        p += cut != 0 ? __builtin_ctzll(cut) : 64;
    }
    *resume = p;
    return nullptr;
}

#if KEL_JSON_AVX2
__attribute__((target("avx2,pclmul"), flatten, noinline)) static const char *
kel_json_string_blocks_avx2(const char *p, const char *end, const char **resume) {
    return kel_json_string_blocks_as<KEL_JSON_PATH_32>(p, end, resume);
}
#endif
#if KEL_JSON_AVX512
__attribute__((target(KEL_JSON_TARGET_64), flatten, noinline)) static const char *
kel_json_string_blocks_avx512(const char *p, const char *end, const char **resume) {
    return kel_json_string_blocks_as<KEL_JSON_PATH_64>(p, end, resume);
}
#endif
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static const char *
kel_json_string_blocks(const char *p, const char *end, const char **resume) {
    switch (kel_json_fastest_path()) {
#if KEL_JSON_AVX512
    case KEL_JSON_PATH_64: return kel_json_string_blocks_avx512(p, end, resume);
#endif
#if KEL_JSON_AVX2
    case KEL_JSON_PATH_32: return kel_json_string_blocks_avx2(p, end, resume);
#endif
    default: return kel_json_string_blocks_as<KEL_JSON_PATH_16>(p, end, resume);
    }
}

// For kel_json_next_steps(), on the iterator's container just opened (depth
// 1, between tokens, no error) that ends within the last 16 to 63 bytes of
// the text: skips it as the rules would (kel_json_skip_tail() from the same
// state) and moves `*cur` past it, `*flag` to the level's flags and `*tok`
// to where the last token in it started, where it holds any. False,
// with nothing changed, where the container does not end there or the rules
// must judge something in it: they then start again from the record.
static inline bool kel_json_skip_short(const struct kel_json *iter, const char **cur,
                                       uint32_t *flag, const char **tok) {
    const char *c = *cur;
    const char *const end = iter->end;
    if (end - c >= 64 || end - c < 16) return false;
    const char *last = *tok, *fast_from = c;
    uint32_t state = __STRUCT | *flag, depth = iter->depth, utf8_remain = 0;
    uint64_t kinds = 0;
    kel_json_skip_tail(&c, end, &last, &state, &depth, &utf8_remain, &kinds, &fast_from);
    if (depth != 0) return false;
    *cur = c;
    *flag = state & __FLAGS;
    *tok = last;
    return true;
}

// kel_json_next() on a text with more than 33 bytes left, between tokens or
// fresh: the blanks and separators before the token are taken two or one
// byte at a time, and one vector over the token finds its end. It takes a
// string, a bare word, an opening bracket, the closing bracket of a
// sub-iterator's container and the bracket on which a sub-iterator
// stopped; everything else goes to kel_json_next_steps() from the
// unchanged record.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline int
kel_json_next_vectors(struct kel_json *iter, const char **value) {
    const char *const start = iter->cur;
    const uint32_t state = iter->state;
    const uint32_t kind = state & (~uint32_t(__FLAGS) | __ERROR_SYSTEM);
    const char *cur = start;
    uint32_t flag = state & __FLAGS;
    if (kind == __NONE) {
        flag = kel_json_fresh_flags(state);
    } else if (iter->depth != 0 && !kel_json_step_back(iter, &cur, &flag)) {
        return kel_json_next_steps(iter, value);
    }
    // Blanks and separators before the token: most runs are ", " or
    // ": ", taken in one compare each; anything further goes a byte at
    // a time.
    const auto &lead = kel_json_bytes.lead;
    uint16_t pair;
    memcpy(&pair, cur, 2);
    const char *tok = cur;
    uint32_t seps = 0;
    if (pair == (',' | ' ' << 8)) {
        tok += 2;
    } else if (pair == (':' | ' ' << 8)) {
        tok += 2;
        seps = 2;
    }
    for (uint32_t k; (k = lead[static_cast<uint8_t>(*tok)]) != 0;) {
        seps |= k;
        if (++tok == cur + 16) return kel_json_next_steps(iter, value);
    }
    if (seps & 2) {
        if (!kel_json_sep_fits(flag)) return kel_json_next_steps(iter, value);
        flag = kel_json_flags_holding_pairs(flag);
    }
    const uint8_t c = static_cast<uint8_t>(*tok);
    const char *q;
    if (c == kel_json_quote_char) {
        // The first stop within 16 bytes, or else on from there.
        const uint32_t m = kel_json_string_stops(kel_json_load16(tok + 1)) | 0x10000;
        q = tok + 1 + __builtin_ctz(m);
        if (m == 0x10000 || *q != kel_json_quote_char) {
            const char *e = m != 0x10000 ? kel_json_string_end16(tok + 1) : nullptr;
            q = e != nullptr ? e : kel_json_scan_string(q, iter->end);
            if (q == nullptr) return kel_json_next_steps(iter, value);
        }
        q++;
    } else {
        const uint8_t cls = kel_json_bytes.structural[c];
        if (cls == KEL_JSON_STRUCT_BARE) {
            // The first byte that may end the word within 16 bytes, or
            // the byte after them; on from there if it does not.
            const uint32_t m = kel_json_bare_stops_loose(kel_json_load16(tok + 1));
            q = tok + 1 + __builtin_ctz(m | 0x10000);
            if (kel_json_bytes.bare[static_cast<uint8_t>(*q)] != KEL_JSON_BARE_END) {
                q = kel_json_run_bare(q, iter->end);
                if (q == iter->end ||
                    kel_json_bytes.bare[static_cast<uint8_t>(*q)] != KEL_JSON_BARE_END)
                    return kel_json_next_steps(iter, value);
            }
        } else if (cls == KEL_JSON_STRUCT_OPEN) {
            if (!kel_json_open_fits(flag)) return kel_json_next_steps(iter, value);
            return kel_json_took_open(iter, tok, flag, value);
        } else if (cls == KEL_JSON_STRUCT_CLOSE) {
            // The end of a sub-iterator's container.
            if (!kel_json_close_fits(flag, c) || iter->parent == nullptr)
                return kel_json_next_steps(iter, value);
            return kel_json_took_close(iter, start, tok, flag, value);
        } else {
            return kel_json_next_steps(iter, value);
        }
    }
    return kel_json_took_token(iter, tok, q, flag, value);
}
#endif

#include "kel/utils/json-blocks-64.h"
