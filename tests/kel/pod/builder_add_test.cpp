/*
 * Checks what the format-string calls kel_pod_builder_add and kel_pod_builder_addv write, byte for
 * byte. Value characters are compared with the matching direct writer run in a second builder;
 * choices and lists inside an object, a sequence or an array are compared with literal dumps. The
 * shape of a list depends on the container that is open, so those tests push one by hand before
 * the call. Variadic arguments are not converted to the type the format expects, so the casts and
 * suffixes in the calls have to stay.
 */
#include "kel/pod/builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kel_test/bytes.h"

using kel_test::dump;

namespace {

const char *const kEnd = nullptr; // the format that ends a list

struct Build {
    explicit Build(uint32_t size = 1024) : buf(size, 0) {
        kel_pod_builder_init(&b, buf.data(), size);
    }
    // The end is the builder's offset, which also counts bytes that did not fit, so this is for
    // builds that fitted. A `from` beyond the offset would wrap the unsigned length.
    std::string written(uint32_t from = 0) const {
        return dump(buf.data() + from, b.state.offset - from);
    }
    std::vector<uint8_t> buf;
    kel_pod_builder b;
};

TEST(PodBuilderAdd, ChoiceFromId) {
    // '\0' is what a format that stops after '?' supplies, 'R' shows that case matters, and 'i' is
    // a value character in the place of a kind. These three give None instead of an error.
    const struct {
        char id;
        uint32_t kind;
    } cases[] = {{'r', KEL_CHOICE_Range}, {'s', KEL_CHOICE_Step},  {'e', KEL_CHOICE_Enum},
                 {'f', KEL_CHOICE_Flags}, {'\0', KEL_CHOICE_None}, {'R', KEL_CHOICE_None},
                 {'i', KEL_CHOICE_None}};
    for (const auto &c : cases)
        EXPECT_EQ(kel_choice_from_id(c.id), c.kind) << c.id;
}

// A format-string call and the direct writer it must equal. `add` carries the trailing Int 77 in
// its own list; `direct` leaves it out and the test loop appends it.
struct SameAs {
    const char *name;
    std::function<void(kel_pod_builder *)> add;
    std::function<void(kel_pod_builder *)> direct;
};

// With no frame open, every value character writes what its builder writer
// writes, and consumes exactly its own arguments: each list ends with an
// Int 77 that must come out right.
TEST(PodBuilderAdd, EveryValueCharacterAtTopLevel) {
    static const kel_rectangle rect = {640, 480};
    static const kel_fraction frac = {30000, 1001};
    static const uint16_t shorts[] = {1, 2, 3};
    static const kel_pod_long long_pod = {{8, KEL_TYPE_Long}, 1234567890123ll};
    static int target;
    const SameAs cases[] = {
        {"b", [](auto *b) { kel_pod_builder_add(b, "b", 5, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_bool(b, true); }},
        {"b false", [](auto *b) { kel_pod_builder_add(b, "b", 0, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_bool(b, false); }},
        {"I", [](auto *b) { kel_pod_builder_add(b, "I", 0xfffffff0u, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_id(b, 0xfffffff0u); }},
        {"i", [](auto *b) { kel_pod_builder_add(b, "i", -3, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_int(b, -3); }},
        {"l", [](auto *b) { kel_pod_builder_add(b, "l", (int64_t)-1 << 40, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_long(b, (int64_t)-1 << 40); }},
        {"f", [](auto *b) { kel_pod_builder_add(b, "f", 0.5, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_float(b, 0.5f); }},
        {"d", [](auto *b) { kel_pod_builder_add(b, "d", 0.1, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_double(b, 0.1); }},
        {"s", [](auto *b) { kel_pod_builder_add(b, "s", "hello", "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_string_len(b, "hello", 5); }},
        {"s null",
         [](auto *b) { kel_pod_builder_add(b, "s", (const char *)nullptr, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_none(b); }},
        {"s empty", [](auto *b) { kel_pod_builder_add(b, "s", "", "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_string_len(b, "", 0); }},
        {"S", [](auto *b) { kel_pod_builder_add(b, "S", "abcdef", 3, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_string_len(b, "abc", 3); }},
        {"y", [](auto *b) { kel_pod_builder_add(b, "y", "\x01\x02\x03", 3, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_bytes(b, "\x01\x02\x03", 3); }},
        {"R", [](auto *b) { kel_pod_builder_add(b, "R", &rect, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_rectangle(b, 640, 480); }},
        {"R null",
         [](auto *b) {
             kel_pod_builder_add(b, "R", (const kel_rectangle *)nullptr, "i", 77, kEnd);
         },
         [](auto *b) { kel_pod_builder_none(b); }},
        {"F null",
         [](auto *b) { kel_pod_builder_add(b, "F", (const kel_fraction *)nullptr, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_none(b); }},
        {"F", [](auto *b) { kel_pod_builder_add(b, "F", &frac, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_fraction(b, 30000, 1001); }},
        {"a",
         [](auto *b) {
             // The order is child size, child type, count, data. The size is an argument of its
             // own: 2 here although the type is Int, so three elements take 6 bytes.
             kel_pod_builder_add(b, "a", 2, (int)KEL_TYPE_Int, 3, shorts, "i", 77, kEnd);
         },
         [](auto *b) { kel_pod_builder_array(b, 2, KEL_TYPE_Int, 3, shorts); }},
        {"p",
         [](auto *b) {
             kel_pod_builder_add(b, "p", 0x10002u, (const void *)&target, "i", 77, kEnd);
         },
         [](auto *b) { kel_pod_builder_pointer(b, 0x10002, &target); }},
        {"h", [](auto *b) { kel_pod_builder_add(b, "h", -5, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_fd(b, -5); }},
        {"P", [](auto *b) { kel_pod_builder_add(b, "P", &long_pod.pod, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_long(b, 1234567890123ll); }},
        {"O", [](auto *b) { kel_pod_builder_add(b, "O", &long_pod.pod, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_long(b, 1234567890123ll); }},
        {"T", [](auto *b) { kel_pod_builder_add(b, "T", &long_pod.pod, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_long(b, 1234567890123ll); }},
        {"V null",
         [](auto *b) { kel_pod_builder_add(b, "V", (const kel_pod *)nullptr, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_none(b); }},
        {"unknown character consumes nothing",
         [](auto *b) { kel_pod_builder_add(b, "x", "i", 77, kEnd); }, [](auto *) {}},
        {"empty format consumes nothing",
         [](auto *b) { kel_pod_builder_add(b, "", "i", 77, kEnd); }, [](auto *) {}},
        {"only the first character counts",
         [](auto *b) { kel_pod_builder_add(b, "ii", 4, "i", 77, kEnd); },
         [](auto *b) { kel_pod_builder_int(b, 4); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Build got, want;
        // A list that starts with the null format writes nothing, so this call must leave `got`
        // unchanged for the comparison below.
        EXPECT_EQ(kel_pod_builder_add(&got.b, kEnd), 0);
        c.add(&got.b);
        c.direct(&want.b);
        // Matches the 77 that ends each list. If a value character took too few or too many
        // arguments, the next format would be read from the wrong place and this Int would not
        // match.
        kel_pod_builder_int(&want.b, 77);
        EXPECT_EQ(got.written(), want.written());
    }
}

TEST(PodBuilderAdd, NoFrameListOfValues) {
    Build t;
    EXPECT_EQ(kel_pod_builder_add(&t.b, "i", 1, "I", 2, kEnd), 0);
    // Each value is a whole pod of 8 header bytes, 4 of body and 4 of padding, so the second
    // starts at 16.
    EXPECT_EQ(t.written(), dump("04 00 00 00 04 00 00 00 / 01 00 00 00 00 00 00 00 /"
                                " 04 00 00 00 03 00 00 00 / 02 00 00 00 00 00 00 00"));
}

// Values of the open object, then its pop.
struct InObject {
    // Leaves an object open whose header and two body fields fill bytes 0 to 15. The builder keeps
    // the address of `f` until the pop, so an InObject must stay where it was made.
    InObject() { kel_pod_builder_push_object(&t.b, &f, KEL_TYPE_OBJECT_Format, 3); }
    kel_pod *pop() { return kel_pod_builder_pop(&t.b, &f); }
    Build t;
    kel_pod_frame f;
};

// With an object open, each format is preceded by a property key, and a key of 0 ends the list
// where plain values need a null format.
TEST(PodBuilderAdd, ObjectProperties) {
    {
        SCOPED_TRACE("key 0 alone writes nothing");
        InObject o;
        EXPECT_EQ(kel_pod_builder_add(&o.t.b, 0u), 0);
        EXPECT_EQ(o.t.b.state.offset, 16u);
        EXPECT_EQ(o.f.pod.size, 8u);
    }
    {
        SCOPED_TRACE("one Int property");
        InObject o;
        EXPECT_EQ(kel_pod_builder_add(&o.t.b, 0x10003u, "i", 48000, 0u), 0);
        EXPECT_EQ(o.t.written(16), dump("03 00 01 00 00 00 00 00 / 04 00 00 00 04 00 00 00 /"
                                        " 80 bb 00 00 00 00 00 00"));
        // The added 24 bytes are 8 for the entry header, 8 for the Int's header, 4 for its value
        // and 4 of padding.
        EXPECT_EQ(o.f.pod.size, 8u + 24);
    }
    {
        SCOPED_TRACE("a null format ends after the entry header");
        InObject o;
        // The first property takes bytes 16 to 39. Key 7 is written before its format is looked
        // at, so the null format leaves an entry header with no value behind it.
        EXPECT_EQ(kel_pod_builder_add(&o.t.b, 1u, "I", 1u, 7u, kEnd), 0);
        EXPECT_EQ(o.t.written(40), dump("07 00 00 00 00 00 00 00"));
    }
    {
        SCOPED_TRACE("Range choice of three ints");
        InObject o;
        // After '?' come the kind and the value character; the arguments are the count, then the
        // values. The choice body is 8 + 8 + 3 * 4 = 28 (0x1c), padded by 4, which makes the
        // object body 8 + 8 + 8 + 28 + 4 = 56 (0x38).
        EXPECT_EQ(kel_pod_builder_add(&o.t.b, 0x10004u, "?ri", 3, 2, 1, 8, 0u), 0);
        EXPECT_EQ(o.t.b.state.flags, 0u);
        EXPECT_EQ(o.pop(), (kel_pod *)o.t.buf.data());
        EXPECT_EQ(o.t.written(), dump("38 00 00 00 0f 00 00 00 / 03 00 04 00 03 00 00 00 /"
                                      " 04 00 01 00 00 00 00 00 / 1c 00 00 00 13 00 00 00 /"
                                      " 01 00 00 00 00 00 00 00 / 04 00 00 00 04 00 00 00 /"
                                      " 02 00 00 00 01 00 00 00 / 08 00 00 00 00 00 00 00"));
    }
}

TEST(PodBuilderAdd, Choices) {
    // Whole pods as a caller holds them: header, value, padding. In a choice the header is written
    // once, as the child header, so two of them give a body of 8 + 8 + 4 + 4 = 24 (0x18).
    static const kel_pod_int ints[] = {{{4, KEL_TYPE_Int}, 5, 0}, {{4, KEL_TYPE_Int}, 6, 0}};
    const struct {
        const char *name;
        std::function<void(kel_pod_builder *)> add;
        // A choice body starts with 8 bytes of its own fields, then the child header that packed
        // values share. Two longs give 8 + 8 + 16 = 32 (0x20); with no values the child header is
        // None and the body ends at 16.
        const char *expected;
    } cases[] = {
        {"enum without values", [](auto *b) { kel_pod_builder_add(b, "?ei", 0, kEnd); },
         "10 00 00 00 13 00 00 00 / 03 00 00 00 00 00 00 00 / 00 00 00 00 01 00 00 00"},
        {"negative count writes no value", [](auto *b) { kel_pod_builder_add(b, "?ei", -2, kEnd); },
         "10 00 00 00 13 00 00 00 / 03 00 00 00 00 00 00 00 / 00 00 00 00 01 00 00 00"},
        // The string ends after '?': the value character is its NUL, so
        // the count is read, no value is, and the next format follows.
        {"lone '?' reads the count only",
         [](auto *b) { kel_pod_builder_add(b, "?", 2, "i", 9, kEnd); },
         "10 00 00 00 13 00 00 00 / 00 00 00 00 00 00 00 00 / 00 00 00 00 01 00 00 00 /"
         " 04 00 00 00 04 00 00 00 / 09 00 00 00 00 00 00 00"},
        {"unknown kind is None", [](auto *b) { kel_pod_builder_add(b, "?xI", 1, 4u, kEnd); },
         "14 00 00 00 13 00 00 00 / 00 00 00 00 00 00 00 00 / 04 00 00 00 03 00 00 00 /"
         " 04 00 00 00 00 00 00 00"},
        {"step of longs",
         [](auto *b) { kel_pod_builder_add(b, "?sl", 2, (int64_t)1, (int64_t)-1, kEnd); },
         "20 00 00 00 13 00 00 00 / 02 00 00 00 00 00 00 00 / 08 00 00 00 05 00 00 00 /"
         " 01 00 00 00 00 00 00 00 / ff ff ff ff ff ff ff ff"},
        {"flags of pods are packed",
         [](auto *b) { kel_pod_builder_add(b, "?fP", 2, &ints[0].pod, &ints[1].pod, kEnd); },
         "18 00 00 00 13 00 00 00 / 04 00 00 00 00 00 00 00 / 04 00 00 00 04 00 00 00 /"
         " 05 00 00 00 06 00 00 00"},
        {"strings stay whole and end with None",
         [](auto *b) { kel_pod_builder_add(b, "?es", 2, "a", "bc", kEnd); },
         "30 00 00 00 13 00 00 00 / 03 00 00 00 00 00 00 00 / 02 00 00 00 08 00 00 00 /"
         " 61 00 00 00 00 00 00 00 / 03 00 00 00 08 00 00 00 / 62 63 00 00 00 00 00 00 /"
         " 00 00 00 00 01 00 00 00"},
        {"a null string inside is a packed None",
         [](auto *b) {
             // The first None supplies the child header, and as a None has no body, neither value
             // adds a byte. The result equals the empty choice.
             kel_pod_builder_add(b, "?es", 2, (const char *)nullptr, (const char *)nullptr, kEnd);
         },
         "10 00 00 00 13 00 00 00 / 03 00 00 00 00 00 00 00 / 00 00 00 00 01 00 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Build t;
        c.add(&t.b);
        EXPECT_EQ(t.written(), dump(c.expected));
        EXPECT_EQ(t.b.state.flags, 0u);
        EXPECT_EQ(t.b.state.frame, nullptr);
    }
}

TEST(PodBuilderAdd, SequenceControls) {
    Build t;
    kel_pod_frame seq;
    const kel_pod head = {0, KEL_TYPE_Sequence};
    // The header goes in first as raw bytes. The push then registers the frame for the header at
    // offset 0 and writes nothing itself.
    kel_pod_builder_raw(&t.b, &head, sizeof(head));
    kel_pod_builder_push(&t.b, &seq, &head, 0);
    // offset 5, type 2, Int 9; then offset 1, type 0 ends the list.
    EXPECT_EQ(kel_pod_builder_add(&t.b, 5u, 2u, "i", 9, 1u, 0u, "i", 99, kEnd), 0);
    // The arguments after the ending type are not read, so 24 bytes follow the header: 8 for the
    // entry and 16 for the Int.
    EXPECT_EQ(t.written(8), dump("05 00 00 00 02 00 00 00 / 04 00 00 00 04 00 00 00 /"
                                 " 09 00 00 00 00 00 00 00"));
    // A null format ends the list after the control header.
    EXPECT_EQ(kel_pod_builder_add(&t.b, 6u, 3u, kEnd), 0);
    EXPECT_EQ(t.written(32), dump("06 00 00 00 03 00 00 00"));
    // The first call added 24 bytes and the second 8. The frame can be read while still open
    // because its size grows with the writes.
    EXPECT_EQ(seq.pod.size, 32u);
}

// The list's shape is that of the container open when the call starts, also
// while a value of the call itself has opened and closed a choice.
TEST(PodBuilderAdd, ShapeFollowsOpenArrayBody) {
    Build t;
    kel_pod_frame arr;
    const kel_pod head = {0, KEL_TYPE_Array};
    kel_pod_builder_raw(&t.b, &head, sizeof(head));
    kel_pod_builder_push(&t.b, &arr, &head, 0);
    // An array takes plain format and value pairs, without keys. The first Id writes the child
    // header and its value; the next two add 4 bytes each.
    EXPECT_EQ(kel_pod_builder_add(&t.b, "I", 7u, "I", 8u, "I", 9u, kEnd), 0);
    // The pop stores the body size 8 + 3 * 4 = 20 (0x14) over the 0 in the header and pads the 28
    // bytes to 32, so it has to run before the dump.
    EXPECT_NE(kel_pod_builder_pop(&t.b, &arr), nullptr);
    EXPECT_EQ(t.written(), dump("14 00 00 00 0d 00 00 00 / 04 00 00 00 03 00 00 00 /"
                                " 07 00 00 00 08 00 00 00 / 09 00 00 00 00 00 00 00"));
}

// The return value says nothing about room. A caller learns of the failed build from the null pop,
// and of the size it needs from the offset.
TEST(PodBuilderAdd, BuildThatDoesNotFitStillReturnsZero) {
    Build t(24);
    kel_pod_frame f;
    kel_pod_builder_push_object(&t.b, &f, KEL_TYPE_OBJECT_Format, 3);
    EXPECT_EQ(
        kel_pod_builder_add(&t.b, 1u, "I", 1u, 2u, "s", "a longer text", 3u, "?ri", 3, 1, 2, 3, 0u),
        0);
    EXPECT_EQ(kel_pod_builder_pop(&t.b, &f), nullptr);
    // The object start, the Id property, an entry and the string (8 + 14 with its NUL, padded to
    // 24), an entry and the choice (8 + 28, padded to 40): 120 bytes counted with room for 24.
    EXPECT_EQ(t.b.state.offset, 16u + 24 + 8 + 24 + 8 + 40);
}

// addv takes a list started by its caller; a wrapper of the caller's own
// passes its list on.
int wrapper(kel_pod_builder *b, ...) {
    va_list args;
    va_start(args, b);
    // The call leaves `args` indeterminate, so nothing may be read from it afterwards. It is ended
    // here, in the function that started it.
    const int res = kel_pod_builder_addv(b, args);
    va_end(args);
    return res;
}

TEST(PodBuilderAdd, AddvTakesAStartedList) {
    Build t;
    EXPECT_EQ(wrapper(&t.b, "i", 5, kEnd), 0);
    EXPECT_EQ(t.written(), dump("04 00 00 00 04 00 00 00 / 05 00 00 00 00 00 00 00"));
}

} // namespace
