// A reader for the format object a stream offers, written from the wire
// layout: an 8-byte header {size, type} before every value, bodies padded to
// 8 bytes inside containers, property entries {key, flags} before each value
// of an object, and choices whose values share one child header.
#include "pod-reader.h"

#include <cerrno>
#include <cstring>

namespace ox {

namespace {

constexpr uint32_t T_Id = 3;
constexpr uint32_t T_Int = 4;
constexpr uint32_t T_Array = 13;
constexpr uint32_t T_Struct = 14;
constexpr uint32_t T_Object = 15;
constexpr uint32_t T_Choice = 19;
constexpr uint32_t OBJECT_Format = 0x40003;
constexpr uint32_t PARAM_EnumFormat = 3;
constexpr uint32_t KEY_mediaType = 1;
constexpr uint32_t KEY_mediaSubtype = 2;
constexpr uint32_t KEY_audio_format = 0x10001;
constexpr uint32_t KEY_audio_rate = 0x10003;
constexpr uint32_t KEY_audio_channels = 0x10004;
constexpr uint32_t KEY_audio_position = 0x10005;

// The bytes are copied rather than read through a cast pointer, so `p` need not be aligned. The
// value takes the host's byte order, and the caller must have checked that four bytes are there.
uint32_t rd32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Rounds up to a multiple of 8: 5 becomes 12 & ~7 = 8, while 0 and 8 stay as they are.
size_t pad8(size_t n) {
    return (n + 7) & ~size_t(7);
}

// A value seen through any Choice wrapper: its type, body and body size.
struct value_view {
    uint32_t type;
    const uint8_t *body;
    uint32_t size;
};

// The view points into the caller's bytes, so it lasts no longer than they do. Other types pass
// through unchanged, which lets the caller treat a plain value and a choice alike.
bool unwrap(uint32_t type, const uint8_t *body, uint32_t size, value_view *out) {
    if (type != T_Choice) {
        *out = {type, body, size};
        return true;
    }
    // choice body: kind, flags, child {size, type}, values; the first value
    // is the default
    if (size < 16) return false;
    uint32_t child_size = rd32(body + 8);
    uint32_t child_type = rd32(body + 12);
    // The 16 bytes checked above keep the subtraction from wrapping. Just the first value has to
    // fit: a body of 28 bytes with 4-byte children holds three values, and the last two are
    // ignored.
    if (size - 16 < child_size || child_size == 0) return false;
    *out = {child_type, body + 16, child_size};
    return true;
}

bool read_u32_of(const value_view &v, uint32_t want_type, uint32_t *out) {
    // A body longer than four bytes is accepted and its first four are read. On failure `*out` is
    // left untouched.
    if (v.type != want_type || v.size < 4) return false;
    *out = rd32(v.body);
    return true;
}

} // namespace

size_t pod_total_size(const void *data, size_t avail) {
    if (data == nullptr || avail < 8) return 0;
    uint32_t size = rd32(static_cast<const uint8_t *>(data));
    // Comparing with `avail - 8` avoids a sum that could wrap. With 24 bytes available, a body of
    // 16 gives 24 and a body of 17 gives 0.
    if (size_t(size) > avail - 8) return 0;
    return 8 + size_t(size);
}

bool pod_is_enum_format(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    // The size test comes first because the reads reach byte 15. Whether the body fits in `size`
    // is left to read_enum_format.
    if (size < 16 || rd32(p + 4) != T_Object || rd32(p) < 8) return false;
    return rd32(p + 12) == PARAM_EnumFormat;
}

int read_enum_format(const void *data, size_t size, offered_format *out, const char **why) {
    // Keys that are absent thus read as 0. After an error `out` may be partly filled.
    memset(out, 0, sizeof(*out));
    const auto *p = static_cast<const uint8_t *>(data);
    if (size < 16 || rd32(p + 4) != T_Object) {
        *why = "the offered parameter is not an object";
        return -EINVAL;
    }
    uint32_t body_size = rd32(p);
    // The body must at least hold the object's type and id, which come before the properties.
    if (body_size < 8 || size_t(body_size) > size - 8) {
        *why = "the format object's size does not fit its bytes";
        return -EINVAL;
    }
    if (rd32(p + 8) != OBJECT_Format || rd32(p + 12) != PARAM_EnumFormat) {
        *why = "the offered object is not an EnumFormat object";
        return -EINVAL;
    }
    bool have_type = false, have_subtype = false, have_format = false;
    const uint8_t *cur = p + 16;
    // The end comes from the pod's own size, so bytes after the object are ignored.
    const uint8_t *end = p + 8 + body_size;
    while (cur < end) {
        if (end - cur < 16) {
            *why = "a property of the format object is cut short";
            return -EINVAL;
        }
        uint32_t key = rd32(cur);
        uint32_t vsize = rd32(cur + 8);
        uint32_t vtype = rd32(cur + 12);
        const uint8_t *vbody = cur + 16;
        if (size_t(vsize) > size_t(end - vbody)) {
            *why = "a property value runs past the format object";
            return -EINVAL;
        }
        value_view v;
        // This runs before the key is looked at, so a malformed choice fails the whole format even
        // under a key that is otherwise skipped.
        if (!unwrap(vtype, vbody, vsize, &v)) {
            *why = "a choice value of the format object cannot be read";
            return -EINVAL;
        }
        bool ok = true;
        // When a key is repeated, the later value replaces the earlier one.
        switch (key) {
        case KEY_mediaType: ok = read_u32_of(v, T_Id, &out->media_type), have_type = ok; break;
        case KEY_mediaSubtype:
            ok = read_u32_of(v, T_Id, &out->media_subtype), have_subtype = ok;
            break;
        case KEY_audio_format: ok = read_u32_of(v, T_Id, &out->format), have_format = ok; break;
        case KEY_audio_rate: ok = read_u32_of(v, T_Int, &out->rate); break;
        case KEY_audio_channels: ok = read_u32_of(v, T_Int, &out->channels); break;
        case KEY_audio_position: {
            // array body: child {size, type}, then packed element bodies
            if (v.type != T_Array || v.size < 8) {
                ok = false;
                break;
            }
            uint32_t esize = rd32(v.body);
            uint32_t etype = rd32(v.body + 4);
            if (etype != T_Id || esize != 4) {
                ok = false;
                break;
            }
            // The child header takes 8 bytes, so an array body of 16 holds two positions. The
            // limit below must be checked before the copy, as `position` has 64 entries.
            uint32_t n = (v.size - 8) / 4;
            if (n > 64) {
                *why = "more than 64 channel positions";
                return -EINVAL;
            }
            out->n_position = n;
            for (uint32_t i = 0; i < n; i++)
                out->position[i] = rd32(v.body + 8 + 4 * i);
            break;
        }
        default: break; // keys this host does not use
        }
        if (!ok) {
            *why = "a property of the format object has an unexpected type";
            return -EINVAL;
        }
        // The step uses `vsize`, not `v.size`, to pass over a whole choice and not just its first
        // value. A 4-byte value gives 16 + 8 = 24.
        size_t step = 16 + pad8(vsize);
        if (step > size_t(end - cur))
            step = size_t(end - cur); // the last value's padding may be missing
        cur += step;
    }
    if (!have_type || !have_subtype || !have_format) {
        *why = "the format object lacks the media type, subtype or sample format";
        return -EINVAL;
    }
    return 0;
}

int read_struct_fields(const void *data, size_t size, pod_field *out, size_t max,
                       const char **why) {
    const auto *p = static_cast<const uint8_t *>(data);
    if (size < 8 || rd32(p + 4) != T_Struct) {
        *why = "not a struct";
        return -EINVAL;
    }
    if (size_t(rd32(p)) != size - 8) {
        *why = "the struct's size is not that of its bytes";
        return -EINVAL;
    }
    const uint8_t *cur = p + 8;
    const uint8_t *end = p + size;
    size_t n = 0;
    while (cur < end) {
        if (end - cur < 8) {
            *why = "a field header is cut short";
            return -EINVAL;
        }
        uint32_t fsize = rd32(cur);
        // The first test keeps `pad8` from wrapping where size_t has 32 bits. The second requires
        // the padding even after the last field, unlike read_enum_format.
        if (size_t(fsize) > size_t(end - cur) - 8 || pad8(fsize) > size_t(end - cur) - 8) {
            *why = "a field runs past the struct";
            return -EINVAL;
        }
        // Tested once a further field is found, so exactly `max` fields still succeed.
        if (n == max) {
            *why = "too many fields";
            return -EINVAL;
        }
        // `body` points into `data`, which must outlive the entries in `out`.
        out[n++] = {rd32(cur + 4), fsize, cur + 8};
        cur += 8 + pad8(fsize);
    }
    return int(n);
}

} // namespace ox
