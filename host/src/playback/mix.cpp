/*
 * Fills and sums sample buffers through the format's own size, load and store, with no branch per
 * format.
 */
#include "playback/mix.h"

#include <cstring>

void ox_playback_mix_silence(const ox_playback_sample_info *info, void *dst, uint32_t n) {
    auto *d = static_cast<uint8_t *>(dst);
    // Without this, the store below would still write one sample.
    if (n == 0) return;
    info->store(0.0, d);
    // the zero level of one sample, then copied in doubling runs
    uint64_t done = 1, total = uint64_t(n);
    while (done < total) {
        // At most `done`, so memcpy's ranges never overlap: n = 5 copies 1, 2, then 1.
        uint64_t run = done < total - done ? done : total - done;
        memcpy(d + done * info->size, d, size_t(run * info->size));
        done += run;
    }
}

void ox_playback_mix_add(const ox_playback_sample_info *info, void *dst, const void *src,
                         uint32_t n, bool first) {
    if (first) {
        memcpy(dst, src, size_t(n) * info->size);
        return;
    }
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    // Integer formats clip at each add, so player order can matter.
    for (uint32_t i = 0; i < n; i++, d += info->size, s += info->size)
        info->store(info->load(d) + info->load(s), d);
}
