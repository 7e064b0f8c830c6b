// The Format object of a raw audio description.
#pragma once

#include <cstdint>

#include "kel/param/audio/raw.h"
#include "kel/param/format.h"
#include "kel/param/param.h"
#include "kel/pod/builder.h"

// Appends to `builder` a Format object with parameter id `id`: media type
// audio, subtype raw, then the format (Id), rate (Int), channel count (Int)
// and channel positions (Array of Id) of `info`, each left out when its
// field is 0; the positions also when KEL_AUDIO_FLAG_NO_POSITION is set.
// Returns the object's header in the buffer, or null when it did not fit;
// the builder's offset then tells the bytes needed.
static inline struct kel_pod *kel_format_audio_raw_build(struct kel_pod_builder *builder,
                                                         uint32_t id,
                                                         const struct kel_audio_info_raw *info) {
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
        if (!(info->flags & KEL_AUDIO_FLAG_NO_POSITION)) {
            // The record holds at most KEL_AUDIO_MAX_CHANNELS positions;
            // never read past them, whatever `channels` claims.
            const uint32_t n =
                info->channels < KEL_AUDIO_MAX_CHANNELS ? info->channels : KEL_AUDIO_MAX_CHANNELS;
            kel_pod_builder_add(builder, KEL_FORMAT_AUDIO_position, "a", (int)sizeof(uint32_t),
                                (int)KEL_TYPE_Id, (int)n, info->position, 0u);
        }
    }
    return kel_pod_builder_pop(builder, &f);
}
