#include "number-text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

number_text parse_number(const char *s, double *out) {
    if (s == nullptr || *s == '\0') return NOT_A_NUMBER;
    char *end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || std::isnan(v)) return NOT_A_NUMBER;
    // strtod says ERANGE for a number beyond a double's range either way
    if (errno == ERANGE) return std::fabs(v) < 1 ? NUMBER_TOO_SMALL : NUMBER_TOO_LARGE;
    if (!std::isfinite(v)) return NOT_A_NUMBER;
    *out = v;
    return NUMBER_OK;
}
