// The messages between a daemon and its clients: what the builder writes
// the decoder reads back, and every kind of damage is refused with a reason.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/protocol.h"

using namespace ox::remote;

namespace {

// Builds messages with the protocol's builder and passes them to its decoder, checking both what
// comes back and what is refused. A finished message is copied into an aligned buffer that carries
// its own length, so a test can shorten it or overwrite single bytes before decoding. Helpers make
// a valid greeting and a node-create; the tests then cover round trips, a foreign version, damage,
// field counts and size limits.
struct bytes {
    alignas(8) uint8_t data[max_message + 64];
    size_t size = 0;
};

// A failed finish() is recorded as a test failure but does not stop the test, because gtest's
// ASSERT macros need a function returning void. The result then has size 0.
bytes take(builder &b) {
    bytes out;
    int n = b.finish();
    EXPECT_GT(n, 0);
    if (n > 0) {
        memcpy(out.data, b.data(), size_t(n));
        out.size = size_t(n);
    }
    return out;
}

int decode_of(const bytes &b, direction dir, message *m, uint32_t n_fds = 0,
              const char **why = nullptr) {
    // Starts null, so a non-null reason afterwards can only have come from decode().
    const char *w = nullptr;
    uint32_t version = 0;
    int r = decode(b.data, b.size, n_fds, dir, m, &version, &w);
    if (why) *why = w;
    return r;
}

bytes hello(int32_t version = protocol_version) {
    builder b(OP_HELLO);
    b.add_int(version).add_int(1234).add_string("test");
    return take(b);
}

// A node-create with a property set of `pairs` pairs.
bytes create(uint32_t pairs) {
    auto b = std::make_unique<builder>(OP_NODE_CREATE);
    b->add_int(7).add_string("sink").begin_props();
    for (uint32_t k = 0; k < pairs; k++) {
        std::string key = "key." + std::to_string(k);
        b->add_prop(key.c_str(), "value");
    }
    b->end_props();
    return take(*b);
}

} // namespace

TEST(Protocol, WhatIsBuiltIsReadBack) {
    bytes h = hello();
    message m;
    ASSERT_EQ(decode_of(h, direction::to_daemon, &m), 0);
    EXPECT_EQ(m.op, OP_HELLO);
    EXPECT_EQ(m.i(1), int32_t(protocol_version));
    EXPECT_EQ(m.i(2), 1234);
    EXPECT_STREQ(m.s(3), "test");

    bytes c = create(3);
    ASSERT_EQ(decode_of(c, direction::to_daemon, &m), 0);
    std::vector<std::string> seen;
    // Field 0 is the op, so the properties follow the id (1) and the name (2) as field 3.
    for_each_prop(m, 3,
                  [&](const char *k, const char *v) { seen.push_back(std::string(k) + "=" + v); });
    EXPECT_EQ(seen, (std::vector<std::string>{"key.0=value", "key.1=value", "key.2=value"}));

    builder st(OP_STATS_REPLY);
    st.add_int(9);
    for (int k = 0; k < 10; k++)
        st.add_long(int64_t(1) << (40 + k));
    bytes r = take(st);
    ASSERT_EQ(decode_of(r, direction::to_client, &m), 0);
    // The op is field 0 and the 9 is field 1, so the ten longs are fields 2 to 11; the last has k
    // = 9, hence 1 << 49.
    EXPECT_EQ(m.l(11), int64_t(1) << 49);
}

TEST(Protocol, AGreetingOfAnotherVersionSaysWhichItIs) {
    bytes h = hello(protocol_version + 1);
    message m;
    uint32_t version = 0;
    const char *why = nullptr;
    // Calls decode() directly because decode_of() discards the version. The sender's version must
    // be reported even though the message is refused, and with an error distinct from the -EBADMSG
    // of damage.
    EXPECT_EQ(decode(h.data, h.size, 0, direction::to_daemon, &m, &version, &why),
              -EPROTONOSUPPORT);
    EXPECT_EQ(version, protocol_version + 1);
}

