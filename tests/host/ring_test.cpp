// The host's single-producer single-consumer ring: order and capacity across
// wraps, bulk transfers of multi-element items, what init refuses, and the
// two sides on two threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "alloc_probe.h"
#include "ring.h"

namespace {

// Frame `i` of a ring of `stride` elements: element c holds i * 16 + c.
std::vector<uint32_t> frames(size_t first, size_t n, size_t stride) {
    // Frames lie one after another in a flat vector, so item k starts at k * stride: frames(5, 5,
    // 3) begins 80, 81, 82, then 96. Up to a stride of 16 no value repeats.
    std::vector<uint32_t> out;
    for (size_t i = first; i < first + n; i++)
        for (size_t c = 0; c < stride; c++)
            out.push_back(uint32_t(i * 16 + c));
    return out;
}

TEST(Ring, FixedCapacityHoldsExactlyNInOrderAcrossManyWraps) {
    ox::spsc_ring<int, 8> ring;
    EXPECT_EQ(ring.capacity(), 8u);
    int next_in = 0, next_out = 0;
    // Uneven fills and drains, so that the indices wrap at every offset.
    for (int round = 0; round < 40; round++) {
        while (ring.push(next_in))
            next_in++;
        EXPECT_EQ(next_in - next_out, 8) << "a full ring holds its capacity";
        EXPECT_EQ(ring.space(), 0u);
        // Takes 1 to 8 items: eight rounds remove 36, which is 4 past a multiple of 8, so the next
        // eight start from another offset.
        for (int k = 0; k < 1 + round % 8; k++) {
            int v = -1;
            ASSERT_TRUE(ring.pop(v));
            EXPECT_EQ(v, next_out++);
        }
    }
    int v;
    while (ring.pop(v))
        EXPECT_EQ(v, next_out++);
    EXPECT_EQ(next_out, next_in);
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.pop(v));
    // The count runs over the ring's whole life and does not wrap with the storage: 180 items have
    // passed through eight slots here.
    EXPECT_EQ(ring.consumed(), size_t(next_out));
}

TEST(Ring, BulkPushKeepsTheHeadOfWhatDoesNotFit) {
    ox::spsc_ring<uint32_t> ring;
    ASSERT_EQ(ring.init(8, 3), 0);
    auto in = frames(0, 5, 3);
    EXPECT_EQ(ring.push(in.data(), 5), 5u);
    in = frames(5, 5, 3);
    EXPECT_EQ(ring.push(in.data(), 5), 3u) << "only three more fit";
    // Element 9 is where frame 8 starts (3 accepted frames * 3 elements); on a full ring the
    // answer is 0, not an error.
    EXPECT_EQ(ring.push(in.data() + 9, 2), 0u);

    auto v = ring.peek();
    ASSERT_EQ(v.count, 8u);
    for (size_t i = 0; i < 8; i++)
        for (size_t c = 0; c < 3; c++)
            EXPECT_EQ(v.item(i)[c], i * 16 + c) << "frame " << i << " element " << c;
    ring.consume(6);
    EXPECT_EQ(ring.space(), 6u);
    EXPECT_EQ(ring.consumed(), 6u);
}

// Bulk pushes and pops that start anywhere in the ring and run past its end.
struct wrap_case {
    // offset counts the items passed through beforehand and may exceed the capacity; the slot is
    // offset modulo capacity, 9 % 1 = 0 in the last case.
    size_t capacity, stride, offset, count;
};

class RingWrap : public ::testing::TestWithParam<wrap_case> {};

