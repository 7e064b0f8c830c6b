/*
 * Checks the audio format and channel tables row by row against values written by hand here, then
 * checks the lookups that turn a short name back into its number. table_cases() pairs each table
 * with its name prefix, its expected rows and its lookup, so that one loop can cover both. Names
 * that are not in a table, null among them, must give 0. A later test builds many near misses from
 * the rows and requires the lookups to agree with kel_type_from_short_name, the plain walk over
 * the same table.
 */
#include "kel/param/audio/raw-types.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The tables are constants, fixed at compile time.
static_assert(KEL_N_ELEMENTS(kel_type_audio_format) == 71);
static_assert(KEL_N_ELEMENTS(kel_type_audio_channel) == 103);
static_assert(kel_type_audio_format[4].type == 259);
// Index 101 is the last row before the terminator: 38 named rows come first, so it is AUX63, 4096
// + 63 = 4159.
static_assert(kel_type_audio_channel[101].type == 4159);

// Enumerators without a row of their own, and second names.
static_assert(KEL_AUDIO_FORMAT_START_Interleaved == 0x100);
static_assert(KEL_AUDIO_FORMAT_START_Planar == 0x200);
static_assert(KEL_AUDIO_FORMAT_START_Other == 0x400);
// The DSP name for S32 stands for S24_32P, which is 515, and not for S32P, which is 516.
static_assert(KEL_AUDIO_FORMAT_DSP_S32 == KEL_AUDIO_FORMAT_S24_32P);
static_assert(KEL_AUDIO_FORMAT_DSP_F32 == KEL_AUDIO_FORMAT_F32P);
static_assert(KEL_AUDIO_FORMAT_DSP_F64 == KEL_AUDIO_FORMAT_F64P);
static_assert(KEL_AUDIO_CHANNEL_START_Aux == 4096 && KEL_AUDIO_CHANNEL_AUX0 == 4096);
// The AUX range runs on to 8191, well past AUX63 at 4159, so a number in the range need not have a
// row.
static_assert(KEL_AUDIO_CHANNEL_LAST_Aux == 0x1fff);
static_assert(KEL_AUDIO_CHANNEL_START_Custom == 0x10000);
static_assert(sizeof(kel_audio_format) == 4 && sizeof(kel_audio_channel) == 4);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// On a little-endian host the plain name equals the LE format and the OE name equals the BE one,
// so S16 is 259 and S16_OE is 260. A compiler that does not define __BYTE_ORDER__ is treated as
// little-endian here.
static_assert(KEL_AUDIO_FORMAT_S16 == 259 && KEL_AUDIO_FORMAT_S16_OE == 260);
static_assert(KEL_AUDIO_FORMAT_S24_32 == 263 && KEL_AUDIO_FORMAT_S24_32_OE == 264);
static_assert(KEL_AUDIO_FORMAT_F32 == 283 && KEL_AUDIO_FORMAT_F32_OE == 284);
static_assert(KEL_AUDIO_FORMAT_F64 == 285 && KEL_AUDIO_FORMAT_F64_OE == 286);
#endif

struct row {
    uint32_t value;
    const char *short_name;
};

// Written out by hand, in table order.
const row format_rows[] = {
    {0, "UNKNOWN"},    {1, "ENCODED"},    {257, "S8"},       {258, "U8"},       {259, "S16LE"},
    {260, "S16BE"},    {261, "U16LE"},    {262, "U16BE"},    {263, "S24_32LE"}, {264, "S24_32BE"},
    {265, "U24_32LE"}, {266, "U24_32BE"}, {267, "S32LE"},    {268, "S32BE"},    {269, "U32LE"},
    {270, "U32BE"},    {271, "S24LE"},    {272, "S24BE"},    {273, "U24LE"},    {274, "U24BE"},
    {275, "S20LE"},    {276, "S20BE"},    {277, "U20LE"},    {278, "U20BE"},    {279, "S18LE"},
    {280, "S18BE"},    {281, "U18LE"},    {282, "U18BE"},    {283, "F32LE"},    {284, "F32BE"},
    {285, "F64LE"},    {286, "F64BE"},    {287, "ULAW"},     {288, "ALAW"},     {513, "U8P"},
    {514, "S16P"},     {515, "S24_32P"},  {516, "S32P"},     {517, "S24P"},     {518, "F32P"},
    {519, "F64P"},     {520, "S8P"},      {259, "S16"},      {260, "S16OE"},    {261, "U16"},
    {262, "U16OE"},    {263, "S24_32"},   {264, "S24_32OE"}, {265, "U24_32"},   {266, "U24_32OE"},
    {267, "S32"},      {268, "S32OE"},    {269, "U32"},      {270, "U32OE"},    {271, "S24"},
    {272, "S24OE"},    {273, "U24"},      {274, "U24OE"},    {275, "S20"},      {276, "S20OE"},
    {277, "U20"},      {278, "U20OE"},    {279, "S18"},      {280, "S18OE"},    {281, "U18"},
    {282, "U18OE"},    {283, "F32"},      {284, "F32OE"},    {285, "F64"},      {286, "F64OE"},
};

