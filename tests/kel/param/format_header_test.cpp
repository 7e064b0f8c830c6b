// format.h compiles on its own and keeps the keys and media numbers.
#include "kel/param/format.h"

#include <gtest/gtest.h>

// The upper 16 bits tell the group and the lower 16 count within it: 0x10001 is the first audio
// key, 0x20001 the first video key, and a START marker has a zero lower half. Where enumerators
// count on from one another, a member added or dropped moves those after it, which shows in late
// ones such as 0x20015.
TEST(FormatHeader, KeysAndMediaNumbers) {
    const struct {
        uint32_t value, expected;
    } cases[] = {
        {KEL_FORMAT_mediaType, 1},
        {KEL_FORMAT_mediaSubtype, 2},
        {KEL_FORMAT_AUDIO_format, 0x10001},
        {KEL_FORMAT_AUDIO_flags, 0x10002},
        {KEL_FORMAT_AUDIO_rate, 0x10003},
        {KEL_FORMAT_AUDIO_channels, 0x10004},
        {KEL_FORMAT_AUDIO_position, 0x10005},
        {KEL_FORMAT_AUDIO_iec958Codec, 0x10006},
        {KEL_FORMAT_AUDIO_DTS_extType, 0x1000f},
        {KEL_FORMAT_VIDEO_format, 0x20001},
        {KEL_FORMAT_VIDEO_H265_alignment, 0x20015},
        {KEL_FORMAT_START_Image, 0x30000},
        {KEL_FORMAT_CONTROL_types, 0x60001},
        {KEL_MEDIA_TYPE_audio, 1},
        {KEL_MEDIA_TYPE_application, 6},
        {KEL_MEDIA_SUBTYPE_raw, 1},
        {KEL_MEDIA_SUBTYPE_dsd, 4},
        {KEL_MEDIA_SUBTYPE_mp3, 0x10001},
        {KEL_MEDIA_SUBTYPE_mpegh, 0x10015},
        {KEL_MEDIA_SUBTYPE_h264, 0x20001},
        {KEL_MEDIA_SUBTYPE_h265, 0x2000e},
        {KEL_MEDIA_SUBTYPE_jpeg, 0x30001},
        {KEL_MEDIA_SUBTYPE_START_Binary, 0x40000},
        {KEL_MEDIA_SUBTYPE_midi, 0x50001},
        {KEL_MEDIA_SUBTYPE_control, 0x60001},
    };
    // The index is printed because the two numbers alone do not name the constant; row 4 is
    // KEL_FORMAT_AUDIO_rate.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        EXPECT_EQ(cases[i].value, cases[i].expected) << "row " << i;
}
