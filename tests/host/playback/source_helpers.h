// Test helpers for the playback source: its owner, a sink format, and the
// source pulled to its end as the data thread would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playback/source.h"

namespace playbacktest {

struct source_deleter {
    void operator()(ox_playback_source *s) const { ox_playback_source_free(s); }
};
using source_ptr = std::unique_ptr<ox_playback_source, source_deleter>;

// A sink format of one channel for each of `positions`.
inline ox_playback_format make_format(uint32_t format, uint32_t rate,
                                      const std::vector<uint32_t> &positions,
                                      bool has_position = true) {
    ox_playback_format fmt{};
    fmt.format = format;
    fmt.rate = rate;
    fmt.channels = uint32_t(positions.size());
    fmt.has_position = has_position;
    for (size_t i = 0; i < positions.size(); i++)
        fmt.position[i] = positions[i];
    return fmt;
}

// Pulls the whole source, keeping only the frames of real audio; waits a
// little whenever the feeder is behind.
inline std::vector<uint8_t> drain(ox_playback_source *src, uint32_t frame_size,
                                  uint32_t chunk = 1024) {
    std::vector<uint8_t> real, buf(size_t(chunk) * frame_size);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ox_playback_source_finished(src)) {
        uint32_t n = ox_playback_source_fill(src, buf.data(), chunk);
        real.insert(real.end(), buf.begin(), buf.begin() + size_t(n) * frame_size);
        if (n < chunk && !ox_playback_source_finished(src))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "source never finished";
            break;
        }
    }
    return real;
}

} // namespace playbacktest
