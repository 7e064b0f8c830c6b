// Channel position lists, and the raw audio description filled from text
// properties.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel/param/audio/raw-json.h"

namespace {

// This pattern is no channel id used in these tests, so a slot or count that still holds it was
// not written.
constexpr uint32_t GUARD = 0xa5a5a5a5u;
// The ids are spelled out as numbers, so a renumbering of the channel enum makes these tests fail
// instead of passing along with it.
constexpr uint32_t FL = 3, FR = 4, FC = 5, LFE = 6, RL = 12, RR = 13;

// The return value and the stored count are kept apart because they differ when the text cannot be
// opened: "[ ]" gives result 0 and count 0, while "" gives result 0 and leaves the count as it
// was.
struct Parsed {
    int result;
    uint32_t count;
    std::vector<uint32_t> positions; // the first `result` entries
};

// Parses `text` from an exactly sized heap copy into an array of 64 entries
// followed by guard words; checks that nothing beyond the 64 was written.
Parsed parse(const std::string &text, uint32_t count_before = GUARD) {
    // The copy has no terminating NUL, so a parser that ignores the length reads past the heap
    // block, where a memory checker can report it. A std::string buffer would hide that by its own
    // NUL.
    std::unique_ptr<char[]> copy(new char[text.size()]);
    if (!text.empty()) memcpy(copy.get(), text.data(), text.size());
    uint32_t pos[64 + 4];
    for (auto &p : pos)
        p = GUARD;
    Parsed out;
    // The count starts from a known value, so the caller can tell an untouched count from one set
    // to 0.
    out.count = count_before;
    out.result = kel_audio_parse_position(copy.get(), text.size(), pos, &out.count);
    for (int i = 64; i < 68; i++)
        EXPECT_EQ(pos[i], GUARD) << "written beyond the 64th entry";
    // The second bound keeps the loop inside the array even if the parser reports more than 64
    // entries.
    for (int i = 0; i < out.result && i < 64; i++)
        out.positions.push_back(pos[i]);
    // Slots from the returned count up to the 64th must still hold the guard. With "[ FL FR ]" the
    // result is 2, so slots 2 to 63 are checked.
    for (int i = out.result; i < 64; i++)
        EXPECT_EQ(pos[i], GUARD) << "entry " << i << " written but not counted";
    return out;
}

// One text with the ids it must yield. A name that is not known still takes a slot, with id 0, so
// the length of the list is the number of entries read and not the number of names recognised.
struct PositionCase {
    std::string text;
    std::vector<uint32_t> positions;
    bool count_written; // false: the text could not be opened
};

class ParsePosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(ParsePosition, Positions) {
    const PositionCase &tc = GetParam();
    Parsed p = parse(tc.text);
    EXPECT_EQ(p.result, static_cast<int>(tc.positions.size()));
    EXPECT_EQ(p.positions, tc.positions);
    // An opened but empty list must store 0, whereas a text that could not be opened must leave
    // the guard in the count.
    EXPECT_EQ(p.count, tc.count_written ? tc.positions.size() : GUARD);
}

// A nested array or object takes a single slot with id 0 and its contents add nothing: "[ FL [ x ]
// FR ]" gives 3, 0, 4. Names are case-sensitive, so "fl" gives 0. AUX ids run on from AUX0 at
// 4096, hence 4096 + 63 = 4159 for AUX63. A last name that touches the end of the text counts
// without brackets ("FL FR" gives two) but is dropped in an unclosed array ("[ FL FR" gives one).
INSTANTIATE_TEST_SUITE_P(
    Lists, ParsePosition,
    ::testing::Values(
        PositionCase{"[ FL FR ]", {FL, FR}, true}, PositionCase{"[FL]", {FL}, true},
        PositionCase{"FL", {FL}, true}, PositionCase{"FL,FR", {FL, FR}, true},
        PositionCase{"FL FR", {FL, FR}, true}, PositionCase{"[ MONO ]", {2}, true},
        PositionCase{"[ AUX0 AUX63 ]", {4096, 4159}, true},
        PositionCase{"[ FL FR FC LFE RL RR ]", {FL, FR, FC, LFE, RL, RR}, true},
        PositionCase{"[ FL XX ]", {FL, 0}, true},
        PositionCase{"[ FL [ x ] FR ]", {FL, 0, FR}, true},
        PositionCase{"[ FL { a = b } FR ]", {FL, 0, FR}, true},
        PositionCase{"[ \"FL\" ]", {FL}, true}, PositionCase{"[ \"F\\u004C\" ]", {FL}, true},
        // An escaped NUL ends the name, as in a NUL-terminated copy.
        PositionCase{"[ \"FL\\u0000x\" \"FR\" ]", {FL, FR}, true},
        PositionCase{"[ fl Fl ]", {0, 0}, true},
        // Empty lists are read and counted as empty.
        PositionCase{"[ ]", {}, true}, PositionCase{"[]", {}, true},
        // Texts that cannot be opened leave the count alone.
        PositionCase{"", {}, false}, PositionCase{"   ", {}, false},
        PositionCase{" , , ", {}, false}, PositionCase{"# only a comment", {}, false},
        PositionCase{"{ FL }", {}, false}, PositionCase{"\\ FL", {}, false},
        PositionCase{"] FL", {}, false},
        // A failure ends the list; what was read is kept.
        PositionCase{"[ FL : FR ]", {FL}, true}, PositionCase{"[ FL FR", {FL}, true},
        PositionCase{"[ FL \"FR ]", {FL}, true}, PositionCase{"[ FL ] FR", {FL}, true},
        PositionCase{"[ FL, FR, ]", {FL, FR}, true}, PositionCase{"# c\n[ FL ]", {FL}, true},
        PositionCase{"[ FL # c ]\n FR ]", {FL, FR}, true}, PositionCase{"[ FL } ]", {FL}, true},
        // Without brackets the text is an array body: every name counts,
        // ':' and '=' end the list, a stray bracket ends it too.
        PositionCase{"FL FR RL", {FL, FR, RL}, true}, PositionCase{"FL FR RL ", {FL, FR, RL}, true},
        PositionCase{"FL,FR,FC,", {FL, FR, FC}, true}, PositionCase{"FL=FR", {FL}, true},
        PositionCase{"FL:FR RL", {FL}, true}, PositionCase{"FL FR ] RL", {FL, FR}, true},
        PositionCase{"FL [ x ] FR", {FL, 0, FR}, true}, PositionCase{"\"FL\" FR", {FL, FR}, true},
        PositionCase{"FL \"FR", {FL}, true}));

TEST(ParsePosition, AtMost64Entries) {
    // The lengths lie just below, at and just above the limit, and well past it. At 65, a missing
    // limit check would write slot 64, which is the first guard word checked in parse().
    for (int n : {63, 64, 65, 100}) {
        SCOPED_TRACE(n);
        // Bracketed and bare lists are opened differently, so the limit is checked for both.
        for (bool brackets : {true, false}) {
            std::string text = brackets ? "[" : "";
            for (int i = 0; i < n; i++)
                text += " FL";
            text += brackets ? " ]" : "";
            Parsed p = parse(text);
            // Surplus names are dropped without an error: 65 and 100 names both return 64 and
            // store a count of 64.
            const int want = n < 64 ? n : 64;
            EXPECT_EQ(p.result, want);
            EXPECT_EQ(p.count, static_cast<uint32_t>(want));
            EXPECT_EQ(p.positions, std::vector<uint32_t>(want, FL));
        }
    }
}

TEST(ParsePosition, NameLengthLimit) {
    // 255 bytes fit the 256-byte name buffer with the terminator; 256 do not.
    Parsed p = parse("[ FL " + std::string(255, 'x') + " FR ]");
    // The long name fits but is unknown, so it takes a slot with id 0 and reading goes on to FR.
    EXPECT_EQ(p.positions, (std::vector<uint32_t>{FL, 0, FR}));
    p = parse("[ FL " + std::string(256, 'x') + " FR ]");
    // A name that does not fit ends the list instead of being cut short or skipped, so FR is never
    // reached, while FL is kept and counted.
    EXPECT_EQ(p.positions, (std::vector<uint32_t>{FL}));
    EXPECT_EQ(p.count, 1u);
    // A string's quotes count.
    p = parse("[ FL \"" + std::string(254, 'x') + "\" FR ]");
    // The limit applies to the raw token: 254 characters plus two quotes make 256, which is too
    // long although the name inside would fit.
    EXPECT_EQ(p.positions, (std::vector<uint32_t>{FL}));
}

// The module's call: its keys and its defaults.
struct Props {
    std::vector<kel_dict_item> items;
    // The returned dictionary points into the storage of items, so this object must outlive it and
    // items must not be changed meanwhile. Flags of 0 mark it as unordered, which permits keys in
    // any order and duplicates.
    kel_dict dict() const { return kel_dict{0, static_cast<uint32_t>(items.size()), items.data()}; }
};

// There is no default for "audio.channels". The default count of 2 comes from the two names in the
// position list.
const kel_dict_item module_default_items[] = {
    {"audio.format", "S16"},
    {"audio.rate", "48000"},
    {"audio.position", "[ FL FR ]"},
};
const kel_dict module_defaults = KEL_DICT_INIT_ARRAY(module_default_items);

// Fills a record the way the cases below expect: the listed keys are taken from the dictionary
// first, then the defaults fill what is still unset. The channel count is listed before the
// position list, so a readable, non-empty list has the last word on the count.
kel_audio_info_raw module_info(const kel_dict *dict) {
    kel_audio_info_raw info;
    memset(&info, 0x5a, sizeof(info)); // every field must be set by the call
    // The key list is variadic and ends at the nullptr; without it the call would read on past its
    // arguments.
    EXPECT_EQ(kel_audio_info_raw_init_dict_keys(&info, &module_defaults, dict, "audio.format",
                                                "audio.rate", "audio.channels", "audio.position",
                                                nullptr),
              0);
    return info;
}

// The dictionary items and the whole record expected from them once the defaults are in. The flag
// is expected when there is a channel count but no position list was applied.
struct InfoCase {
    std::vector<kel_dict_item> items;
    uint32_t format, rate, channels;
    std::vector<uint32_t> positions; // the first `channels` entries
    bool no_position;
};

class ModuleInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ModuleInfo, Fields) {
    const InfoCase &tc = GetParam();
    // The named object keeps the items alive while the dictionary built from it is in use.
    Props props{tc.items};
    kel_dict d = props.dict();
    kel_audio_info_raw info = module_info(&d);
    EXPECT_EQ(info.format, tc.format);
    EXPECT_EQ(info.rate, tc.rate);
    EXPECT_EQ(info.channels, tc.channels);
    EXPECT_EQ(info.flags, tc.no_position ? uint32_t(KEL_AUDIO_FLAG_NO_POSITION) : 0u);
    // The cap keeps the copy inside the position array even if the call stores a count above 64;
    // the channel check above would then report the wrong count.
    std::vector<uint32_t> got(info.position, info.position + KEL_MIN(info.channels, 64u));
    EXPECT_EQ(got, tc.positions);
    // Entries past the count stay as the initial zero fill.
    for (uint32_t i = info.channels; i < 64; i++)
        EXPECT_EQ(info.position[i], 0u) << i;
}

