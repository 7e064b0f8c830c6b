// The validator's probe on its own: its quarantine while other threads free.
#include "probe.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Windows end while other threads free blocks: a block freed as a window
// closes is checked whole or not kept at all, never read through a slot of an
// earlier window (that block was released already: it would count as written
// after its free, and be released twice).
TEST(ValidateProbe, QuarantineEndsCleanlyWhileOtherThreadsFree) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> freers;
    for (int t = 0; t < 4; t++)
        freers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                void *volatile p = malloc(32); // not paired away by the compiler
                free(p);
            }
        });
    char what[256] = "";
    int res = 0;
    for (int i = 0; i < 5000 && res >= 0; i++) {
        vprobe::quarantine_begin();
        std::this_thread::yield();
        res = vprobe::quarantine_end(what, sizeof(what));
    }
    stop = true;
    for (auto &t : freers)
        t.join();
    EXPECT_GE(res, 0) << what;
}

} // namespace
