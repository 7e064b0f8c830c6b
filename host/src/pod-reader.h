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

// One field of a Struct: its header sits 8 bytes before `body`.
struct pod_field {
    uint32_t type;
    uint32_t size;
    const uint8_t *body;
};
// Splits the Struct pod that fills exactly `size` bytes at `data` into its
// fields, each padded to 8 bytes: how many (at most `max`), or -EINVAL with a
// short reason in `*why` when a header or body runs past its container, the
// padding is missing or there are more than `max` fields.
int read_struct_fields(const void *data, size_t size, pod_field *out, size_t max, const char **why);

} // namespace ox