// Values run from 0 to 37 without a gap, so here a row's value is also its index. The AUX rows
// follow in the table but jump to 4096, and expected_channel_rows() adds them.
const row channel_named_rows[] = {
    {0, "UNK"},  {1, "NA"},    {2, "MONO"},  {3, "FL"},   {4, "FR"},    {5, "FC"},    {6, "LFE"},
    {7, "SL"},   {8, "SR"},    {9, "FLC"},   {10, "FRC"}, {11, "RC"},   {12, "RL"},   {13, "RR"},
    {14, "TC"},  {15, "TFL"},  {16, "TFC"},  {17, "TFR"}, {18, "TRL"},  {19, "TRC"},  {20, "TRR"},
    {21, "RLC"}, {22, "RRC"},  {23, "FLW"},  {24, "FRW"}, {25, "LFE2"}, {26, "FLH"},  {27, "FCH"},
    {28, "FRH"}, {29, "TFLC"}, {30, "TFRC"}, {31, "TSL"}, {32, "TSR"},  {33, "LLFR"}, {34, "RLFE"},
    {35, "BC"},  {36, "BLC"},  {37, "BRC"},
};

// Owns its name, unlike row: the AUX names are put together at run time, and a bare pointer to
// such a temporary string would dangle.
struct expected_row {
    uint32_t value;
    std::string short_name;
};

std::vector<expected_row> expected_channel_rows() {
    std::vector<expected_row> rows;
    for (const auto &r : channel_named_rows)
        rows.push_back({r.value, r.short_name});
    for (uint32_t n = 0; n < 64; n++)
        rows.push_back({4096 + n, "AUX" + std::to_string(n)});
    return rows;
}

// What the row test needs to know about one table. The lookup is a plain function pointer, so both
// tables go through the same checks.
struct table_case {
    const char *label;
    const kel_type_info *table;
    size_t n_rows; // without the terminator
    std::string prefix;
    std::vector<expected_row> rows;
    uint32_t (*lookup)(const char *);
};

std::vector<table_case> table_cases() {
    std::vector<expected_row> formats;
    for (const auto &r : format_rows)
        formats.push_back({r.value, r.short_name});
    // One is taken off each element count for the terminator: 71 - 1 = 70 format rows, 103 - 1 =
    // 102 channel rows.
    return {
        {"format", kel_type_audio_format, KEL_N_ELEMENTS(kel_type_audio_format) - 1,
         "Kel:Enum:AudioFormat:", formats, kel_type_audio_format_from_short_name},
        {"channel", kel_type_audio_channel, KEL_N_ELEMENTS(kel_type_audio_channel) - 1,
         "Kel:Enum:AudioChannel:", expected_channel_rows(), kel_type_audio_channel_from_short_name},
    };
}

TEST(KelAudioTypeTables, EveryRowAsListedThenTerminator) {
    for (const auto &t : table_cases()) {
        SCOPED_TRACE(t.label);
        // Must stop the test on a mismatch, since the loop below uses one index for both arrays.
        ASSERT_EQ(t.n_rows, t.rows.size());
        std::set<std::string> short_names;
        for (size_t i = 0; i < t.n_rows; i++) {
            const kel_type_info &r = t.table[i];
            const expected_row &e = t.rows[i];
            SCOPED_TRACE(::testing::Message() << "row " << i << " " << e.short_name);
            // Also fatal, because a null name cannot be made into a std::string a few lines down.
            ASSERT_NE(r.name, nullptr);
            EXPECT_EQ(r.type, e.value);
            EXPECT_EQ(r.parent, (uint32_t)KEL_TYPE_Int);
            EXPECT_EQ(std::string(r.name), t.prefix + e.short_name);
            EXPECT_STREQ(kel_type_short_name(r.name), e.short_name.c_str());
            EXPECT_EQ(r.values, nullptr);
            // short names are distinct, so every row is found by its own name
            EXPECT_TRUE(short_names.insert(e.short_name).second);
            // Names are distinct but values are not: S16LE and S16 both give 259, so the check
            // goes from name to number and not back.
            EXPECT_EQ(t.lookup(e.short_name.c_str()), e.value);
        }
        // The null name is what ends a walk over the table, as in names_around(), so it must come
        // right after the last row.
        const kel_type_info &end = t.table[t.n_rows];
        EXPECT_EQ(end.type, 0u);
        EXPECT_EQ(end.parent, 0u);
        EXPECT_EQ(end.name, nullptr);
        EXPECT_EQ(end.values, nullptr);
    }
}

