// Builder paths swept over every buffer size from 0 to the size they need
// plus 8, alone and after a prefix already in the buffer. Whatever the room,
// a build counts the same bytes; it stores exactly the writes that fit,
// shows its object exactly when the object fits, reports the overflow
// otherwise, and never touches a byte past the capacity.
#include "kel/pod/builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kel/param/audio/raw-utils.h"
#include "kel_test/bytes.h"

using kel_test::dump;

namespace {

// What every buffer holds before a build, capacity and guard alike.
constexpr uint8_t kFill = 0xee;
// Bytes after the capacity that must keep kFill.
constexpr uint32_t kGuard = 16;

// An overflow callback that refuses and notes where the first write that
// did not fit started: everything before it was stored, nothing after.
struct Refuse {
    static int overflow(void *data, uint32_t) {
        auto *r = static_cast<Refuse *>(data);
        if (r->calls++ == 0) r->first_at = r->b->state.offset;
        return -ENOSPC;
    }
    static constexpr kel_pod_builder_callbacks methods = {KEL_VERSION_POD_BUILDER_CALLBACKS,
                                                          overflow};
    kel_pod_builder *b;
    int calls = 0;
    uint32_t first_at = 0;
};

struct Prefix {
    const char *name;
    std::function<void(kel_pod_builder *)> write;
};

const Prefix kPrefixes[] = {
    {"no prefix", [](kel_pod_builder *) {}},
    {"3 raw bytes", [](kel_pod_builder *b) { kel_pod_builder_raw(b, "abc", 3); }},
    {"an Int pod", [](kel_pod_builder *b) { kel_pod_builder_int(b, 9); }},
};

// A path either builds a container and hands back its header (or null), or
// writes pods and hands back its result.
struct Outcome {
    kel_pod *pod;
    int res;
};

// Where a path pushed its containers: the builder offsets of their headers.
using Pushed = std::vector<uint32_t>;

struct Path {
    const char *name;
    std::function<Outcome(kel_pod_builder *, Pushed *)> build;
    bool returns_pod;
};

struct Sized {
    explicit Sized(uint32_t size) : mem(size + kGuard, kFill) {
        kel_pod_builder_init(&b, mem.data(), size);
    }
    std::vector<uint8_t> mem;
    kel_pod_builder b;
};

void sweep(const Path &path, const Prefix &prefix) {
    SCOPED_TRACE(testing::Message() << path.name << ", " << prefix.name);
    Sized ref(4096);
    prefix.write(&ref.b);
    Pushed pushed;
    const Outcome want = path.build(&ref.b, &pushed);
    const uint32_t need = ref.b.state.offset;
    ASSERT_LE(need, ref.b.size);
    ASSERT_EQ(want.res, 0);
    uint32_t obj_start = 0, obj_end = 0;
    if (path.returns_pod) {
        ASSERT_NE(want.pod, nullptr);
        obj_start = (uint32_t)((uint8_t *)want.pod - ref.mem.data());
        uint32_t body; // after a prefix of 3 bytes the header is unaligned
        memcpy(&body, want.pod, 4);
        obj_end = obj_start + 8 + body;
    }
    for (uint32_t at : pushed) {
        uint32_t type;
        memcpy(&type, ref.mem.data() + at + 4, 4);
        ASSERT_TRUE(type == KEL_TYPE_Object || type == KEL_TYPE_Choice) << "container at " << at;
    }

    for (uint32_t cap = 0; cap <= need + 8; cap++) {
        SCOPED_TRACE(testing::Message() << "capacity " << cap << " of " << need);
        Sized t(cap);
        Refuse refuse{&t.b};
        t.b.callbacks = kel_callbacks{&Refuse::methods, &refuse};
        prefix.write(&t.b);
        Pushed unused;
        const Outcome got = path.build(&t.b, &unused);
        const bool fits = cap >= need;

        EXPECT_EQ(t.b.state.offset, need);
        EXPECT_EQ(t.b.state.flags, 0u);
        EXPECT_EQ(t.b.state.frame, nullptr);
        EXPECT_EQ(refuse.calls, fits ? 0 : 1);
        if (path.returns_pod)
            EXPECT_EQ(got.pod, cap >= obj_end ? (kel_pod *)(t.mem.data() + obj_start) : nullptr);
        else
            EXPECT_EQ(got.res, fits ? 0 : -ENOSPC);

        // The writes before the first that did not fit, as in the reference
        // but for containers left open: they keep the body size of their
        // push.
        const uint32_t stored = fits ? need : refuse.first_at;
        ASSERT_LE(stored, cap);
        std::vector<uint8_t> expected(ref.mem.begin(), ref.mem.begin() + stored);
        for (uint32_t at : pushed) {
            uint32_t body;
            memcpy(&body, ref.mem.data() + at, 4);
            const bool closed = (uint64_t)at + 8 + body <= cap;
            if (!closed && at + 16 <= stored) {
                const uint32_t push_size = 8;
                memcpy(expected.data() + at, &push_size, 4);
            }
        }
        EXPECT_EQ(dump(t.mem.data(), stored), dump(expected));
        EXPECT_EQ(dump(t.mem.data() + stored, cap - stored),
                  dump(std::vector<uint8_t>(cap - stored, kFill)))
            << "written after the last write that fitted";
        EXPECT_EQ(dump(t.mem.data() + cap, kGuard), dump(std::vector<uint8_t>(kGuard, kFill)))
            << "written past the capacity";
        if (testing::Test::HasFailure()) return; // one capacity tells the fault
    }
}

kel_audio_info_raw info_of(uint32_t format, std::initializer_list<uint32_t> positions) {
    kel_audio_info_raw info{};
    info.format = format;
    info.rate = 48000;
    info.channels = (uint32_t)positions.size();
    uint32_t i = 0;
    for (uint32_t p : positions)
        info.position[i++] = p;
    return info;
}

kel_audio_info_raw aux_channels(uint32_t n) {
    kel_audio_info_raw info = info_of(KEL_AUDIO_FORMAT_F32, {});
    info.channels = n;
    for (uint32_t i = 0; i < n; i++)
        info.position[i] = KEL_AUDIO_CHANNEL_AUX0 + i;
    return info;
}

TEST(PodBuilderCapacity, RawAudioFormatObject) {
    const struct {
        const char *name;
        kel_audio_info_raw info;
    } cases[] = {
        {"1 channel", info_of(KEL_AUDIO_FORMAT_S16, {KEL_AUDIO_CHANNEL_MONO})},
        {"2 channels", info_of(KEL_AUDIO_FORMAT_S16, {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR})},
        {"6 channels", info_of(KEL_AUDIO_FORMAT_F32, {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR,
                                                      KEL_AUDIO_CHANNEL_FC, KEL_AUDIO_CHANNEL_LFE,
                                                      KEL_AUDIO_CHANNEL_RL, KEL_AUDIO_CHANNEL_RR})},
        {"64 channels", aux_channels(64)},
    };
    for (const auto &c : cases) {
        const kel_audio_info_raw info = c.info;
        const Path path = {
            c.name,
            [info](kel_pod_builder *b, Pushed *pushed) {
                pushed->push_back(b->state.offset);
                return Outcome{kel_format_audio_raw_build(b, KEL_PARAM_EnumFormat, &info), 0};
            },
            true};
        for (const auto &prefix : kPrefixes)
            sweep(path, prefix);
    }
}

// Every value writer, each with its own fast path, one after the other.
Outcome values(kel_pod_builder *b, Pushed *) {
    int res = 0;
    for (int r : {kel_pod_builder_bool(b, true), kel_pod_builder_int(b, -2),
                  kel_pod_builder_long(b, 1ll << 40), kel_pod_builder_double(b, 0.25),
                  kel_pod_builder_rectangle(b, 640, 480), kel_pod_builder_none(b),
                  kel_pod_builder_pointer(b, 1, &kFill), kel_pod_builder_fd(b, 3)})
        if (res == 0) res = r;
    return {nullptr, res};
}

Outcome string(kel_pod_builder *b, Pushed *) {
    return {nullptr, kel_pod_builder_string_len(b, "ostrel-sink", 11)};
}

Outcome bytes(kel_pod_builder *b, Pushed *) {
    return {nullptr, kel_pod_builder_bytes(b, "\x01\x02\x03\x04\x05", 5)};
}

Outcome array(kel_pod_builder *b, Pushed *) {
    static const uint32_t ids[] = {1, 2, 3};
    return {nullptr, kel_pod_builder_array(b, 4, KEL_TYPE_Id, 3, ids)};
}

// An object of packed bodies: a choice of Ints, then one of Longs.
Outcome choices_in_object(kel_pod_builder *b, Pushed *pushed) {
    kel_pod_frame obj, choice;
    pushed->push_back(b->state.offset);
    kel_pod_builder_push_object(b, &obj, KEL_TYPE_OBJECT_Format, KEL_PARAM_EnumFormat);
    kel_pod_builder_prop(b, KEL_FORMAT_AUDIO_rate, 0);
    pushed->push_back(b->state.offset);
    kel_pod_builder_push_choice(b, &choice, KEL_CHOICE_Enum, 0);
    for (int32_t v : {48000, 44100, 96000})
        kel_pod_builder_int(b, v);
    kel_pod_builder_pop(b, &choice);
    kel_pod_builder_prop(b, 2, 0);
    pushed->push_back(b->state.offset);
    kel_pod_builder_push_choice(b, &choice, KEL_CHOICE_Range, 0);
    for (int64_t v : {2, 1, 8})
        kel_pod_builder_long(b, v);
    kel_pod_builder_pop(b, &choice);
    return {kel_pod_builder_pop(b, &obj), 0};
}

// The format-string path over every kind of write it has.
Outcome added_object(kel_pod_builder *b, Pushed *pushed) {
    static const uint32_t ids[] = {3, 4, 5};
    static const uint8_t three[] = {0xaa, 0xbb, 0xcc};
    kel_pod_frame obj;
    pushed->push_back(b->state.offset);
    kel_pod_builder_push_object(b, &obj, KEL_TYPE_OBJECT_Props, 0);
    kel_pod_builder_add(b, 1u, "i", 7, 2u, "s", "hello", 3u, "y", three, 3, 4u, "a", 4,
                        (int)KEL_TYPE_Id, 3, ids, 0u);
    pushed->push_back(b->state.offset + 8); // after the entry header
    kel_pod_builder_add(b, 5u, "?ri", 3, 48000, 8000, 96000, 0u);
    return {kel_pod_builder_pop(b, &obj), 0};
}

Outcome empty_choice(kel_pod_builder *b, Pushed *pushed) {
    kel_pod_frame choice;
    pushed->push_back(b->state.offset);
    kel_pod_builder_push_choice(b, &choice, KEL_CHOICE_None, 0);
    return {kel_pod_builder_pop(b, &choice), 0};
}

TEST(PodBuilderCapacity, OtherPaths) {
    const Path paths[] = {
        {"values", values, false},
        {"string", string, false},
        {"bytes", bytes, false},
        {"array of three ids", array, false},
        {"choices in an object", choices_in_object, true},
        {"object through the format string", added_object, true},
        {"empty choice", empty_choice, true},
    };
    for (const auto &path : paths)
        for (const auto &prefix : kPrefixes)
            sweep(path, prefix);
}

} // namespace
