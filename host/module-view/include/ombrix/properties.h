// Property sets: owned key/value texts. A set begins with a `kel_dict`, so a
// pointer to it serves as a dictionary (`&props->dict`).
#pragma once

#include <cstdarg>

#include "kel/utils/dict.h"
#include "ombrix/defs.h"

// The longest property text the host reads, in bytes: a module's argument
// string, ox_properties_new_string and ox_properties_update_string. A longer
// one is refused with E2BIG before any of it is parsed.
#define OX_PROPERTIES_TEXT_MAX (16u * 1024 * 1024)
#define OX_PROPERTIES_TEXT_MAX_NAME "16 MiB"

struct ox_properties {
    struct kel_dict dict;
    uint32_t flags;
};

// [any] A new set from key/value pairs, ended by a null key. Null on failure
// (errno set).
OX_API struct ox_properties *ox_properties_new(const char *key, ...);
// [any] A new set read from a property string: the body of a relaxed JSON
// object with or without braces ("a=1 b: 2, c = { x=y }"). Null with errno
// EINVAL when the text does not parse, E2BIG when it is longer than
// OX_PROPERTIES_TEXT_MAX.
OX_API struct ox_properties *ox_properties_new_string(const char *args);
// [any] A new set holding a copy of every item of `dict`.
OX_API struct ox_properties *ox_properties_new_dict(const struct kel_dict *dict);
// [any] A new set holding a copy of `props`.
OX_API struct ox_properties *ox_properties_copy(const struct ox_properties *props);
// [any] Frees a set; null accepted.
OX_API void ox_properties_free(struct ox_properties *props);

// [any] Merges the pairs of a property string of `size` bytes into `props`.
// Returns the number of pairs changed, or a negative errno value (-EINVAL for
// text that does not parse, -E2BIG for one longer than OX_PROPERTIES_TEXT_MAX;
// nothing is applied then).
OX_API int ox_properties_update_string(struct ox_properties *props, const char *str, size_t size);
// [any] Merges every item of `dict`; returns the number of items changed.
OX_API int ox_properties_update(struct ox_properties *props, const struct kel_dict *dict);

// [any] Sets `key` to a copy of `value`; a null value removes the key.
// Returns 1 when the set changed, 0 when not, or a negative errno value.
OX_API int ox_properties_set(struct ox_properties *props, const char *key, const char *value);
// [any] Sets `key` to the printf-style formatted text.
OX_API int ox_properties_setf(struct ox_properties *props, const char *key, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// [any] The same with a va_list.
OX_API int ox_properties_setva(struct ox_properties *props, const char *key, const char *format,
                               va_list args) __attribute__((format(printf, 3, 0)));
// [any] The value of `key`, or null.
OX_API const char *ox_properties_get(const struct ox_properties *props, const char *key);