TEST_P(RingWrap, BulkTransfersCrossTheEndIntact) {
    const wrap_case c = GetParam();
    ox::spsc_ring<uint32_t> ring;
    ASSERT_EQ(ring.init(c.capacity, c.stride), 0);
    // Move the indices to `offset` first, one item at a time.
    auto lead = frames(0, 1, c.stride);
    std::vector<uint32_t> scratch(c.stride);
    for (size_t k = 0; k < c.offset; k++) {
        ASSERT_EQ(ring.push(lead.data(), 1), 1u);
        ASSERT_EQ(ring.pop(scratch.data(), 1), 1u);
    }

    auto in = frames(100, c.count, c.stride);
    ASSERT_EQ(ring.push(in.data(), c.count), c.count);
    auto v = ring.peek();
    ASSERT_EQ(v.count, c.count);
    const size_t at = c.offset % c.capacity;
    // With capacity 8, offset 5 and 8 items, the first piece is min(8, 8 - 5) = 3 items and the
    // other 5 lie at the start of storage.
    EXPECT_EQ(v.contiguous(), std::min(c.count, c.capacity - at)) << "up to the end of storage";
    // One element more than the items need holds a marker, which a pop that wrote beyond c.count
    // items would overwrite.
    std::vector<uint32_t> out(c.count * c.stride + 1, 0xdeadu);
    ASSERT_EQ(ring.pop(out.data(), c.count + 5), c.count) << "no more than is there";
    EXPECT_EQ(out.back(), 0xdeadu) << "nothing written past the items";
    out.pop_back();
    EXPECT_EQ(out, in);
    EXPECT_TRUE(ring.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RingWrap,
                         ::testing::Values(wrap_case{8, 1, 0, 8}, wrap_case{8, 1, 5, 8},
                                           wrap_case{8, 2, 7, 3}, wrap_case{16, 6, 13, 9},
                                           wrap_case{4, 64, 3, 4}, wrap_case{1, 5, 9, 1}));

TEST(Ring, InitRefusesWhatItCannotServe) {
    ox::spsc_ring<float> ring;
    EXPECT_EQ(ring.init(0, 2), -EINVAL);
    EXPECT_EQ(ring.init(12, 2), -EINVAL) << "not a power of two";
    EXPECT_EQ(ring.init(8, 0), -EINVAL);
    // 2^62 is a power of two and passes that rule, but times 8 elements of 4 bytes it is 2^67
    // bytes, beyond a 64-bit size_t.
    EXPECT_EQ(ring.init(size_t(1) << 62, 8), -EINVAL) << "the storage size overflows";
    EXPECT_EQ(ring.capacity(), 0u);
    // A second init starts over, empty.
    ASSERT_EQ(ring.init(4, 2), 0);
    float two[4] = {1, 2, 3, 4};
    ASSERT_EQ(ring.push(two, 2), 2u);
    // Called while two items are still queued, and with another capacity and stride: the items are
    // dropped and the whole new capacity is free.
    ASSERT_EQ(ring.init(16, 1), 0);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.space(), 16u);
    EXPECT_EQ(ring.consumed(), 0u);
}

TEST(Ring, NeitherSideAllocatesOrLocks) {
    ox::spsc_ring<uint32_t> ring;
    ASSERT_EQ(ring.init(64, 4), 0);
    ox::spsc_ring<void *, 8> pointers;
    auto in = frames(0, 48, 4);
    std::vector<uint32_t> out(in.size());
    alloc_probe_reset();
    alloc_probe_enter();
    for (int i = 0; i < 100; i++) {
        ring.push(in.data(), 48);
        auto v = ring.peek(16);
        // Only the piece up to the end of storage is released here, and the pop takes the rest, so
        // each round starts with an empty ring and the push of 48 fits.
        ring.consume(v.contiguous());
        ring.pop(out.data(), 48);
        pointers.push(&ring);
        void *p;
        pointers.pop(p);
    }
    alloc_probe_leave();
    alloc_probe_counts n = alloc_probe_get();
    EXPECT_EQ(n.allocs, 0u);
    EXPECT_EQ(n.locks, 0u);
}

// The producer pushes numbered frames in runs of varying length, the
// consumer takes them in runs of its own: every frame arrives once, in
// order, whole.
TEST(RingThreaded, ProducerAndConsumerOnTwoThreadsLoseNothing) {
    constexpr size_t stride = 3, total = 200000;
    ox::spsc_ring<uint32_t> ring;
    ASSERT_EQ(ring.init(256, stride), 0);
    std::thread producer([&] {
        std::vector<uint32_t> run;
        size_t sent = 0, len = 1;
        while (sent < total) {
            size_t n = std::min(len, total - sent);
            run = frames(sent, n, stride);
            // A full ring takes part of the run or nothing; sent moves by what was taken, so the
            // next run starts at the first frame refused.
            sent += ring.push(run.data(), n);
            len = len % 97 + 1;
        }
    });
    size_t got = 0, want = 1, bad = 0;
    std::vector<uint32_t> buf(128 * stride);
    while (got < total) {
        // Odd lengths go through pop and even ones through peek and consume, so both ways of
        // reading meet the running producer.
        size_t n = want % 2 ? ring.pop(buf.data(), want) : 0;
        if (want % 2 == 0) {
            auto v = ring.peek(want);
            for (size_t i = 0; i < v.count; i++)
                for (size_t c = 0; c < stride; c++)
                    bad += v.item(i)[c] != uint32_t((got + i) * 16 + c);
            // Released after the comparison: from here on the producer may write over these slots.
            ring.consume(v.count);
            n = v.count;
        } else {
            for (size_t i = 0; i < n * stride; i++)
                bad += buf[i] != uint32_t((got + i / stride) * 16 + i % stride);
        }
        got += n;
        want = want % 128 + 1;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.consumed(), total);
}

} // namespace
