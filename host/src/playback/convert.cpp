#include "playback/convert.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kel/param/audio/raw.h"

namespace {

double clamp_unit(double v) {
    // NaN is the one value unequal to itself. It would fail both range tests below and pass
    // through unchanged.
    if (!(v == v)) return 0.0; // NaN
    if (v > 1.0) return 1.0;
    if (v < -1.0) return -1.0;
    return v;
}

// Full scale is 2^(bits-1), so -1.0 is the most negative code and +1.0 clamps
// to the most positive one.
template <int Bits>
int64_t quantize(double v) {
    // For 16 bits scale is 32768 and max 32767: 0.5 gives 16384, -1.0 gives -32768, and 1.0
    // reaches 32768 and is held at 32767.
    constexpr double scale = double(int64_t(1) << (Bits - 1));
    constexpr double max = scale - 1.0;
    double s = clamp_unit(v) * scale;
    if (s >= max) return int64_t(max);
    if (s <= -scale) return -int64_t(scale);
    // In the default rounding mode halves go to the even step: 2.5 becomes 2 and 3.5 becomes 4.
    return int64_t(std::nearbyint(s));
}

// Shifts pick the bytes from the lowest up, so the result doesn't depend on the host's byte order
// or on the alignment of p. 0x010203 in three big-endian bytes puts 03 at p[2] first and ends as
// 01 02 03.
template <int Bytes, bool BigEndian>
void put(uint64_t u, uint8_t *p) {
    for (int i = 0; i < Bytes; i++) {
        uint8_t b = uint8_t(u >> (8 * i));
        if (BigEndian)
            p[Bytes - 1 - i] = b;
        else
            p[i] = b;
    }
}

template <int Bits, int Bytes, bool Unsigned, bool BigEndian>
void store_int(double v, uint8_t *p) {
    int64_t q = quantize<Bits>(v);
    // Moves the signed range up to start at zero: for 8 bits -128..127 becomes 0..255, with
    // silence at 128.
    if (Unsigned) q += int64_t(1) << (Bits - 1);
    // A negative code wraps to its two's complement, and put keeps the low bytes. In S24_32 the
    // fourth byte is therefore sign extension: -1 is stored as four FF bytes.
    put<Bytes, BigEndian>(uint64_t(q), p);
}

// Floats keep what they are given, beyond full scale too: a float sink takes
// a float file's samples unchanged.
template <bool BigEndian>
void store_f32(double v, uint8_t *p) {
    float f = float(v);
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    put<4, BigEndian>(u, p);
}

template <bool BigEndian>
void store_f64(double v, uint8_t *p) {
    double d = v;
    uint64_t u;
    std::memcpy(&u, &d, sizeof(u));
    put<8, BigEndian>(u, p);
}

// Whole words are loaded at once: the reader of the sink tap loads every
// sample it takes, at up to tens of millions a second.
template <int Bytes, bool BigEndian>
uint64_t get(const uint8_t *p) {
    // True when the format's byte order differs from the host's. The loop for one and three bytes
    // needs no swap, as it places each byte by its significance.
    constexpr bool swap = BigEndian != (std::endian::native == std::endian::big);
    if constexpr (Bytes == 2 || Bytes == 4 || Bytes == 8) {
        using word = std::conditional_t<Bytes == 2, uint16_t,
                                        std::conditional_t<Bytes == 4, uint32_t, uint64_t>>;
        word w;
        // memcpy allows p at any alignment, which a cast to a word pointer would not.
        std::memcpy(&w, p, Bytes);
        if constexpr (swap && Bytes == 2) w = __builtin_bswap16(w);
        if constexpr (swap && Bytes == 4) w = __builtin_bswap32(w);
        if constexpr (swap && Bytes == 8) w = __builtin_bswap64(w);
        return w;
    } else {
        uint64_t u = 0;
        for (int i = 0; i < Bytes; i++)
            u |= uint64_t(BigEndian ? p[Bytes - 1 - i] : p[i]) << (8 * i);
        return u;
    }
}

// Bits above `Bits` are ignored: signed codes are sign-extended from the
// code's own top bit, so S24_32 reads only its low three bytes.
template <int Bits, int Bytes, bool Unsigned, bool BigEndian>
double load_int(const uint8_t *p) {
    constexpr double scale = double(int64_t(1) << (Bits - 1));
    constexpr uint64_t mask = (uint64_t(1) << Bits) - 1;
    uint64_t u = get<Bytes, BigEndian>(p) & mask;
    // The signed case shifts the code's top bit to bit 63 and back, which copies it downwards:
    // 24-bit 0xFFFFFF becomes -1. The unsigned case takes off the offset, so U8 0 gives -128 and
    // loads as -1.0.
    int64_t q = Unsigned ? int64_t(u) - (int64_t(1) << (Bits - 1))
                         : int64_t(u << (64 - Bits)) >> (64 - Bits);
    return double(q) / scale;
}

template <bool BigEndian>
double load_f32(const uint8_t *p) {
    uint32_t u = uint32_t(get<4, BigEndian>(p));
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

template <bool BigEndian>
double load_f64(const uint8_t *p) {
    uint64_t u = get<8, BigEndian>(p);
    double d;
    std::memcpy(&d, &u, sizeof(d));
    return d;
}

double load_ulaw(const uint8_t *p) {
    // Divides by 16-bit full scale; the largest mu-law value, 32124, loads as about 0.98.
    return ox_playback_ulaw_to_linear(*p) / 32768.0;
}
double load_alaw(const uint8_t *p) {
    return ox_playback_alaw_to_linear(*p) / 32768.0;
}

void store_ulaw(double v, uint8_t *p) {
    *p = ox_playback_linear_to_ulaw(int16_t(quantize<16>(v)));
}
void store_alaw(double v, uint8_t *p) {
    *p = ox_playback_linear_to_alaw(int16_t(quantize<16>(v)));
}

// Each row's size must equal the byte count in its template arguments, because ox_playback_convert
// steps by size while store writes that many bytes. Bits and bytes differ for S24_32: 24 bits in 4
// bytes.
constexpr ox_playback_sample_info sample_infos[] = {
    {KEL_AUDIO_FORMAT_S8, 1, store_int<8, 1, false, false>, load_int<8, 1, false, false>},
    {KEL_AUDIO_FORMAT_U8, 1, store_int<8, 1, true, false>, load_int<8, 1, true, false>},
    {KEL_AUDIO_FORMAT_S16_LE, 2, store_int<16, 2, false, false>, load_int<16, 2, false, false>},
    {KEL_AUDIO_FORMAT_S16_BE, 2, store_int<16, 2, false, true>, load_int<16, 2, false, true>},
    {KEL_AUDIO_FORMAT_U16_LE, 2, store_int<16, 2, true, false>, load_int<16, 2, true, false>},
    {KEL_AUDIO_FORMAT_S24_32_LE, 4, store_int<24, 4, false, false>, load_int<24, 4, false, false>},
    {KEL_AUDIO_FORMAT_S24_32_BE, 4, store_int<24, 4, false, true>, load_int<24, 4, false, true>},
    {KEL_AUDIO_FORMAT_S32_LE, 4, store_int<32, 4, false, false>, load_int<32, 4, false, false>},
    {KEL_AUDIO_FORMAT_S32_BE, 4, store_int<32, 4, false, true>, load_int<32, 4, false, true>},
    {KEL_AUDIO_FORMAT_U32_LE, 4, store_int<32, 4, true, false>, load_int<32, 4, true, false>},
    {KEL_AUDIO_FORMAT_U32_BE, 4, store_int<32, 4, true, true>, load_int<32, 4, true, true>},
    {KEL_AUDIO_FORMAT_S24_LE, 3, store_int<24, 3, false, false>, load_int<24, 3, false, false>},
    {KEL_AUDIO_FORMAT_S24_BE, 3, store_int<24, 3, false, true>, load_int<24, 3, false, true>},
    {KEL_AUDIO_FORMAT_U24_LE, 3, store_int<24, 3, true, false>, load_int<24, 3, true, false>},
    {KEL_AUDIO_FORMAT_F32_LE, 4, store_f32<false>, load_f32<false>},
    {KEL_AUDIO_FORMAT_F32_BE, 4, store_f32<true>, load_f32<true>},
    {KEL_AUDIO_FORMAT_F64_LE, 8, store_f64<false>, load_f64<false>},
    {KEL_AUDIO_FORMAT_F64_BE, 8, store_f64<true>, load_f64<true>},
    {KEL_AUDIO_FORMAT_ULAW, 1, store_ulaw, load_ulaw},
    {KEL_AUDIO_FORMAT_ALAW, 1, store_alaw, load_alaw},
};

} // namespace

// The row is a static constant, so the pointer can be kept for the whole run. Test it for null
// before passing it to ox_playback_convert, which reads it unchecked.
const ox_playback_sample_info *ox_playback_sample_info_find(uint32_t format) {
    for (const auto &info : sample_infos)
        if (info.format == format) return &info;
    return nullptr;
}

void ox_playback_convert(const ox_playback_sample_info *info, const float *src, uint32_t n,
                         void *dst) {
    uint8_t *p = static_cast<uint8_t *>(dst);
    for (uint32_t i = 0; i < n; i++, p += info->size)
        info->store(src[i], p);
}

// G.711 mu-law: bias the magnitude, find its segment (exponent) and keep four
// bits of mantissa; the code is sent inverted.
uint8_t ox_playback_linear_to_ulaw(int16_t pcm) {
    constexpr int bias = 0x84;
    // clip + bias is 32767, so the biased magnitude fits in 15 bits.
    constexpr int clip = 32635;
    int v = pcm;
    int sign = 0;
    if (v < 0) {
        sign = 0x80;
        // Negated as an int, so -32768 becomes 32768 without overflow and is then clipped.
        v = -v;
    }
    if (v > clip) v = clip;
    v += bias;
    int exponent = 7;
    // The bias guarantees that bit 7 or a higher one is set, and the highest set bit gives the
    // exponent: bit 14 is 7, bit 7 is 0. For 1000, v is 1132 with top bit 10, so the exponent is
    // 3, the mantissa 1 and the code 0xCE.
    for (int mask = 0x4000; (v & mask) == 0 && exponent > 0; mask >>= 1)
        exponent--;
    int mantissa = (v >> (exponent + 3)) & 0x0f;
    return uint8_t(~(sign | (exponent << 4) | mantissa));
}

// G.711 A-law on the 13-bit magnitude; even bits are inverted on the line.
uint8_t ox_playback_linear_to_alaw(int16_t pcm) {
    static constexpr int segment_end[8] = {0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff};
    int v = pcm >> 3;
    int mask;
    if (v >= 0) {
        mask = 0xd5;
    } else {
        mask = 0x55;
        // Ones' complement maps -1 to 0 and -4096 to 4095, the end of the last segment.
        v = -v - 1;
    }
    int seg = 0;
    while (seg < 8 && v > segment_end[seg])
        seg++;
    if (seg >= 8) return uint8_t(0x7f ^ mask);
    int code = seg << 4;
    // Segments 0 and 1 share one step size, hence the same shift. For 1000, v is 125 in segment 2
    // with mantissa 15: 0x2F, sent as 0xFA.
    code |= seg < 2 ? (v >> 1) & 0x0f : (v >> seg) & 0x0f;
    return uint8_t(code ^ mask);
}

// G.711 mu-law: the inverted code's mantissa and exponent rebuild the biased
// magnitude.
int16_t ox_playback_ulaw_to_linear(uint8_t code) {
    constexpr int bias = 0x84;
    int u = ~code & 0xff;
    // For 0xCE, u is 0x31 and t is (8 + 132) << 3 = 1120; less the bias that is 988, near the 1000
    // that encodes to it. 0xFF and 0x7F both give 0.
    int t = (((u & 0x0f) << 3) + bias) << ((u >> 4) & 0x07);
    return int16_t((u & 0x80) ? bias - t : t - bias);
}

// G.711 A-law: the middle of the code's step in its segment.
int16_t ox_playback_alaw_to_linear(uint8_t code) {
    int a = code ^ 0x55;
    int t = (a & 0x0f) << 4;
    int seg = (a >> 4) & 0x07;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return int16_t((a & 0x80) ? t : -t);
}
