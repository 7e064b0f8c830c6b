/*
 * Drives the pod builder through its writers, containers and failure paths, and compares the
 * resulting bytes with hex dumps split into rows of 8. Most tests write into the fixed buffer of a
 * Build and then check the builder's offset, flags and frame chain as well as the bytes. The
 * offset keeps advancing when a write fails, so a build that did not fit still reports the size it
 * needs. Containers are opened with a frame owned by the caller and closed by a pop of that same
 * frame, innermost first. Growing and Failing plug in an overflow callback, one replacing the
 * buffer and the other refusing.
 */
#include "kel/pod/builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "kel_test/bytes.h"

using kel_test::dump;

namespace {

// Appears in the dumps below as the row start 03 00 04 00, the little-endian bytes of this id.
constexpr uint32_t kObjectFormat = KEL_TYPE_OBJECT_Format;

// A builder over a zero-filled buffer of `size` bytes, checked afterwards
// against its written prefix.
struct Build {
    // The builder keeps a raw pointer into buf, so a Build must not be copied: the copy's builder
    // would still write into the original's vector.
    explicit Build(uint32_t size = 1024) : buf(size, 0) {
        kel_pod_builder_init(&b, buf.data(), size);
    }
    // Reads up to the offset, not up to the buffer size. After a failed write the offset can lie
    // past the end of buf, so call this only when the whole build fitted.
    std::string written() const { return dump(buf.data(), b.state.offset); }
    std::vector<uint8_t> buf;
    kel_pod_builder b;
};

// One writer call and the bytes it must leave. The first row of a pod is its body size, then its
// type, both 32-bit little endian: 04 00 00 00 04 00 00 00 is an int with a 4-byte body.
struct DumpCase {
    const char *name;
    std::function<void(kel_pod_builder *)> write;
    const char *expected;
};

// The size in a header excludes padding, while the offset includes it. An int therefore says 4 but
// takes 16 bytes: 8 of header, 4 of value and 4 zeros.
TEST(PodBuilder, WritesEveryPodTypeAtContainerLevel) {
    // Two 4-byte ids end on an 8-byte boundary, while three do not: the array body is then 8 + 12
    // = 20 (0x14) and 4 zeros follow it, uncounted.
    static const uint32_t ids2[] = {3, 4};
    static const uint32_t ids3[] = {3, 4, 5};
    static const uint8_t three[] = {0xaa, 0xbb, 0xcc};
    const DumpCase cases[] = {
        {"int 5", [](auto *b) { kel_pod_builder_int(b, 5); },
         "04 00 00 00 04 00 00 00 / 05 00 00 00 00 00 00 00"},
        {"none", [](auto *b) { kel_pod_builder_none(b); }, "00 00 00 00 01 00 00 00"},
        {"bool true", [](auto *b) { kel_pod_builder_bool(b, true); },
         "04 00 00 00 02 00 00 00 / 01 00 00 00 00 00 00 00"},
        {"bool false", [](auto *b) { kel_pod_builder_bool(b, false); },
         "04 00 00 00 02 00 00 00 / 00 00 00 00 00 00 00 00"},
        {"id", [](auto *b) { kel_pod_builder_id(b, 0x10203); },
         "04 00 00 00 03 00 00 00 / 03 02 01 00 00 00 00 00"},
        {"int -1", [](auto *b) { kel_pod_builder_int(b, -1); },
         "04 00 00 00 04 00 00 00 / ff ff ff ff 00 00 00 00"},
        {"long", [](auto *b) { kel_pod_builder_long(b, -2); },
         "08 00 00 00 05 00 00 00 / fe ff ff ff ff ff ff ff"},
        {"float 0.5", [](auto *b) { kel_pod_builder_float(b, 0.5f); },
         "04 00 00 00 06 00 00 00 / 00 00 00 3f 00 00 00 00"},
        {"double 0.5", [](auto *b) { kel_pod_builder_double(b, 0.5); },
         "08 00 00 00 07 00 00 00 / 00 00 00 00 00 00 e0 3f"},
        {"rectangle", [](auto *b) { kel_pod_builder_rectangle(b, 320, 240); },
         "08 00 00 00 0a 00 00 00 / 40 01 00 00 f0 00 00 00"},
        {"fraction", [](auto *b) { kel_pod_builder_fraction(b, 1, 48000); },
         "08 00 00 00 0b 00 00 00 / 01 00 00 00 80 bb 00 00"},
        {"pointer",
         [](auto *b) {
             // The body is 16 bytes: the 32-bit type, 4 zero bytes, then the address. The expected
             // bytes assume 64-bit pointers, since a narrower uintptr_t would drop the upper half
             // of the constant.
             kel_pod_builder_pointer(b, 0x10001, (const void *)(uintptr_t)0x1122334455667788ull);
         },
         "10 00 00 00 11 00 00 00 / 01 00 01 00 00 00 00 00 / 88 77 66 55 44 33 22 11"},
        {"fd", [](auto *b) { kel_pod_builder_fd(b, -1); },
         "08 00 00 00 12 00 00 00 / ff ff ff ff ff ff ff ff"},
        {"string abc", [](auto *b) { kel_pod_builder_string_len(b, "abc", 3); },
         "04 00 00 00 08 00 00 00 / 61 62 63 00 00 00 00 00"},
        {"string of 7 fills its row", [](auto *b) { kel_pod_builder_string_len(b, "abcdefg", 7); },
         "08 00 00 00 08 00 00 00 / 61 62 63 64 65 66 67 00"},
        {"string_len stops at len", [](auto *b) { kel_pod_builder_string_len(b, "abcdef", 2); },
         "03 00 00 00 08 00 00 00 / 61 62 00 00 00 00 00 00"},
        {"empty string", [](auto *b) { kel_pod_builder_string_len(b, "", 0); },
         "01 00 00 00 08 00 00 00 / 00 00 00 00 00 00 00 00"},
        {"empty bytes", [](auto *b) { kel_pod_builder_bytes(b, "", 0); },
         "00 00 00 00 09 00 00 00"},
        {"bytes", [](auto *b) { kel_pod_builder_bytes(b, three, 3); },
         "03 00 00 00 09 00 00 00 / aa bb cc 00 00 00 00 00"},
        {"array of two ids", [](auto *b) { kel_pod_builder_array(b, 4, KEL_TYPE_Id, 2, ids2); },
         "10 00 00 00 0d 00 00 00 / 04 00 00 00 03 00 00 00 / 03 00 00 00 04 00 00 00"},
        {"array of three ids", [](auto *b) { kel_pod_builder_array(b, 4, KEL_TYPE_Id, 3, ids3); },
         "14 00 00 00 0d 00 00 00 / 04 00 00 00 03 00 00 00 / 03 00 00 00 04 00 00 00 /"
         " 05 00 00 00 00 00 00 00"},
        {"empty enum choice",
         [](auto *b) {
             // The builder's state points at this local frame while the choice is open, so the pop
             // has to happen before the lambda returns.
             kel_pod_frame f;
             kel_pod_builder_push_choice(b, &f, KEL_CHOICE_Enum, 0);
             // With no value written there is no child header yet, so pop supplies one of size 0
             // and type None. The body is then 8 bytes of choice fields plus 8 of that header,
             // 0x10.
             EXPECT_NE(kel_pod_builder_pop(b, &f), nullptr);
         },
         "10 00 00 00 13 00 00 00 / 03 00 00 00 00 00 00 00 / 00 00 00 00 01 00 00 00"},
        {"prop entry", [](auto *b) { kel_pod_builder_prop(b, 0x10003, 7); },
         "03 00 01 00 07 00 00 00"},
        {"control entry", [](auto *b) { kel_pod_builder_control(b, 9, 2); },
         "09 00 00 00 02 00 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Build t;
        c.write(&t.b);
        EXPECT_EQ(t.written(), dump(c.expected));
        // Flags and frame must be back at their initial values after each writer, including the
        // case that opened and closed a choice.
        EXPECT_EQ(t.b.state.flags, 0u);
        EXPECT_EQ(t.b.state.frame, nullptr);
    }
}

TEST(PodBuilder, RangeChoiceInsideFormatObject) {
    Build t;
    kel_pod_frame obj, choice;
    ASSERT_EQ(kel_pod_builder_push_object(&t.b, &obj, kObjectFormat, 3), 0);
    // The object takes 16 bytes (header, then type and id) and the property entry 8, which puts
    // the choice at offset 24.
    kel_pod_builder_prop(&t.b, 0x10004, 0);
    kel_pod_builder_push_choice(&t.b, &choice, KEL_CHOICE_Range, 0);
    // The first int also writes the child header {4, Int}; the other two add just their 4 bytes.
    for (int v : {2, 1, 8})
        EXPECT_EQ(kel_pod_builder_int(&t.b, v), 0);
    // The choice body is 8 + 8 + 3 * 4 = 28 and ends at offset 60. Pop adds 4 zeros that count
    // towards the object (64 - 8 = 56, 0x38) but not towards the choice.
    kel_pod *c = kel_pod_builder_pop(&t.b, &choice);
    // Fatal on mismatch, because the next check reads through the pointer.
    ASSERT_EQ(c, (kel_pod *)(t.buf.data() + 24));
    EXPECT_EQ(c->size, 28u);
    EXPECT_EQ(kel_pod_builder_pop(&t.b, &obj), (kel_pod *)t.buf.data());
    EXPECT_EQ(t.written(), dump("38 00 00 00 0f 00 00 00 / 03 00 04 00 03 00 00 00 /"
                                " 04 00 01 00 00 00 00 00 / 1c 00 00 00 13 00 00 00 /"
                                " 01 00 00 00 00 00 00 00 / 04 00 00 00 04 00 00 00 /"
                                " 02 00 00 00 01 00 00 00 / 08 00 00 00 00 00 00 00"));
    EXPECT_EQ(t.b.state.offset, 64u);
}

TEST(PodBuilder, BodyFlagsFollowFirstValueAndPop) {
    Build t;
    kel_pod_frame obj, arr;
    kel_pod_builder_push_object(&t.b, &obj, kObjectFormat, 0);
    EXPECT_EQ(t.b.state.flags, 0u);
    // An array opened by hand: header now, child header from its first value.
    const kel_pod head = {0, KEL_TYPE_Array};
    // Taken before the header is written: push needs the offset where the container starts, not
    // where its body does.
    const uint32_t at = t.b.state.offset;
    kel_pod_builder_raw(&t.b, &head, sizeof(head));
    kel_pod_builder_push(&t.b, &arr, &head, at);
    // An array body takes bare values, and the header they share is still owed until the first
    // value tells its size and type.
    EXPECT_EQ(t.b.state.flags, KEL_POD_BUILDER_CHILD_PENDING | KEL_POD_BUILDER_BARE_VALUES);
    // Writes the child header {8, Long} and then the value, which settles the pending header. The
    // later longs write 8 bytes each.
    kel_pod_builder_long(&t.b, 7);
    EXPECT_EQ(t.b.state.flags, KEL_POD_BUILDER_BARE_VALUES);
    kel_pod_builder_long(&t.b, 8);
    kel_pod_builder_long(&t.b, 9);
    // The open frame's size is kept up to date by each write: 8 for the child header plus three
    // longs, 32 (0x20).
    EXPECT_EQ(arr.pod.size, 8u + 3 * 8);
    EXPECT_NE(kel_pod_builder_pop(&t.b, &arr), nullptr);
    // Pop brings back the flags the object had, so what follows in it would again be written as
    // whole pods.
    EXPECT_EQ(t.b.state.flags, 0u);
    EXPECT_EQ(t.b.state.frame, &obj);
    kel_pod_builder_pop(&t.b, &obj);
    EXPECT_EQ(t.written(), dump("30 00 00 00 0f 00 00 00 / 03 00 04 00 00 00 00 00 /"
                                " 20 00 00 00 0d 00 00 00 / 08 00 00 00 05 00 00 00 /"
                                " 07 00 00 00 00 00 00 00 / 08 00 00 00 00 00 00 00 /"
                                " 09 00 00 00 00 00 00 00"));
}

// Whole-pod writers inside a choice keep their headers and padding, leave
// the child pending, and the choice ends with an extra None header.
TEST(PodBuilder, WholePodsInChoiceEndWithNoneHeader) {
    Build t;
    kel_pod_frame choice;
    kel_pod_builder_push_choice(&t.b, &choice, KEL_CHOICE_Enum, 0);
    kel_pod_builder_string_len(&t.b, "ab", 2);
    // The string was written with its own header, so it did not serve as the shared child header
    // and that one is still owed.
    EXPECT_EQ(t.b.state.flags, KEL_POD_BUILDER_CHILD_PENDING | KEL_POD_BUILDER_BARE_VALUES);
    kel_pod_builder_bytes(&t.b, "\x01", 1);
    // The body adds up to 8 for the choice fields, 16 for the string, 16 for the bytes and 8 for
    // the None header: 48 (0x30).
    kel_pod_builder_pop(&t.b, &choice);
    EXPECT_EQ(t.written(), dump("30 00 00 00 13 00 00 00 / 03 00 00 00 00 00 00 00 /"
                                " 03 00 00 00 08 00 00 00 / 61 62 00 00 00 00 00 00 /"
                                " 01 00 00 00 09 00 00 00 / 01 00 00 00 00 00 00 00 /"
                                " 00 00 00 00 01 00 00 00"));
}

// In a bare body, a primitive value of 4 bytes is packed; the body then
// ends unaligned and pop pads for the parent only.
TEST(PodBuilder, PackedBodyIsPaddedForParentOnly) {
    Build t;
    kel_pod_frame obj, choice;
    kel_pod_builder_push_object(&t.b, &obj, kObjectFormat, 0);
    kel_pod_builder_push_choice(&t.b, &choice, KEL_CHOICE_Enum, 0);
    for (uint32_t id : {1, 2, 3})
        kel_pod_builder_id(&t.b, id);
    // In order: the object's header and fields, the choice's header and fields, the child header,
    // and three ids without padding, 52 in all.
    EXPECT_EQ(t.b.state.offset, 16u + 16 + 8 + 4 + 4 + 4);
    kel_pod_builder_pop(&t.b, &choice);
    EXPECT_EQ(choice.pod.size, 28u);
    EXPECT_EQ(obj.pod.size, 8u + 8 + 28 + 4); // body fields, choice, padding
    EXPECT_EQ(t.b.state.offset, 56u);
}

// Padding follows from the size passed in, not from the builder's offset, which is 0 in each case
// here. UINT32_MAX leaves a remainder of 7 and so needs a single byte.
TEST(PodBuilder, PadWritesUpToNextMultipleOfEight) {
    const struct {
        uint32_t size, written;
    } cases[] = {{0, 0}, {8, 0}, {16, 0}, {12, 4}, {1, 7}, {7, 1}, {UINT32_MAX, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Build t(16);
        // A fill other than zero tells written padding apart from untouched memory, and exposes a
        // byte too many.
        memset(t.buf.data(), 0xee, t.buf.size());
        EXPECT_EQ(kel_pod_builder_pad(&t.b, c.size), 0);
        EXPECT_EQ(t.b.state.offset, c.written);
        for (uint32_t i = 0; i < c.written; i++)
            EXPECT_EQ(t.buf[i], 0);
        EXPECT_EQ(t.buf[c.written], 0xee);
    }
}

TEST(PodBuilder, RawAtTheEdgeOfTheBuffer) {
    const uint8_t src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    {
        SCOPED_TRACE("ending exactly at size fits");
        Build t(16);
        EXPECT_EQ(kel_pod_builder_raw(&t.b, src, 16), 0);
        EXPECT_EQ(memcmp(t.buf.data(), src, 16), 0);
        SCOPED_TRACE("zero length at size fits");
        EXPECT_EQ(kel_pod_builder_raw(&t.b, src, 0), 0);
        EXPECT_EQ(t.b.state.offset, 16u);
        SCOPED_TRACE("one byte more fails");
        // The failed write still counts, moving the offset to 17. That is why even a zero-length
        // write fails next: the offset itself is now past the size.
        EXPECT_EQ(kel_pod_builder_raw(&t.b, src, 1), -ENOSPC);
        EXPECT_EQ(t.b.state.offset, 17u);
        SCOPED_TRACE("zero length beyond size fails");
        EXPECT_EQ(kel_pod_builder_raw(&t.b, src, 0), -ENOSPC);
    }
    {
        SCOPED_TRACE("null data reserves without writing");
        Build t(16);
        memset(t.buf.data(), 0xee, 16);
        // Advances the offset over 5 bytes and leaves their content alone, so the caller can fill
        // them in later.
        EXPECT_EQ(kel_pod_builder_raw(&t.b, nullptr, 5), 0);
        EXPECT_EQ(t.b.state.offset, 5u);
        EXPECT_EQ(kel_pod_builder_raw(&t.b, src, 3), 0);
        EXPECT_EQ(dump(t.buf.data(), 9), dump("ee ee ee ee ee 01 02 03 / ee"));
    }
    {
        SCOPED_TRACE("no buffer at all");
        kel_pod_builder b;
        kel_pod_builder_init(&b, nullptr, 0);
        EXPECT_EQ(kel_pod_builder_raw(&b, nullptr, 0), 0);
        // nothing to copy: the null buffer is never handed to a copy
        EXPECT_EQ(kel_pod_builder_raw(&b, src, 0), 0);
        // The int fails but counts in full, 8 + 4 + 4 bytes, so a builder without a buffer can
        // serve to measure a build.
        EXPECT_EQ(kel_pod_builder_int(&b, 1), -ENOSPC);
        EXPECT_EQ(b.state.offset, 16u);
    }
}

TEST(PodBuilder, InitClearsEverythingButTheBuffer) {
    kel_pod_builder b;
    // Garbage in each field first, so that one which init forgets does not pass by happening to be
    // zero.
    memset(&b, 0xab, sizeof(b));
    uint8_t buf[8];
    kel_pod_builder_init(&b, buf, sizeof(buf));
    EXPECT_EQ(b.data, buf);
    EXPECT_EQ(b.size, 8u);
    EXPECT_EQ(b._padding, 0u);
    EXPECT_EQ(b.state.offset, 0u);
    EXPECT_EQ(b.state.flags, 0u);
    EXPECT_EQ(b.state.frame, nullptr);
    EXPECT_EQ(b.callbacks.funcs, nullptr);
    EXPECT_EQ(b.callbacks.data, nullptr);
}

// Two Id properties in a Format object; the second does not fit in 40.
void two_id_object(kel_pod_builder *b, kel_pod **popped) {
    kel_pod_frame f;
    kel_pod_builder_push_object(b, &f, kObjectFormat, 3);
    kel_pod_builder_prop(b, 1, 0);
    kel_pod_builder_id(b, 1);
    // 16 for the object, 8 for the property entry, 16 for the id with its padding.
    EXPECT_EQ(b->state.offset, 40u);
    // The second entry ends at 48, so it is the first write to fail in a 40-byte buffer, and the
    // id after it goes past the end as well.
    EXPECT_EQ(kel_pod_builder_prop(b, 2, 0), b->size < 48 ? -ENOSPC : 0);
    kel_pod_builder_id(b, 1);
    EXPECT_EQ(f.pod.size, 56u); // failed writes are counted too
    *popped = kel_pod_builder_pop(b, &f);
}

TEST(PodBuilder, TooSmallBufferCountsTheWholeBuild) {
    Build small(40);
    memset(small.buf.data(), 0, 40);
    kel_pod *p = (kel_pod *)small.buf.data(); // overwritten by the pop's result
    two_id_object(&small.b, &p);
    // The object's end at 64 lies outside the buffer, so pop returns null and does not write the
    // final size into the header, even though the header itself is in reach.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(small.b.state.offset, 64u);
    EXPECT_EQ(small.b.state.frame, nullptr);
    // The header written at push stays as it was: {8, Object}.
    EXPECT_EQ(dump(small.buf.data(), 40),
              dump("08 00 00 00 0f 00 00 00 / 03 00 04 00 03 00 00 00 /"
                   " 01 00 00 00 00 00 00 00 / 04 00 00 00 03 00 00 00 /"
                   " 01 00 00 00 00 00 00 00"));

    // Measure, then allocate: the offset left by the failed build is exactly the size with which
    // the same calls succeed.
    Build exact(small.b.state.offset);
    two_id_object(&exact.b, &p);
    EXPECT_EQ(p, (kel_pod *)exact.buf.data());
    EXPECT_EQ(exact.written(), dump("38 00 00 00 0f 00 00 00 / 03 00 04 00 03 00 00 00 /"
                                    " 01 00 00 00 00 00 00 00 / 04 00 00 00 03 00 00 00 /"
                                    " 01 00 00 00 00 00 00 00 / 02 00 00 00 00 00 00 00 /"
                                    " 04 00 00 00 03 00 00 00 / 01 00 00 00 00 00 00 00"));
}

TEST(PodBuilder, FrameAddressOnlyWhenContainerFits) {
    Build t(24);
    kel_pod_frame f;
    kel_pod_builder_push_object(&t.b, &f, kObjectFormat, 0);
    EXPECT_EQ(kel_pod_builder_frame(&t.b, &f), (kel_pod *)t.buf.data());
    // The object grows from 16 to 32 bytes, past the 24 available, although its header and first
    // fields are still in the buffer.
    kel_pod_builder_long(&t.b, 1);
    EXPECT_EQ(kel_pod_builder_frame(&t.b, &f), nullptr);
    // A frame whose end lies beyond 32 bits never matches.
    f.offset = 16;
    // The end would be 16 + 8 + (2^32 - 5) = 2^32 + 19. Computed in 32 bits it wraps to 19, which
    // would seem to fit in 24.
    f.pod.size = UINT32_MAX - 4;
    EXPECT_EQ(kel_pod_builder_frame(&t.b, &f), nullptr);
}

TEST(PodBuilder, PtrInside) {
    static uint8_t buf[32];
    // On success, remaining is what lies behind the inner range: 8 bytes at offset 8 of 32 leave
    // 16. On failure it must stay untouched, hence the 99 set before each call.
    const struct {
        const char *name;
        const void *p2;
        size_t s2;
        bool inside;
        size_t remaining;
    } cases[] = {
        {"whole", buf, 32, true, 0},
        {"start", buf, 1, true, 31},
        {"middle", buf + 8, 8, true, 16},
        {"last byte", buf + 31, 1, true, 0},
        {"empty at end", buf + 32, 0, true, 0},
        {"runs past end", buf + 30, 4, false, 99},
        {"before start", buf - 1, 2, false, 99},
        {"larger", buf, 33, false, 99},
        {"after end", buf + 33, 0, false, 99},
        {"huge size wraps", buf + 8, SIZE_MAX, false, 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t remaining = 99;
        EXPECT_EQ(kel_ptrinside(buf, sizeof(buf), c.p2, c.s2, &remaining), c.inside);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(kel_ptrinside(buf, sizeof(buf), c.p2, c.s2, nullptr), c.inside);
    }
}

// An overflow callback that moves the buffer to a new allocation every time,
// so that any read of the old buffer is a use after free.
struct Growing {
    // The size passed in is the total the buffer must reach, not the increment. Returning 0 lets
    // the pending write go on, so data and size have to be replaced before that.
    static int overflow(void *data, uint32_t size) {
        auto *g = static_cast<Growing *>(data);
        g->calls++;
        g->requested.push_back(size);
        // Allocates no more than was asked for, so the next write past the current end calls back
        // again.
        auto *next = static_cast<uint8_t *>(calloc(1, size));
        if (next == nullptr) return -ENOMEM;
        // An initial size of 0 comes with a null buffer, which must not reach memcpy.
        if (g->b->size > 0) memcpy(next, g->b->data, g->b->size);
        free(g->b->data);
        g->b->data = next;
        g->b->size = size;
        return 0;
    }
    explicit Growing(kel_pod_builder *builder, uint32_t initial) : b(builder) {
        kel_pod_builder_init(b, initial ? calloc(1, initial) : nullptr, initial);
        // Set after init, which clears the callbacks. The builder now holds this object's address,
        // so a Growing must stay where it was constructed.
        b->callbacks = kel_callbacks{&methods, this};
    }
    // Frees through the builder, so the builder has to outlive this object; the tests declare it
    // first for that reason.
    ~Growing() { free(b->data); }
    static constexpr kel_pod_builder_callbacks methods = {KEL_VERSION_POD_BUILDER_CALLBACKS,
                                                          overflow};
    kel_pod_builder *b;
    int calls = 0;
    std::vector<uint32_t> requested;
};

// A build that copies an earlier pod out of its own buffer, inside a choice
// and at container level, so the relocated source matters.
void self_copying_build(kel_pod_builder *b) {
    kel_pod_frame obj, choice;
    kel_pod_builder_string_len(b, "relocated source", 16); // at offset 0
    kel_pod_builder_push_object(b, &obj, kObjectFormat, 4);
    kel_pod_builder_prop(b, 1, 0);
    // The source is the string at offset 0, and the write may relocate the buffer it lies in. A
    // source pointer kept across that move would dangle.
    kel_pod_builder_primitive(b, (const kel_pod *)b->data);
    kel_pod_builder_prop(b, 2, 0);
    kel_pod_builder_push_choice(b, &choice, KEL_CHOICE_Enum, 0);
    for (int i = 0; i < 5; i++)
        kel_pod_builder_int(b, i);
    kel_pod_builder_pop(b, &choice);
    kel_pod_builder_prop(b, 3, 0);
    // Kept as an offset because the writes below may move the buffer. The address is worked out
    // from b->data just before the copy.
    const uint32_t at = b->state.offset;
    kel_pod_builder_double(b, 1.25);
    kel_pod_builder_prop(b, 4, 0);
    // Copying a pod from the buffer whose body lies just before the write.
    kel_pod_builder_primitive(b, (const kel_pod *)((uint8_t *)b->data + at));
    kel_pod_builder_pop(b, &obj);
}

TEST(PodBuilder, GrowingCallbackMatchesLargeBuffer) {
    Build large;
    self_copying_build(&large.b);
    // Ensures that the reference build never ran out of room, so its bytes are complete and
    // written() stays within the buffer.
    ASSERT_LT(large.b.state.offset, large.buf.size());

    // The starts differ in where room runs out: no buffer at all, within the leading 32-byte
    // string (8 and 24), and at 100, within the 16 bytes that open the choice at 96.
    for (uint32_t initial : {0u, 8u, 24u, 100u}) {
        SCOPED_TRACE(initial);
        kel_pod_builder b;
        Growing g(&b, initial);
        self_copying_build(&b);
        EXPECT_GT(g.calls, 0);
        EXPECT_EQ(b.state.offset, large.b.state.offset);
        // Fatal on failure, since the dump below reads that many bytes.
        ASSERT_GE(b.size, b.state.offset);
        EXPECT_EQ(dump(b.data, b.state.offset), large.written());
        // Every request was the offset of a write plus its length, in order.
        for (size_t i = 1; i < g.requested.size(); i++)
            EXPECT_GT(g.requested[i], g.requested[i - 1]);
        // Each grant is exact, so after the last growth the buffer ends where the build ends.
        EXPECT_EQ(g.requested.back(), b.state.offset);
    }
}

// The padding after a closed container can itself need the callback; the
// header address returned must be that of the moved buffer.
TEST(PodBuilder, PopResultPointsIntoTheMovedBuffer) {
    kel_pod_builder b;
    Growing g(&b, 16);
    kel_pod_frame f;
    // Header and choice fields fill the 16 bytes exactly, without a callback.
    kel_pod_builder_push_choice(&b, &f, KEL_CHOICE_None, 0);
    kel_pod_builder_float(&b, 1.0f); // ends at 28: grows to exactly 28
    // The child header and the value are asked for together: 16 + 8 + 4 = 28 in a single call.
    EXPECT_EQ(g.calls, 1);
    kel_pod *p = kel_pod_builder_pop(&b, &f);
    EXPECT_EQ(g.calls, 2); // the padding to 32
    EXPECT_EQ(p, (kel_pod *)b.data);
    // 8 for the choice fields, 8 for the child header and 4 for the float; the padding is left
    // out.
    EXPECT_EQ(p->size, 20u);
    EXPECT_EQ(p->type, (uint32_t)KEL_TYPE_Choice);
}

// Refuses, or with result 0 claims success, without ever touching the buffer. It records how often
// it was asked and for what total.
struct Failing {
    static int overflow(void *data, uint32_t size) {
        auto *f = static_cast<Failing *>(data);
        f->calls++;
        f->last = size;
        return f->result;
    }
    static constexpr kel_pod_builder_callbacks methods = {KEL_VERSION_POD_BUILDER_CALLBACKS,
                                                          overflow};
    int result;
    int calls = 0;
    uint32_t last = 0;
};

TEST(PodBuilder, FailingCallbackResultIsReturnedOnce) {
    // A positive value is included because anything but 0 counts as failure and is passed on
    // unchanged.
    for (int result : {-EIO, -ENOSPC, 1}) {
        SCOPED_TRACE(result);
        Build t(20);
        Failing f{result};
        t.b.callbacks = kel_callbacks{&Failing::methods, &f};
        kel_pod_frame obj;
        EXPECT_EQ(kel_pod_builder_push_object(&t.b, &obj, kObjectFormat, 0), 0);
        // The object ends at 16, so these 8 bytes would end at 24 in a buffer of 20. Not even the
        // 4 that fit are copied.
        EXPECT_EQ(kel_pod_builder_raw(&t.b, "abcdefgh", 8), result);
        EXPECT_EQ(f.calls, 1);
        EXPECT_EQ(f.last, 24u);
        EXPECT_EQ(t.b.state.offset, 24u);
        EXPECT_EQ(obj.pod.size, 16u);
        EXPECT_EQ(t.buf[16], 0) << "nothing copied after a nonzero result";
        // Beyond the buffer now: later writes fail without asking again.
        EXPECT_EQ(kel_pod_builder_int(&t.b, 1), -ENOSPC);
        EXPECT_EQ(kel_pod_builder_raw(&t.b, nullptr, 0), -ENOSPC);
        // With the offset at 24 and the size still 20, the builder is already past its end, and
        // such writes fail before the callback is considered.
        EXPECT_EQ(f.calls, 1);
        EXPECT_EQ(kel_pod_builder_pop(&t.b, &obj), nullptr);
        // The failed int was counted with its padding, 24 + 16, and the pop had nothing to add.
        EXPECT_EQ(t.b.state.offset, 40u);
    }
}

// A total that cannot be told in 32 bits is never put to the callback,
// which could otherwise grant a wrapped, far too small size.
TEST(PodBuilder, CallbackNotAskedForTotalBeyond32Bits) {
    Build t(16);
    // Result 0 would let the write proceed, so only the builder's own check stands in the way
    // here.
    Failing f{0};
    t.b.callbacks = kel_callbacks{&Failing::methods, &f};
    kel_pod_builder_raw(&t.b, nullptr, 8);
    // From offset 8 the total is 8 + (2^32 - 5) = 2^32 + 3, which wraps to 3 in 32 bits and would
    // pass for fitting in 16. The write must be rejected before the source is read, as it has just
    // 16 bytes.
    EXPECT_EQ(kel_pod_builder_raw(&t.b, t.buf.data(), UINT32_MAX - 4), -ENOSPC);
    EXPECT_EQ(f.calls, 0);
}

} // namespace
