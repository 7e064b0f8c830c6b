// Raw audio description from text properties: channel position lists and
// the "audio.*" keys.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "kel/param/audio/raw-types.h"
#include "kel/param/audio/raw.h"
#include "kel/utils/dict.h"
#include "kel/utils/json.h"
#include "kel/utils/string.h"

// Reads a channel list such as "[ FL FR ]" into `position` (room for
// KEL_AUDIO_MAX_CHANNELS entries) and its count into `*n_channels`; returns
// the count. A name that is not a channel takes a slot with position 0. A
// text that holds no token, or begins with '{', gives 0 and writes nothing.
//
// The brackets may be left out. Such a list is read as the body of an array,
// not under the top-level rules that would pair its names as keys and values:
// "FL FR FC" is three channels whether or not a blank follows the last name,
// and ':' or '=' end the list as they do inside brackets ("FL=FR" gives FL).
static inline int kel_audio_parse_position(const char *str, size_t len, uint32_t *position,
                                           uint32_t *n_channels) {
    // A name's token, quotes included, must fit this with a terminator.
    constexpr int name_max = 256;
    struct kel_json iter;
    const char *val;
    int n;
    uint32_t channels;

    if (kel_json_begin_array_relax(&iter, str, len) <= 0) return 0;
    // Entered in place, the iterator is its own parent; the fallback has none.
    if (iter.parent == nullptr) kel_json_read_as_items(&iter);

    channels = 0;
    while ((n = kel_json_next(&iter, &val)) > 0 && n < name_max) {
        if (channels >= KEL_AUDIO_MAX_CHANNELS) break;
        uint32_t type;
        if (!kel_json_is_string(val, n)) {
            type = kel_type_audio_channel_from_short_namen(val, static_cast<size_t>(n));
        } else if (memchr(val + 1, kel_json_backslash_char, static_cast<size_t>(n - 2)) ==
                   nullptr) {
            // Without escapes the name is the inside of the quotes as it stands.
            type = kel_type_audio_channel_from_short_namen(val + 1, static_cast<size_t>(n - 2));
        } else {
            char v[name_max];
            kel_json_parse_stringn(val, n, v, name_max);
            type = kel_type_audio_channel_from_short_name(v);
        }
        position[channels++] = type;
    }
    *n_channels = channels;
    return static_cast<int>(channels);
}

// Applies one property to `info`. Without `force` a key only fills a field
// that is still unset (0). Unknown keys, an absent key, and values that do
// not parse change nothing, except that an unknown format name stores 0.
// Always returns 0.
static inline int kel_audio_info_raw_update(struct kel_audio_info_raw *info, const char *key,
                                            const char *val, bool force) {
    uint32_t v;
    if (key == nullptr) return 0;
    if (kel_streq(key, "audio.format")) {
        if (force || info->format == 0) info->format = kel_type_audio_format_from_short_name(val);
    } else if (kel_streq(key, "audio.rate")) {
        if ((force || info->rate == 0) && kel_atou32(val, &v, 0)) info->rate = v;
    } else if (kel_streq(key, "audio.channels")) {
        if ((force || info->channels == 0) && kel_atou32(val, &v, 0))
            info->channels = KEL_MIN(v, KEL_AUDIO_MAX_CHANNELS);
    } else if (kel_streq(key, "audio.position")) {
        // An absent list is no list: nothing changes.
        if ((force || info->channels == 0) && val != nullptr &&
            kel_audio_parse_position(val, strlen(val), info->position, &info->channels) > 0)
            info->flags &= ~KEL_AUDIO_FLAG_NO_POSITION;
    }
    return 0;
}

// Fills `info` from the keys listed after `dict` (ended by a null pointer),
// each looked up in `dict` and applied with force in list order, then from
// every item of `defaults`, which only fill fields still unset. `dict` may be
// absent; `defaults` may be empty. Returns 0.
static inline int kel_audio_info_raw_init_dict_keys(struct kel_audio_info_raw *info,
                                                    const struct kel_dict *defaults,
                                                    const struct kel_dict *dict, ...) {
    memset(info, 0, sizeof(*info));
    info->flags = KEL_AUDIO_FLAG_NO_POSITION;
    if (dict != nullptr) {
        va_list args;
        va_start(args, dict);
        const char *key;
        while ((key = va_arg(args, const char *)) != nullptr) {
            const char *val = kel_dict_lookup(dict, key);
            if (val != nullptr) kel_audio_info_raw_update(info, key, val, true);
        }
        va_end(args);
    }
    for (uint32_t i = 0; i < defaults->n_items; i++)
        kel_audio_info_raw_update(info, defaults->items[i].key, defaults->items[i].value, false);
    return 0;
}
