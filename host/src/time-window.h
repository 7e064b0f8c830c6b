// Times the data thread measures (a node's process, a cycle's busy time),
// summed over a window of about a second of the graph's clock and published
// at the window's end for the main thread, which reads the last whole window.
// The data thread only adds and stores; nothing here locks or allocates.
#pragma once

#include <atomic>
#include <cstdint>

namespace ox {

// The mean and the largest of a window's times, and how many there were.
struct time_figures {
    uint64_t mean_ns = 0;
    uint64_t max_ns = 0;
    uint64_t count = 0;
};

class time_window {
  public:
    // [data] One time of the running window.
    void add(uint64_t ns) {
        sum_ += ns;
        if (ns > max_) max_ = ns;
        count_++;
    }
    // [data] Ends the running window: its figures become the published ones,
    // under a sequence count that is odd while they are written. Each figure
    // is stored with release, so a reader that sees one of them sees the
    // count made odd before it (no fences: the thread sanitizer has none).
    void publish() {
        uint64_t seq = seq_.load(std::memory_order_relaxed);
        seq_.store(seq + 1, std::memory_order_relaxed);
        mean_.store(count_ ? sum_ / count_ : 0, std::memory_order_release);
        max_pub_.store(max_, std::memory_order_release);
        count_pub_.store(count_, std::memory_order_release);
        seq_.store(seq + 2, std::memory_order_release);
        sum_ = max_ = count_ = 0;
    }
    // [any] The last whole window's figures (all 0 before the first): read
    // again when a window was published meanwhile, which is once a second.
    time_figures last() const {
        for (;;) {
            uint64_t before = seq_.load(std::memory_order_acquire);
            time_figures f{mean_.load(std::memory_order_acquire),
                           max_pub_.load(std::memory_order_acquire),
                           count_pub_.load(std::memory_order_acquire)};
            if ((before & 1) == 0 && seq_.load(std::memory_order_relaxed) == before) return f;
        }
    }
    // [main, while the data thread does not see it] Starts over.
    void reset() {
        sum_ = max_ = count_ = 0;
        mean_.store(0, std::memory_order_relaxed);
        max_pub_.store(0, std::memory_order_relaxed);
        count_pub_.store(0, std::memory_order_relaxed);
    }

  private:
    uint64_t sum_ = 0, max_ = 0, count_ = 0; // data thread only
    std::atomic<uint64_t> seq_{0};
    std::atomic<uint64_t> mean_{0}, max_pub_{0}, count_pub_{0};
};

} // namespace ox