TEST(Protocol, DamagedMessagesAreRefused) {
    struct damage {
        const char *what;
        std::function<void(bytes &)> apply;
        direction dir = direction::to_daemon;
        uint32_t n_fds = 0;
    };
    // Offsets follow the greeting's layout: an 8-byte struct header, then fields with an 8-byte
    // header (size, then type) and a body padded to 8. The op's body is at 16, the second int's
    // type at 44, and the string's size at 56. The string's body starts at 64 and the message ends
    // at 72, so size - 8 is the first 't' and size - 4 is the terminator. The last two cases leave
    // the bytes intact and change only how they are received.
    const damage cases[] = {
        {"cut short", [](bytes &b) { b.size -= 8; }},
        {"one byte short", [](bytes &b) { b.size -= 1; }},
        {"empty", [](bytes &b) { b.size = 0; }},
        {"size claims more than there is",
         [](bytes &b) {
             uint32_t s;
             memcpy(&s, b.data, 4);
             s += 8;
             memcpy(b.data, &s, 4);
         }},
        {"not a struct", [](bytes &b) { b.data[4] = 15; }},
        {"unknown message", [](bytes &b) { b.data[16] = 99; }},
        {"a daemon's message from a client", [](bytes &b) { b.data[16] = OP_WELCOME; }},
        {"a field of the wrong kind", [](bytes &b) { b.data[44] = 5; }},
        {"a field header runs past the struct",
         [](bytes &b) {
             uint32_t big = 4096;
             memcpy(b.data + 56, &big, 4);
         }},
        {"an unterminated string",
         [](bytes &b) {
             // the string "test\0" in the last field
             b.data[b.size - 4] = 'x';
         }},
        {"a control byte in a string", [](bytes &b) { b.data[b.size - 8] = '\033'; }},
        {"the wrong way", [](bytes &) {}, direction::to_client},
        {"descriptors where none go", [](bytes &) {}, direction::to_daemon, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh greeting for each case keeps one case's damage out of the next.
        bytes b = hello();
        c.apply(b);
        message m;
        const char *why = nullptr;
        EXPECT_EQ(decode_of(b, c.dir, &m, c.n_fds, &why), -EBADMSG);
        EXPECT_NE(why, nullptr);
    }
}

TEST(Protocol, FieldCountsMustMatchTheTable) {
    builder fewer(OP_HELLO);
    fewer.add_int(protocol_version).add_int(1);
    builder more(OP_NODE_READY);
    more.add_int(1).add_int(2);
    // Carries its int but is decoded with the default of zero descriptors.
    builder no_fds(OP_NODE_LINKED);
    no_fds.add_int(1);
    for (builder *b : {&fewer, &more, &no_fds}) {
        bytes x = take(*b);
        message m;
        EXPECT_EQ(
            decode_of(x, x.data[16] == OP_NODE_LINKED ? direction::to_client : direction::to_daemon,
                      &m),
            -EBADMSG);
    }
}

TEST(Protocol, PropertySetsAreBounded) {
    message m;
    EXPECT_EQ(decode_of(create(max_props), direction::to_daemon, &m), 0);
    // take() expects the build to succeed, so this limit has to be enforced by the decoder.
    EXPECT_EQ(decode_of(create(max_props + 1), direction::to_daemon, &m), -EBADMSG);
    // a key without its value
    auto b = std::make_unique<builder>(OP_NODE_CREATE);
    // A lone string inside the set leaves an odd number of entries, which cannot be split into
    // pairs.
    b->add_int(1).add_string("x").begin_props().add_string("lonely").end_props();
    EXPECT_EQ(decode_of(take(*b), direction::to_daemon, &m), -EBADMSG);
}

TEST(Protocol, NothingLargerThanAMessageIsBuilt) {
    auto b = std::make_unique<builder>(OP_NODE_CREATE);
    // The payload alone is max_message bytes, leaving no room for headers or other fields. The
    // chained adds return no error; finish() reports it.
    std::vector<uint8_t> big(max_message);
    b->add_int(1).add_bytes(big.data(), uint32_t(big.size()));
    EXPECT_EQ(b->finish(), -EMSGSIZE);
    std::string long_text(max_string + 1, 'a');
    builder s(OP_HELLO);
    s.add_int(1).add_int(1).add_string(long_text.c_str());
    EXPECT_EQ(s.finish(), -EMSGSIZE);
}
