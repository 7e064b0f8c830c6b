// Reads the raw audio format a stream offers: an Object of type Format with
// id EnumFormat, decoded from the binary wire layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ox {

struct offered_format {
    uint32_t media_type;
    uint32_t media_subtype;
    uint32_t format;
    uint32_t rate;     // 0 when not given
    uint32_t channels; // 0 when not given
    uint32_t n_position;
    uint32_t position[64];
};

// Byte length of the pod at `data` (header, body), or 0 when `avail` bytes
// cannot hold its header or body.
size_t pod_total_size(const void *data, size_t avail);
// True when the pod is an Object with id EnumFormat.
bool pod_is_enum_format(const void *data, size_t size);
// Fills `out`; 0, or -EINVAL with a short reason in `*why`.
int read_enum_format(const void *data, size_t size, offered_format *out, const char **why);

} // namespace ox
