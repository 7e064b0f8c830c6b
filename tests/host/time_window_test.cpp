// The data thread's time windows: figures of whole windows only, and never a
// mix of two windows, while the data thread goes on publishing.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "time-window.h"

TEST(TimeWindow, MeanAndMaxOfTheLastWholeWindow) {
    ox::time_window w;
    EXPECT_EQ(w.last().count, 0u);
    w.add(10);
    w.add(30);
    EXPECT_EQ(w.last().count, 0u) << "a running window is not shown";
    w.publish();
    ox::time_figures f = w.last();
    EXPECT_EQ(f.mean_ns, 20u);
    EXPECT_EQ(f.max_ns, 30u);
    EXPECT_EQ(f.count, 2u);
    w.publish(); // an empty window: nothing measured in its second
    f = w.last();
    EXPECT_EQ(f.count, 0u);
    EXPECT_EQ(f.max_ns, 0u);
}

TEST(TimeWindow, AReaderNeverSeesTwoWindowsMixed) {
    ox::time_window w;
    std::atomic<bool> stop{false};
    // window n holds n % 5 + 100 times of n each: its mean and max are n
    std::thread data([&] {
        for (uint64_t n = 1; !stop.load(std::memory_order_relaxed); n++) {
            for (uint64_t k = 0; k < n % 5 + 100; k++)
                w.add(n);
            w.publish();
        }
    });
    // reads until it has seen a few thousand windows come
    uint64_t last = 0, seen = 0;
    ox::time_figures f;
    bool whole = true;
    while (whole && seen < 3000) {
        f = w.last();
        if (f.count == 0) continue;
        whole = f.mean_ns == f.max_ns && f.count == f.max_ns % 5 + 100 && f.max_ns >= last;
        seen += f.max_ns != last;
        last = f.max_ns;
    }
    stop = true;
    data.join();
    EXPECT_TRUE(whole) << "mean " << f.mean_ns << ", max " << f.max_ns << ", count " << f.count
                       << " after window " << last;
}
