// Reads arbitrary text as a channel position list. Checks that at most 64
// entries are written (guard words follow the array), that the count agrees
// with the result, and that entries past the count are untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kel/param/audio/raw-json.h"

namespace {

void require(bool ok) {
    if (!ok) abort();
}

constexpr uint32_t GUARD = 0xa5a5a5a5u;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t pos[64 + 8];
    for (auto &p : pos)
        p = GUARD;
    uint32_t count = GUARD;
    int r = kel_audio_parse_position(reinterpret_cast<const char *>(data), size, pos, &count);
    require(r >= 0 && r <= 64);
    require(count == GUARD ? r == 0 : count == static_cast<uint32_t>(r));
    for (int i = r; i < 64 + 8; i++)
        require(pos[i] == GUARD);
    return 0;
}
