// Text helpers: exact comparison and strict number conversion.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kel/utils/defs.h"

// True when both texts are present and equal byte for byte (case-sensitive,
// no locale). An absent text equals only another absent text, so a missing
// name never matches a real one.
static inline bool kel_streq(const char *s1, const char *s2) {
    if (s1 == nullptr || s2 == nullptr) return s1 == s2;
    return strcmp(s1, s2) == 0;
}

// Converts the whole of `str` to a uint32 with strtoull in `base` (0 reads
// decimal, 0x hexadecimal and leading-0 octal). Returns true and stores the
// number in `*val`; returns false and leaves `*val` untouched when `str` is
// absent or empty, holds anything after the number, or the number does not
// fit in 32 bits. strtoull's own leniency stays: leading blanks and a sign
// are accepted, and "-1" wraps far above the 32-bit range, so it is refused.
static inline bool kel_atou32(const char *str, uint32_t *val, int base) {
    if (str == nullptr || *str == '\0') return false;
    char *endptr;
    errno = 0;
    unsigned long long v = strtoull(str, &endptr, base);
    if (errno != 0 || *endptr != '\0') return false;
    if (v > 0xffffffffull) return false;
    *val = static_cast<uint32_t>(v);
    return true;
}
