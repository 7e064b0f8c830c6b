// A lock-free ring between one producer thread and one consumer thread.
//
// An item is `stride` elements of T: one element in a ring of fixed capacity
// N (storage inside the ring), or, with N = 0, as many elements as init says
// (storage on the heap, allocated there), which is how the playback source
// and the sink tap keep frames of several samples. The capacity is a power
// of two. Indices only grow: the producer publishes `tail` with release
// after storing items, the consumer publishes `head` after loading them.
//
// Threads: init, clear and destruction only while neither side runs; push
// and space on the producer's thread; pop, peek and consume on the
// consumer's; empty and consumed on any. Push, pop, peek and consume never
// allocate, lock or make a system call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace ox {

namespace ring_detail {

template <class T, size_t N>
struct storage {
    static_assert((N & (N - 1)) == 0, "power of two");
    static constexpr size_t capacity = N;
    static constexpr size_t stride = 1;
    T items[N]{};
};

template <class T>
struct storage<T, 0> {
    size_t capacity = 0;
    size_t stride = 1;
    T *items = nullptr;
};

} // namespace ring_detail

template <class T, size_t N = 0>
class spsc_ring {
    static_assert(std::is_trivially_copyable_v<T>, "items are copied as bytes");
    static_assert(std::atomic<size_t>::is_always_lock_free, "push and pop take no lock");

  public:
    // Up to `count` readable items in place, from the oldest.
    struct view {
        const T *base;
        size_t first;
        size_t mask;
        size_t stride;
        size_t count;
        // The first element of item `i` (< count).
        const T *item(size_t i) const { return base + ((first + i) & mask) * stride; }
        // How many of the items lie one after another from the first.
        size_t contiguous() const { return std::min(count, mask + 1 - (first & mask)); }
    };

    spsc_ring() = default;
    spsc_ring(const spsc_ring &) = delete;
    spsc_ring &operator=(const spsc_ring &) = delete;
    ~spsc_ring() {
        if constexpr (N == 0) delete[] store_.items;
    }

    // Room for `capacity` items (a power of two) of `stride` elements each,
    // empty. 0, -EINVAL for a capacity or stride that is not served, or
    // -ENOMEM (the ring is then empty, with no room).
    int init(size_t capacity, size_t stride = 1) requires(N == 0) {
        if (capacity == 0 || (capacity & (capacity - 1)) != 0 || stride == 0 ||
            capacity > SIZE_MAX / sizeof(T) / stride)
            return -EINVAL;
        delete[] store_.items;
        store_ = {};
        clear();
        T *items = new (std::nothrow) T[capacity * stride];
        if (items == nullptr) return -ENOMEM;
        store_ = {capacity, stride, items};
        return 0;
    }

    size_t capacity() const { return store_.capacity; }
    size_t stride() const { return store_.stride; }

    // [producer] Items that fit now.
    size_t space() const {
        return store_.capacity -
               (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
    }

    // [producer] One item of one element; false when the ring is full.
    bool push(const T &v) {
        size_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) == store_.capacity) return false;
        store_.items[(t & (store_.capacity - 1)) * store_.stride] = v;
        tail_.store(t + 1, std::memory_order_release);
        return true;
    }

    // [producer] As many of the `n` items at `src` as fit, in order; returns
    // how many.
    size_t push(const T *src, size_t n) {
        const size_t t = tail_.load(std::memory_order_relaxed);
        n = std::min(n, store_.capacity - (t - head_.load(std::memory_order_acquire)));
        const size_t mask = store_.capacity - 1;
        for (size_t i = 0; i < n;) {
            const size_t at = (t + i) & mask;
            const size_t run = std::min(store_.capacity - at, n - i);
            std::memcpy(store_.items + at * store_.stride, src + i * store_.stride,
                        run * store_.stride * sizeof(T));
            i += run;
        }
        tail_.store(t + n, std::memory_order_release);
        return n;
    }

    // [consumer] The oldest item of one element; false when the ring is empty.
    bool pop(T &out) {
        size_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire)) return false;
        out = store_.items[(h & (store_.capacity - 1)) * store_.stride];
        head_.store(h + 1, std::memory_order_release);
        return true;
    }

    // [consumer] Up to `n` of the oldest items into `dst`; returns how many.
    size_t pop(T *dst, size_t n) {
        view v = peek(n);
        for (size_t i = 0; i < v.count;) {
            const size_t run = std::min(v.count - i, store_.capacity - ((v.first + i) & v.mask));
            std::memcpy(dst + i * store_.stride, v.item(i), run * store_.stride * sizeof(T));
            i += run;
        }
        consume(v.count);
        return v.count;
    }

    // [consumer] Up to `max` of the oldest items, left in the ring until
    // consumed.
    view peek(size_t max = SIZE_MAX) const {
        const size_t h = head_.load(std::memory_order_relaxed);
        const size_t avail = tail_.load(std::memory_order_acquire) - h;
        return {store_.items, h, store_.capacity - 1, store_.stride, std::min(avail, max)};
    }

    // [consumer] Hands the oldest `n` peeked items back to the producer.
    void consume(size_t n) {
        head_.store(head_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }

    // [any] Whether every item pushed so far has been consumed.
    bool empty() const {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

    // [any] Items consumed since the ring was set up or cleared.
    size_t consumed() const { return head_.load(std::memory_order_acquire); }

    // Empties the ring; only while neither side is running.
    void clear() {
        head_.store(0);
        tail_.store(0);
    }

  private:
    ring_detail::storage<T, N> store_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

} // namespace ox