// Ties the enumerators to the rows, which the row test compares with bare numbers. The spelling
// may differ between the two: KEL_AUDIO_FORMAT_S16_LE has the short name S16LE, and
// KEL_AUDIO_CHANNEL_LLFE has LLFR.
TEST(KelAudioTypeTables, EnumeratorsMatchTheirRows) {
    struct {
        uint32_t enumerator;
        const char *short_name;
    } formats[] = {
        {KEL_AUDIO_FORMAT_UNKNOWN, "UNKNOWN"},
        {KEL_AUDIO_FORMAT_ENCODED, "ENCODED"},
        {KEL_AUDIO_FORMAT_S8, "S8"},
        {KEL_AUDIO_FORMAT_U8, "U8"},
        {KEL_AUDIO_FORMAT_S16_LE, "S16LE"},
        {KEL_AUDIO_FORMAT_S16_BE, "S16BE"},
        {KEL_AUDIO_FORMAT_S16, "S16"},
        {KEL_AUDIO_FORMAT_S16_OE, "S16OE"},
        {KEL_AUDIO_FORMAT_S24_32_BE, "S24_32BE"},
        {KEL_AUDIO_FORMAT_U24_32_OE, "U24_32OE"},
        {KEL_AUDIO_FORMAT_U18, "U18"},
        {KEL_AUDIO_FORMAT_F64_BE, "F64BE"},
        {KEL_AUDIO_FORMAT_ULAW, "ULAW"},
        {KEL_AUDIO_FORMAT_ALAW, "ALAW"},
        {KEL_AUDIO_FORMAT_U8P, "U8P"},
        {KEL_AUDIO_FORMAT_S24_32P, "S24_32P"},
        {KEL_AUDIO_FORMAT_DSP_S32, "S24_32P"},
        {KEL_AUDIO_FORMAT_DSP_F32, "F32P"},
        {KEL_AUDIO_FORMAT_DSP_F64, "F64P"},
        {KEL_AUDIO_FORMAT_S8P, "S8P"},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.short_name);
        EXPECT_EQ(kel_type_audio_format_from_short_name(f.short_name), f.enumerator);
    }
    struct {
        uint32_t enumerator;
        const char *short_name;
    } channels[] = {
        {KEL_AUDIO_CHANNEL_UNKNOWN, "UNK"}, {KEL_AUDIO_CHANNEL_MONO, "MONO"},
        {KEL_AUDIO_CHANNEL_LLFE, "LLFR"},   {KEL_AUDIO_CHANNEL_RLFE, "RLFE"},
        {KEL_AUDIO_CHANNEL_BRC, "BRC"},     {KEL_AUDIO_CHANNEL_AUX9, "AUX9"},
        {KEL_AUDIO_CHANNEL_AUX10, "AUX10"}, {KEL_AUDIO_CHANNEL_AUX63, "AUX63"},
    };
    for (const auto &c : channels) {
        SCOPED_TRACE(c.short_name);
        EXPECT_EQ(kel_type_audio_channel_from_short_name(c.short_name), c.enumerator);
    }
}

// A match must be exact in case, blanks and length, and takes the short name alone, not the full
// name or the enumerator's spelling. A result of 0 does not tell a miss from a hit on the row with
// value 0: UNKNOWN is a format row and also gives 0, while the channel table has UNK and no
// UNKNOWN.
TEST(KelAudioTypeTables, NamesOutsideTheTablesGiveZero) {
    struct {
        uint32_t (*lookup)(const char *);
        const char *name;
        uint32_t expected;
    } cases[] = {
        {kel_type_audio_format_from_short_name, "S16", 259},
        {kel_type_audio_format_from_short_name, "S16OE", 260},
        {kel_type_audio_format_from_short_name, "F32", 283},
        {kel_type_audio_format_from_short_name, "F32P", 518},
        {kel_type_audio_format_from_short_name, "UNKNOWN", 0},
        {kel_type_audio_format_from_short_name, "ENCODED", 1},
        {kel_type_audio_format_from_short_name, "S16_LE", 0},
        {kel_type_audio_format_from_short_name, "s16", 0},
        {kel_type_audio_format_from_short_name, "DSP_F32", 0},
        {kel_type_audio_format_from_short_name, " S16", 0},
        {kel_type_audio_format_from_short_name, "S16 ", 0},
        {kel_type_audio_format_from_short_name, "S1", 0},
        {kel_type_audio_format_from_short_name, "", 0},
        {kel_type_audio_format_from_short_name, "Kel:Enum:AudioFormat:S16LE", 0},
        {kel_type_audio_format_from_short_name, "FL", 0},
        {kel_type_audio_format_from_short_name, nullptr, 0},
        {kel_type_audio_channel_from_short_name, "FL", 3},
        {kel_type_audio_channel_from_short_name, "AUX0", 4096},
        {kel_type_audio_channel_from_short_name, "AUX64", 0},
        {kel_type_audio_channel_from_short_name, "AUX00", 0},
        {kel_type_audio_channel_from_short_name, "AUX", 0},
        {kel_type_audio_channel_from_short_name, "LLFE", 0},
        {kel_type_audio_channel_from_short_name, "UNKNOWN", 0},
        {kel_type_audio_channel_from_short_name, "fl", 0},
        {kel_type_audio_channel_from_short_name, "Kel:Enum:AudioChannel:FL", 0},
        {kel_type_audio_channel_from_short_name, "S16", 0},
        {kel_type_audio_channel_from_short_name, "", 0},
        {kel_type_audio_channel_from_short_name, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(c.lookup(c.name), c.expected);
    }
}

} // namespace

