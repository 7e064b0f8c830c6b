/*
 * Checks that kel_format_audio_raw_build() writes a raw audio description as a format object, byte
 * for byte, and leaves the builder in the right state. The tests fill a kel_audio_info_raw record,
 * run the build on a builder joined with its buffer, and read the bytes back by hand. Fields that
 * are zero leave out their property, and the position array also depends on the channel count and
 * a flag. The result is then compared, in several builder states, with reference_build(), which
 * adds the same properties one at a time.
 */
#include "kel/param/audio/raw-utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kel_test/bytes.h"

using kel_test::dump;

namespace {

// Gives each position its own number, 100 at index 0 and 163 at index 63, so that a shifted or
// repeated entry shows up in the output.
kel_audio_info_raw make_info(uint32_t format, uint32_t rate, uint32_t channels, uint32_t flags) {
    kel_audio_info_raw info;
    memset(&info, 0, sizeof(info));
    info.format = format;
    info.rate = rate;
    info.channels = channels;
    info.flags = flags;
    for (uint32_t i = 0; i < KEL_AUDIO_MAX_CHANNELS; i++)
        info.position[i] = 100 + i;
    return info;
}

kel_audio_info_raw default_info() {
    kel_audio_info_raw info = make_info(KEL_AUDIO_FORMAT_S16_LE, 48000, 2, 0);
    info.position[0] = 3; // FL
    info.position[1] = 4; // FR
    return info;
}

// Joins a builder with the zeroed memory it writes to. The builder works in buf's own storage, so
// buf must not be resized, nor a Build copied, while the builder is in use.
struct Build {
    explicit Build(uint32_t size = 1024) : buf(size, 0) {
        kel_pod_builder_init(&b, buf.data(), size);
    }
    std::vector<uint8_t> buf;
    kel_pod_builder b;
};

TEST(FormatAudioRaw, DefaultDescription) {
    Build t;
    const kel_audio_info_raw info = default_info();
    EXPECT_EQ(kel_format_audio_raw_build(&t.b, KEL_PARAM_EnumFormat, &info),
              (kel_pod *)t.buf.data());
    // 16 bytes of object header, five properties of 24 and a position property of 32 make 168.
    EXPECT_EQ(t.b.state.offset, 168u);
    EXPECT_EQ(dump(t.buf.data(), 168), dump("a0 00 00 00 0f 00 00 00 / 03 00 04 00 03 00 00 00 /"
                                            " 01 00 00 00 00 00 00 00 / 04 00 00 00 03 00 00 00 /"
                                            " 01 00 00 00 00 00 00 00 / 02 00 00 00 00 00 00 00 /"
                                            " 04 00 00 00 03 00 00 00 / 01 00 00 00 00 00 00 00 /"
                                            " 01 00 01 00 00 00 00 00 / 04 00 00 00 03 00 00 00 /"
                                            " 03 01 00 00 00 00 00 00 / 03 00 01 00 00 00 00 00 /"
                                            " 04 00 00 00 04 00 00 00 / 80 bb 00 00 00 00 00 00 /"
                                            " 04 00 01 00 00 00 00 00 / 04 00 00 00 04 00 00 00 /"
                                            " 02 00 00 00 00 00 00 00 / 05 00 01 00 00 00 00 00 /"
                                            " 10 00 00 00 0d 00 00 00 / 04 00 00 00 03 00 00 00 /"
                                            " 03 00 00 00 04 00 00 00"));
    EXPECT_EQ(t.buf[168], 0) << "nothing written past the object";
}

// Decodes the property keys of a finished object by hand, in order.
std::vector<uint32_t> keys_of(const uint8_t *obj) {
    std::vector<uint32_t> keys;
    uint32_t size;
    memcpy(&size, obj, 4);
    // Properties start at 16, after the size and type (8) and the object type and id (8). The size
    // does not count its own first 8 bytes, so the object ends at 8 + size.
    for (uint32_t at = 16; at < 8 + size;) {
        uint32_t key, value_size;
        memcpy(&key, obj + at, 4);
        memcpy(&value_size, obj + at + 8, 4);
        keys.push_back(key);
        // Key and flags, then the value's pod header, then the value rounded up to 8: a 4-byte
        // value takes 24 bytes, an array body of 20 takes 16 + 24 = 40.
        at += 8 + 8 + ((value_size + 7) & ~7u);
    }
    return keys;
}

TEST(FormatAudioRaw, PropertiesLeftOutByDescription) {
    const std::vector<uint32_t> all = {KEL_FORMAT_mediaType,      KEL_FORMAT_mediaSubtype,
                                       KEL_FORMAT_AUDIO_format,   KEL_FORMAT_AUDIO_rate,
                                       KEL_FORMAT_AUDIO_channels, KEL_FORMAT_AUDIO_position};
    // The totals follow from the keys: three channels give 16 + 5 * 24 + 40 = 176, while an
    // all-zero record keeps just the two media properties, 16 + 48 = 64. array_size is 8 bytes of
    // element header and 4 for each position, so 20 for three.
    const struct {
        const char *name;
        kel_audio_info_raw info;
        uint32_t total;
        std::vector<uint32_t> keys;
        uint32_t array_size; // 0 when there is no position array
    } cases[] = {
        {"no position, 4 channels",
         make_info(KEL_AUDIO_FORMAT_F32_LE, 44100, 4, KEL_AUDIO_FLAG_NO_POSITION),
         136,
         {all.begin(), all.end() - 1},
         0},
        {"3 positioned channels", make_info(KEL_AUDIO_FORMAT_F32_LE, 44100, 3, 0), 176, all, 20},
        {"64 positioned channels", make_info(KEL_AUDIO_FORMAT_S32_LE, 96000, 64, 0), 416, all,
         8 + 64 * 4},
        {"all zero", make_info(0, 0, 0, 0), 64, {all.begin(), all.begin() + 2}, 0},
        {"all zero, no position",
         make_info(0, 0, 0, KEL_AUDIO_FLAG_NO_POSITION),
         64,
         {all.begin(), all.begin() + 2},
         0},
        {"no rate",
         make_info(KEL_AUDIO_FORMAT_S16_LE, 0, 2, 0),
         144,
         {KEL_FORMAT_mediaType, KEL_FORMAT_mediaSubtype, KEL_FORMAT_AUDIO_format,
          KEL_FORMAT_AUDIO_channels, KEL_FORMAT_AUDIO_position},
         16},
        {"no format",
         make_info(0, 48000, 1, 0),
         144,
         {KEL_FORMAT_mediaType, KEL_FORMAT_mediaSubtype, KEL_FORMAT_AUDIO_rate,
          KEL_FORMAT_AUDIO_channels, KEL_FORMAT_AUDIO_position},
         12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Build t;
        kel_pod *obj = kel_format_audio_raw_build(&t.b, KEL_PARAM_EnumFormat, &c.info);
        ASSERT_EQ(obj, (kel_pod *)t.buf.data());
        EXPECT_EQ(t.b.state.offset, c.total);
        EXPECT_EQ(obj->size, c.total - 8);
        EXPECT_EQ(obj->type, (uint32_t)KEL_TYPE_Object);
        EXPECT_EQ(keys_of(t.buf.data()), c.keys);
        if (c.array_size != 0) {
            // The array is the last property: entry header, then its pod.
            const uint32_t at = c.total - ((8 + c.array_size + 7) & ~7u);
            // For three channels, at is 176 - 32 = 144. The four words are the array's size and
            // type, then the size and type of its elements.
            uint32_t head[4];
            memcpy(head, t.buf.data() + at, sizeof(head));
            EXPECT_EQ(head[0], c.array_size);
            EXPECT_EQ(head[1], (uint32_t)KEL_TYPE_Array);
            EXPECT_EQ(head[2], 4u);
            EXPECT_EQ(head[3], (uint32_t)KEL_TYPE_Id);
            // Three positions end at byte 28 of the array pod, so bytes 28 to 31 are padding; an
            // even count leaves none.
            for (uint32_t i = 8 + c.array_size; i < ((8 + c.array_size + 7) & ~7u); i++)
                EXPECT_EQ(t.buf[at + i], 0) << "padding byte " << i;
            for (uint32_t i = 0; i < c.info.channels; i++) {
                uint32_t pos;
                memcpy(&pos, t.buf.data() + at + 16 + 4 * i, 4);
                EXPECT_EQ(pos, c.info.position[i]);
            }
        }
    }
}

TEST(FormatAudioRaw, TooSmallBufferTellsTheSizeNeeded) {
    const kel_audio_info_raw info = default_info();
    // 40 is where the first property ends and 167 is one byte short. The offset still moves on to
    // 168, so a caller can allocate that much and build again.
    for (uint32_t size : {0u, 40u, 167u}) {
        SCOPED_TRACE(size);
        Build t(size);
        EXPECT_EQ(kel_format_audio_raw_build(&t.b, KEL_PARAM_EnumFormat, &info), nullptr);
        EXPECT_EQ(t.b.state.offset, 168u);
    }
}

// Appended after a pod already written, and as the value of a property of
// an open object.
TEST(FormatAudioRaw, AppendsAtTheBuilderOffset) {
    const kel_audio_info_raw info = default_info();
    Build alone, t;
    kel_format_audio_raw_build(&alone.b, KEL_PARAM_Format, &info);

    kel_pod_frame outer;
    kel_pod_builder_push_object(&t.b, &outer, KEL_TYPE_OBJECT_Props, 0);
    kel_pod_builder_prop(&t.b, 1, 0);
    kel_pod *obj = kel_format_audio_raw_build(&t.b, KEL_PARAM_Format, &info);
    // The outer object's header takes 16 bytes and the property's key and flags 8, so the value
    // starts at 24.
    EXPECT_EQ(obj, (kel_pod *)(t.buf.data() + 24));
    // The build must pop its own frame, leaving the outer one current.
    EXPECT_EQ(t.b.state.frame, &outer);
    EXPECT_EQ(outer.pod.size, 8u + 8 + 168);
    EXPECT_EQ(dump(t.buf.data() + 24, 168), dump(alone.buf.data(), 168));
}

// The object written property by property through the format-string
// builder, as a reference for the build.
kel_pod *reference_build(kel_pod_builder *b, uint32_t id, const kel_audio_info_raw *info) {
    kel_pod_frame f;
    kel_pod_builder_push_object(b, &f, KEL_TYPE_OBJECT_Format, id);
    kel_pod_builder_add(b, KEL_FORMAT_mediaType, "I", KEL_MEDIA_TYPE_audio, KEL_FORMAT_mediaSubtype,
                        "I", KEL_MEDIA_SUBTYPE_raw, 0u);
    if (info->format) kel_pod_builder_add(b, KEL_FORMAT_AUDIO_format, "I", info->format, 0u);
    if (info->rate) kel_pod_builder_add(b, KEL_FORMAT_AUDIO_rate, "i", (int32_t)info->rate, 0u);
    if (info->channels) {
        kel_pod_builder_add(b, KEL_FORMAT_AUDIO_channels, "i", (int32_t)info->channels, 0u);
        // The array takes element size, element type, count and data, so the record must hold at
        // least as many positions as it has channels.
        if (!(info->flags & KEL_AUDIO_FLAG_NO_POSITION))
            kel_pod_builder_add(b, KEL_FORMAT_AUDIO_position, "a", 4, (int)KEL_TYPE_Id,
                                (int)info->channels, info->position, 0u);
    }
    return kel_pod_builder_pop(b, &f);
}

// The same object, builder state and result as the reference, whatever the
// builder already holds: at the start, after an odd number of bytes, as a
// property value, inside a choice body, or without room.
TEST(FormatAudioRaw, SameAsPropertyByPropertyBuild) {
    const kel_audio_info_raw infos[] = {
        default_info(),
        make_info(KEL_AUDIO_FORMAT_F32_LE, 44100, 4, KEL_AUDIO_FLAG_NO_POSITION),
        make_info(KEL_AUDIO_FORMAT_F32_LE, 44100, 3, 0),
        make_info(KEL_AUDIO_FORMAT_S32_LE, 96000, 64, 0),
        make_info(0, 0, 0, 0),
        make_info(KEL_AUDIO_FORMAT_S16_LE, 0, 2, 0),
        make_info(0, 8000, 1, 0),
    };
    // NO_ROOM has 100 bytes, which still holds the all-zero record's 64-byte object, so that case
    // succeeds on both sides; the other records need 136 or more and do not fit.
    enum Context { START, UNALIGNED, PROPERTY, CHOICE_BODY, NO_ROOM };
    for (const auto &info : infos) {
        for (Context ctx : {START, UNALIGNED, PROPERTY, CHOICE_BODY, NO_ROOM}) {
            SCOPED_TRACE(testing::Message() << "channels " << info.channels << " context " << ctx);
            Build got(ctx == NO_ROOM ? 100 : 1024), want(ctx == NO_ROOM ? 100 : 1024);
            // In zeroed memory, padding left unwritten would look right. Filling both buffers with
            // 0xee lets skipped padding and stray writes show in the final dump.
            memset(got.buf.data(), 0xee, got.buf.size());
            memset(want.buf.data(), 0xee, want.buf.size());
            // Declared outside the loop because the builder keeps a pointer to the open frame
            // until it is popped.
            kel_pod_frame got_outer, want_outer;
            for (Build *t : {&got, &want}) {
                kel_pod_frame *outer = t == &got ? &got_outer : &want_outer;
                if (ctx == UNALIGNED) kel_pod_builder_raw(&t->b, "abc", 3);
                if (ctx == PROPERTY) {
                    kel_pod_builder_push_object(&t->b, outer, KEL_TYPE_OBJECT_Props, 0);
                    kel_pod_builder_prop(&t->b, 7, 0);
                }
                if (ctx == CHOICE_BODY)
                    kel_pod_builder_push_choice(&t->b, outer, KEL_CHOICE_Enum, 0);
            }
            kel_pod *g = kel_format_audio_raw_build(&got.b, KEL_PARAM_EnumFormat, &info);
            kel_pod *w = reference_build(&want.b, KEL_PARAM_EnumFormat, &info);
            EXPECT_EQ(g == nullptr, w == nullptr);
            if (w != nullptr) {
                EXPECT_EQ((uint8_t *)g - got.buf.data(), (uint8_t *)w - want.buf.data());
            }
            EXPECT_EQ(got.b.state.offset, want.b.state.offset);
            EXPECT_EQ(got.b.state.flags, want.b.state.flags);
            if (ctx == PROPERTY || ctx == CHOICE_BODY) {
                EXPECT_EQ(got_outer.pod.size, want_outer.pod.size);
                kel_pod_builder_pop(&got.b, &got_outer);
                kel_pod_builder_pop(&want.b, &want_outer);
            }
            EXPECT_EQ(dump(got.buf), dump(want.buf));
        }
    }
}

// The record has room for 64 positions; a larger count must not read past
// it. The count itself is written as given.
TEST(FormatAudioRaw, PositionsNeverReadPastTheRecord) {
    // The array stops at 64 positions, so the object is the same 416 bytes as for 64 channels: 16
    // + 120 + 16 + 264.
    const kel_audio_info_raw info = make_info(KEL_AUDIO_FORMAT_S16_LE, 48000, 100, 0);
    for (uint32_t size : {1024u, 100u}) {
        SCOPED_TRACE(size);
        Build t(size);
        EXPECT_EQ(kel_format_audio_raw_build(&t.b, KEL_PARAM_EnumFormat, &info) != nullptr,
                  size >= 416);
        EXPECT_EQ(t.b.state.offset, 416u);
        if (size >= 416) {
            int32_t channels;
            // Channels is the fifth property, at 16 + 4 * 24 = 112, and its value comes 16 bytes
            // later, at 128.
            memcpy(&channels, t.buf.data() + 128, 4);
            EXPECT_EQ(channels, 100);
        }
    }
}

} // namespace
