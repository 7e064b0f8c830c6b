// The Format object of a raw audio description.
#pragma once

#include <cstdint>
#include <cstring>

#include "kel/param/audio/raw.h"
#include "kel/param/format.h"
#include "kel/param/param.h"
#include "kel/pod/builder.h"

// What kel_format_audio_raw_build writes for a description.
struct kel_format_audio_raw_layout_ {
    uint32_t n_positions; // elements of the position array, 0 for none
    bool positions;       // whether the position property is written
    uint32_t size;        // bytes of the whole object, header included
};

static inline struct kel_format_audio_raw_layout_
kel_format_audio_raw_layout_(const struct kel_audio_info_raw *info) {
    struct kel_format_audio_raw_layout_ l;
    // The record holds at most KEL_AUDIO_MAX_CHANNELS positions; never read
    // past them, whatever `channels` claims.
    l.n_positions =
        info->channels < KEL_AUDIO_MAX_CHANNELS ? info->channels : KEL_AUDIO_MAX_CHANNELS;
    l.positions = info->channels != 0 && !(info->flags & KEL_AUDIO_FLAG_NO_POSITION);
    // Object header and body fields, then 24 bytes for each property of one
    // 4-byte value: entry header, value header, value, padding.
    l.size = 16 + 2 * 24;
    l.size += info->format != 0 ? 24 : 0;
    l.size += info->rate != 0 ? 24 : 0;
    l.size += info->channels != 0 ? 24 : 0;
    if (l.positions) l.size += 8 + 16 + KEL_ROUND_UP_N(4 * l.n_positions, 8u);
    if (!l.positions) l.n_positions = 0;
    return l;
}

// Stores at `d` the bytes that the property-by-property build writes; the
// caller has made sure that they fit.
static inline void kel_format_audio_raw_store_(uint8_t *d, uint32_t id,
                                               const struct kel_audio_info_raw *info,
                                               const struct kel_format_audio_raw_layout_ *l) {
    // Read the description first: the stores below may not be reordered
    // with its reads otherwise.
    const uint32_t format = info->format, rate = info->rate, channels = info->channels;
    uint32_t at = 0;
    // Two words in their order in memory, stored as one.
    auto put = [&](uint32_t first, uint32_t second) {
        memcpy(d + at, &first, sizeof(first));
        memcpy(d + at + sizeof(first), &second, sizeof(second));
        at += 2 * sizeof(uint32_t);
    };
    auto prop = [&](uint32_t key, uint32_t type, uint32_t value) {
        put(key, 0);                 // entry header, flags 0
        put(sizeof(uint32_t), type); // value header
        put(value, 0);               // value and padding
    };
    // The part every object starts with: header, body fields, media type
    // and subtype; the size and the id are filled in after.
    static const uint32_t prefix[16] = {0,
                                        KEL_TYPE_Object,
                                        KEL_TYPE_OBJECT_Format,
                                        0,
                                        KEL_FORMAT_mediaType,
                                        0,
                                        sizeof(uint32_t),
                                        KEL_TYPE_Id,
                                        KEL_MEDIA_TYPE_audio,
                                        0,
                                        KEL_FORMAT_mediaSubtype,
                                        0,
                                        sizeof(uint32_t),
                                        KEL_TYPE_Id,
                                        KEL_MEDIA_SUBTYPE_raw,
                                        0};
    const uint32_t body_size = l->size - (uint32_t)sizeof(struct kel_pod);
    memcpy(d, prefix, sizeof(prefix));
    memcpy(d, &body_size, sizeof(body_size));
    memcpy(d + 12, &id, sizeof(id));
    at = sizeof(prefix);
    if (format != 0) prop(KEL_FORMAT_AUDIO_format, KEL_TYPE_Id, format);
    if (rate != 0) prop(KEL_FORMAT_AUDIO_rate, KEL_TYPE_Int, rate);
    if (channels != 0) prop(KEL_FORMAT_AUDIO_channels, KEL_TYPE_Int, channels);
    if (l->positions) {
        put(KEL_FORMAT_AUDIO_position, 0);
        put(8 + 4 * l->n_positions, KEL_TYPE_Array);
        put(sizeof(uint32_t), KEL_TYPE_Id);
        kel_pod_builder_copy_(d + at, info->position, 4 * l->n_positions);
        if (l->n_positions & 1) {
            const uint32_t zero = 0;
            memcpy(d + at + 4 * l->n_positions, &zero, sizeof(zero));
        }
    }
}

// Appends to `builder` a Format object with parameter id `id`: media type
// audio, subtype raw, then the format (Id), rate (Int), channel count (Int)
// and channel positions (Array of Id) of `info`, each left out when its
// field is 0; the positions also when KEL_AUDIO_FLAG_NO_POSITION is set.
// Returns the object's header in the buffer, or null when it did not fit;
// the builder's offset then tells the bytes needed.
static inline struct kel_pod *kel_format_audio_raw_build(struct kel_pod_builder *builder,
                                                         uint32_t id,
                                                         const struct kel_audio_info_raw *info) {
    const struct kel_format_audio_raw_layout_ l = kel_format_audio_raw_layout_(info);
    const uint32_t start = builder->state.offset;

    // When the whole object fits and no array or choice body is open, the
    // property-by-property build below would store exactly these bytes,
    // count them in the same frames and never call the overflow callback:
    // store them at once instead.
    if (builder->state.flags == 0 && (uint64_t)start + l.size <= builder->size) {
        kel_format_audio_raw_store_(static_cast<uint8_t *>(builder->data) + start, id, info, &l);
        kel_pod_builder_raw(builder, nullptr, l.size); // counts what was stored
        kel_pod_builder_pad(builder, builder->state.offset);
        return KEL_PTROFF(builder->data, start, struct kel_pod);
    }

    struct kel_pod_frame f;
    kel_pod_builder_push_object(builder, &f, KEL_TYPE_OBJECT_Format, id);
    kel_pod_builder_add(builder, KEL_FORMAT_mediaType, "I", KEL_MEDIA_TYPE_audio,
                        KEL_FORMAT_mediaSubtype, "I", KEL_MEDIA_SUBTYPE_raw, 0u);
    if (info->format != 0)
        kel_pod_builder_add(builder, KEL_FORMAT_AUDIO_format, "I", info->format, 0u);
    if (info->rate != 0)
        kel_pod_builder_add(builder, KEL_FORMAT_AUDIO_rate, "i", (int32_t)info->rate, 0u);
    if (info->channels != 0) {
        kel_pod_builder_add(builder, KEL_FORMAT_AUDIO_channels, "i", (int32_t)info->channels, 0u);
        if (l.positions)
            kel_pod_builder_add(builder, KEL_FORMAT_AUDIO_position, "a", (int)sizeof(uint32_t),
                                (int)KEL_TYPE_Id, (int)l.n_positions, info->position, 0u);
    }
    return kel_pod_builder_pop(builder, &f);
}