namespace {

// Names around every row: the short and full names, one char off, cut
// short, extended, case changed, with blanks; the indexed lookups must give
// what the plain walk gives.
template <size_t N>
std::vector<std::string> names_around(const struct kel_type_info (&info)[N]) {
    std::vector<std::string> out = {"", " ", "\t", ":", "Kel:", "UNKNOWN:"};
    for (const struct kel_type_info *row = info; row->name != nullptr; row++) {
        const std::string full = row->name;
        const std::string s = kel_type_short_name(row->name);
        out.insert(out.end(), {full, s, s + "X", s + s, " " + s, s + " ", ":" + s, "X" + s});
        // For FL, the first round adds GL, the empty string and fL, the second FM, F and Fl. Some
        // results are rows themselves, as when AUX1 turns into AUX2 or FLC is cut to FL, so the
        // caller compares two lookups and does not simply expect 0.
        for (size_t i = 0; i < s.size(); i++) {
            std::string off = s;
            off[i] = static_cast<char>(off[i] + 1);
            out.push_back(off);
            out.push_back(s.substr(0, i));
            std::string c = s;
            c[i] = static_cast<char>(c[i] ^ 0x20); // other case for letters
            out.push_back(c);
        }
    }
    return out;
}

TEST(ShortNameIndex, SameAsPlainWalkForEveryName) {
    for (const std::string &n : names_around(kel_type_audio_format))
        EXPECT_EQ(
            kel_type_audio_format_from_short_name(n.c_str()),
            kel_type_from_short_name(n.c_str(), kel_type_audio_format, KEL_AUDIO_FORMAT_UNKNOWN))
            << '"' << n << '"';
    for (const std::string &n : names_around(kel_type_audio_channel))
        EXPECT_EQ(
            kel_type_audio_channel_from_short_name(n.c_str()),
            kel_type_from_short_name(n.c_str(), kel_type_audio_channel, KEL_AUDIO_CHANNEL_UNKNOWN))
            << '"' << n << '"';
    // Null needs its own check, as names_around() returns std::string, which cannot hold it.
    EXPECT_EQ(kel_type_audio_format_from_short_name(nullptr), KEL_AUDIO_FORMAT_UNKNOWN);
    EXPECT_EQ(kel_type_audio_channel_from_short_name(nullptr), KEL_AUDIO_CHANNEL_UNKNOWN);
}

// The length decides how much of the text counts, whatever follows: FLC with length 2 is FL. A
// length of 0 finds nothing.
TEST(ShortNameIndex, LengthFormComparesOnlyTheGivenBytes) {
    EXPECT_EQ(kel_type_audio_channel_from_short_namen("FLC", 2), KEL_AUDIO_CHANNEL_FL);
    EXPECT_EQ(kel_type_audio_channel_from_short_namen("FL", 0), KEL_AUDIO_CHANNEL_UNKNOWN);
    EXPECT_EQ(kel_type_audio_format_from_short_namen("S16LEX", 5), KEL_AUDIO_FORMAT_S16_LE);
    // A zero byte is part of the name, not its end.
    EXPECT_EQ(kel_type_audio_channel_from_short_namen("FL\0", 3), KEL_AUDIO_CHANNEL_UNKNOWN);
    // Eight bytes are in bounds, since the literal has five characters, three zero bytes and its
    // own terminator. A lookup that pads short names with zeroes before comparing would take this
    // for AUX63 unless it compares lengths as well.
    EXPECT_EQ(kel_type_audio_channel_from_short_namen("AUX63\0\0\0", 8), KEL_AUDIO_CHANNEL_UNKNOWN);
}

} // namespace