// Expected wherever the default position list ends up being used.
const std::vector<uint32_t> FLFR{FL, FR};
constexpr uint32_t S16 = 259, F32 = 283;

// A value that is refused or resolves to 0 counts as unset, so the default replaces it: format
// "f32" ends as S16 and rate "48000Hz" as 48000. Hexadecimal is accepted, as 0x5622 = 22050 shows.
// A channel count of 8 counts as set, so the default "[ FL FR ]" is not applied: the positions
// stay 0 and the flag is raised. Counts above 64 are reduced to 64. A position list of "[ ]"
// leaves the count at 0, which lets the default list in.
INSTANTIATE_TEST_SUITE_P(
    Properties, ModuleInfo,
    ::testing::Values(
        InfoCase{{}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"node.name", "x"}, {"audio.formats", "F32"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.format", "F32"}}, F32, 48000, 2, FLFR, false},
        InfoCase{{{"audio.format", "f32"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.format", "S16_LE"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.format", "UNKNOWN"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.format", "ENCODED"}}, 1, 48000, 2, FLFR, false},
        InfoCase{{{"audio.rate", "44100"}}, S16, 44100, 2, FLFR, false},
        InfoCase{{{"audio.rate", "0xBB80"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.rate", "0x5622"}}, S16, 22050, 2, FLFR, false},
        InfoCase{{{"audio.rate", "0"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.rate", ""}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.rate", "48000Hz"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.rate", "44100 "}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.rate", "4294967296"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.rate", nullptr}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.channels", "100"}}, S16, 48000, 64, std::vector<uint32_t>(64, 0), true},
        InfoCase{
            {{"audio.channels", "4294967295"}}, S16, 48000, 64, std::vector<uint32_t>(64, 0), true},
        InfoCase{{{"audio.channels", "8"}}, S16, 48000, 8, std::vector<uint32_t>(8, 0), true},
        InfoCase{{{"audio.position", "[ FL FR FC LFE RL RR ]"}},
                 S16,
                 48000,
                 6,
                 {FL, FR, FC, LFE, RL, RR},
                 false},
        InfoCase{{{"audio.channels", "2"}, {"audio.position", "[ FL FR FC ]"}},
                 S16,
                 48000,
                 3,
                 {FL, FR, FC},
                 false},
        // Listed keys apply in list order, not item order.
        InfoCase{{{"audio.position", "[ FL FR FC ]"}, {"audio.channels", "2"}},
                 S16,
                 48000,
                 3,
                 {FL, FR, FC},
                 false},
        InfoCase{{{"audio.position", "[ ]"}}, S16, 48000, 2, FLFR, false},
        InfoCase{{{"audio.position", "[ FL XX ]"}}, S16, 48000, 2, {FL, 0}, false},
        InfoCase{{{"audio.position", "FL FR FC"}}, S16, 48000, 3, {FL, FR, FC}, false},
        InfoCase{{{"audio.position", "{ FL }"}}, S16, 48000, 2, FLFR, false},
        // An unordered dictionary yields the first of two equal keys.
        InfoCase{{{"audio.rate", "44100"}, {"audio.rate", "96000"}}, S16, 44100, 2, FLFR, false}));

// A null dictionary is allowed and behaves like one in which no key is found.
TEST(ModuleInfo, NoDictionaryTakesTheDefaults) {
    kel_audio_info_raw info = module_info(nullptr);
    EXPECT_EQ(info.format, S16);
    EXPECT_EQ(info.rate, 48000u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.position[0], FL);
    EXPECT_EQ(info.position[1], FR);
    EXPECT_EQ(info.flags, 0u);
}

TEST(ModuleInfo, OrderedDictionaryIsBisected) {
    // Ascending by key: found.
    const kel_dict_item sorted[] = {
        {"audio.channels", "1"},
        {"audio.format", "F32"},
        {"audio.position", "[ MONO ]"},
        {"audio.rate", "96000"},
    };
    // The flag promises ascending keys. The count must match the array above, since the dictionary
    // holds just a pointer to it.
    kel_dict d{KEL_DICT_FLAG_ORDERED, 4, sorted};
    kel_audio_info_raw info = module_info(&d);
    EXPECT_EQ(info.format, F32);
    EXPECT_EQ(info.rate, 96000u);
    // The count from "audio.channels" and the one from the single MONO entry agree, and the
    // default pair of positions is not used.
    EXPECT_EQ(info.channels, 1u);
    EXPECT_EQ(info.position[0], 2u);
    EXPECT_EQ(info.flags, 0u);

    // Flagged but empty: nothing is found.
    kel_dict empty{KEL_DICT_FLAG_ORDERED, 0, sorted};
    // The item pointer still leads to the filled array, so a lookup that ignored the count of 0
    // would return F32 and 96000 here instead of the defaults.
    info = module_info(&empty);
    EXPECT_EQ(info.format, S16);
    EXPECT_EQ(info.rate, 48000u);
}

TEST(ModuleInfo, NothingGivenLeavesAZeroRecordWithoutChannelMap) {
    kel_audio_info_raw info;
    memset(&info, 0x5a, sizeof(info));
    const kel_dict none{0, 0, nullptr};
    // The first nullptr is the dictionary and the second ends an empty key list. With no defaults
    // either, the record is just cleared and then marked as having no positions.
    EXPECT_EQ(kel_audio_info_raw_init_dict_keys(&info, &none, nullptr, nullptr), 0);
    EXPECT_EQ(info.format, 0u);
    EXPECT_EQ(info.rate, 0u);
    EXPECT_EQ(info.channels, 0u);
    EXPECT_EQ(info.flags, uint32_t(KEL_AUDIO_FLAG_NO_POSITION));
    for (uint32_t p : info.position)
        EXPECT_EQ(p, 0u);
}

TEST(ModuleInfo, DefaultsApplyWhateverTheirKey) {
    // Defaults are applied item by item, including keys the caller did not list.
    const kel_dict_item def_items[] = {
        {"audio.channels", "4"},
        {"audio.rate", "8000"},
        {"node.name", "ignored"},
    };
    const kel_dict defs = KEL_DICT_INIT_ARRAY(def_items);
    const kel_dict_item items[] = {{"audio.rate", "16000"}, {"audio.channels", "6"}};
    const kel_dict d = KEL_DICT_INIT_ARRAY(items);
    kel_audio_info_raw info;
    // The listed rate is taken from the dictionary first, so the default 8000 finds the field set
    // and leaves 16000. The dictionary's count of 6 is passed over and the default 4 fills the
    // gap.
    kel_audio_info_raw_init_dict_keys(&info, &defs, &d, "audio.rate", nullptr);
    EXPECT_EQ(info.rate, 16000u);
    EXPECT_EQ(info.channels, 4u); // "audio.channels" was not listed
}

// Each step works on the record left by the one before, so the order of the calls matters to the
// expected values.
TEST(AudioInfoRawUpdate, ForceAndUnsetFields) {
    kel_audio_info_raw info{};
    info.format = F32;
    info.rate = 44100;
    info.channels = 2;
    info.flags = KEL_AUDIO_FLAG_NO_POSITION;

    // Without force, set fields stay whatever the value.
    kel_audio_info_raw_update(&info, "audio.format", "nonsense", false);
    kel_audio_info_raw_update(&info, "audio.rate", "8000", false);
    kel_audio_info_raw_update(&info, "audio.channels", "8", false);
    // What protects the position list is the channel count: it is 2 here, so the list is not
    // applied and the flag stays set.
    kel_audio_info_raw_update(&info, "audio.position", "[ FL FR FC ]", false);
    EXPECT_EQ(info.format, F32);
    EXPECT_EQ(info.rate, 44100u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.flags, uint32_t(KEL_AUDIO_FLAG_NO_POSITION));

    // With force they are overwritten; an unknown format name resets to 0,
    // a refused number changes nothing.
    kel_audio_info_raw_update(&info, "audio.format", "nonsense", true);
    EXPECT_EQ(info.format, 0u);
    kel_audio_info_raw_update(&info, "audio.format", nullptr, true);
    EXPECT_EQ(info.format, 0u);
    kel_audio_info_raw_update(&info, "audio.rate", "-1", true);
    EXPECT_EQ(info.rate, 44100u);
    // A leading 0 selects octal, so "010" is stored as 8.
    kel_audio_info_raw_update(&info, "audio.rate", "010", true);
    EXPECT_EQ(info.rate, 8u);
    // Unlike "-1", "0" is a valid number, so a forced update stores it and the field counts as
    // unset again.
    kel_audio_info_raw_update(&info, "audio.rate", "0", true);
    EXPECT_EQ(info.rate, 0u);
    kel_audio_info_raw_update(&info, "audio.channels", "65", true);
    EXPECT_EQ(info.channels, 64u);
    // The list replaces the count of 64 with its own 3 and clears the flag, because positions are
    // now known.
    kel_audio_info_raw_update(&info, "audio.position", "[ FL FR FC ]", true);
    EXPECT_EQ(info.channels, 3u);
    EXPECT_EQ(info.flags, 0u);

    // An empty list stores a count of 0 and leaves the flag alone; the
    // update never sets it.
    info.flags = KEL_AUDIO_FLAG_NO_POSITION;
    kel_audio_info_raw_update(&info, "audio.position", "[ ]", true);
    EXPECT_EQ(info.channels, 0u);
    EXPECT_EQ(info.flags, uint32_t(KEL_AUDIO_FLAG_NO_POSITION));
    // The flag is cleared first, so that an update which set it on an unreadable list would be
    // noticed.
    info.flags = 0;
    kel_audio_info_raw_update(&info, "audio.position", "{ bad }", true);
    EXPECT_EQ(info.flags, 0u);

    // Absent position value, other keys, absent key: nothing changes.
    kel_audio_info_raw before = info;
    kel_audio_info_raw_update(&info, "audio.position", nullptr, true);
    // "S16" is a valid format name, so this would change the record if the value were looked at
    // without matching the key.
    kel_audio_info_raw_update(&info, "node.name", "S16", true);
    // Keys are matched case-sensitively; otherwise the rate would become 1.
    kel_audio_info_raw_update(&info, "Audio.Rate", "1", true);
    kel_audio_info_raw_update(&info, nullptr, "1", true);
    EXPECT_EQ(memcmp(&before, &info, sizeof(info)), 0);
}

} // namespace

namespace {

// The tokenizer loop with the plain table walk, as the reference the indexed
// lookups must match, slot for slot.
int reference_position(const char *str, size_t len, uint32_t *position, uint32_t *n_channels) {
    struct kel_json iter;
    char v[256];
    // This return leaves the count untouched, which is how a text that cannot be opened differs
    // from an empty list.
    if (kel_json_begin_array_relax(&iter, str, len) <= 0) return 0;
    // No parent means that no opening bracket was entered. The flag makes the tokenizer treat the
    // bare text as an array body, in which ':' and '=' end the list.
    if (iter.parent == nullptr) iter.state |= __ARRAY_FLAG;
    uint32_t channels = 0;
    // A value that is too long for the buffer or malformed ends the loop just as the end of the
    // array does, and the entries stored so far are kept.
    while (kel_json_get_string(&iter, v, sizeof(v)) > 0) {
        // The check comes before the store, so a surplus name is read but never written past the
        // last slot.
        if (channels >= KEL_AUDIO_MAX_CHANNELS) break;
        position[channels++] =
            kel_type_from_short_name(v, kel_type_audio_channel, KEL_AUDIO_CHANNEL_UNKNOWN);
    }
    *n_channels = channels;
    return static_cast<int>(channels);
}

TEST(ParsePosition, IndexedLookupsMatchThePlainWalkSlotForSlot) {
    // The runs of 'A' sit on both sides of length limits. For quoted names the quotes count
    // towards the 256-byte buffer: 253 + 2 = 255 fits with the terminator, 254 + 2 = 256 does not.
    std::vector<std::string> texts = {
        "[ FL FR FC LFE RL RR ]",
        "[FL,FR]",
        "[ FL, FR ,FC ]",
        "[,,FL,,]",
        "[]",
        "[ ]",
        " \t\n[ FL ]",
        "[ FL ] FR",
        "[ FL ]]",
        "[ FL FR",
        "[ FL FR ",
        "[ fl Fl AUX63 AUX64 ]",
        "[ FL \"FR\" ]",
        "[ FL \"F\\u0052\" ]",
        "[ FL null true 0 1.5 -1 ]",
        "[ FL:FR ]",
        "[ FL=FR ]",
        "[ FL # x\n FR ]",
        "[ FL [ FR ] RL ]",
        "[ FL { FR } ]",
        "[ FL-FR ]",
        "FL FR FC",
        "FL FR ",
        "{ FL }",
        "",
        "[ Kel:Enum:AudioChannel:FL ]",
        "[ FL\x01 FR ]",
        "[ FL\xc3\xa9 ]",
        "[ FL\r\nFR\tRR ]",
        "[ _ A_B 9 ]",
        "] FL [",
        "[ " + std::string(32, 'A') + " FL ]",
        "[ " + std::string(33, 'A') + " FL ]",
        "[ " + std::string(254, 'A') + " FL ]",
        "[ " + std::string(255, 'A') + " FL ]",
        // Strings: the names without escapes are looked up where they stand,
        // the others decoded first (an escaped NUL ends the name).
        "[ \"FL\" \"\" \"F\\\\L\" \"F\\/R\" ]",
        "[ \"F\\u0000L\" \"FL\\u0000\" FR ]",
        "[ \"FL\xc3\xa9\" \"MONO\" \"AUX63\" ]",
        "[ \"" + std::string(253, 'A') + "\" FL ]",
        "[ \"" + std::string(254, 'A') + "\" FL ]",
        "[ \"" + std::string(250, 'A') + "\\n\" FL ]",
    };
    // Seventy names, AUX0 to AUX69, run past the channel limit. They are tried closed, closed
    // after a further string, and unclosed, so what follows the limit is covered as well.
    std::string many = "[";
    for (int i = 0; i < 70; i++)
        many += " AUX" + std::to_string(i);
    texts.push_back(many + " ]");
    texts.push_back(many + " \"x\" ]");
    texts.push_back(many);
    for (const std::string &t : texts) {
        // Each text is also tried at half its length, which often cuts through a token: "[FL,FR]"
        // has 7 characters and is cut to "[FL". The rest of the text still follows in memory, so a
        // parser that looks beyond the given length can give a different result.
        for (size_t cut : {t.size(), t.size() / 2}) {
            // The extra slot shows a write one past the limit.
            uint32_t got[KEL_AUDIO_MAX_CHANNELS + 1], want[KEL_AUDIO_MAX_CHANNELS + 1];
            // Both arrays start with the same mark, which is no channel id, so slots that neither
            // parser writes compare equal and a slot that just one of them writes does not.
            std::fill(std::begin(got), std::end(got), 0xdeadu);
            std::fill(std::begin(want), std::end(want), 0xdeadu);
            // Equal starting counts let the comparison also cover texts that cannot be opened,
            // where both must stay at 0xbeef.
            uint32_t gn = 0xbeef, wn = 0xbeef;
            const int g = kel_audio_parse_position(t.data(), cut, got, &gn);
            const int w = reference_position(t.data(), cut, want, &wn);
            ASSERT_EQ(g, w) << '"' << t.substr(0, cut) << '"';
            ASSERT_EQ(gn, wn) << '"' << t.substr(0, cut) << '"';
            // The comparison runs over the whole array and not just the counted entries, so stray
            // writes after the end of the list are found too.
            for (size_t i = 0; i < KEL_AUDIO_MAX_CHANNELS + 1; i++)
                ASSERT_EQ(got[i], want[i]) << '"' << t.substr(0, cut) << "\" slot " << i;
        }
    }
}

} // namespace
