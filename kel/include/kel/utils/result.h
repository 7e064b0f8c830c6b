// Result values: 0 or a positive count on success, a negative errno value on
// failure. Values whose two top bits are 01 are asynchronous sequence numbers.
#pragma once

#include <cerrno>
#include <cstring>

#include "kel/utils/defs.h"

#define KEL_RESULT_IS_ASYNC(res) ((((uint32_t)(res)) & 0xc0000000u) == 0x40000000u)

// The error text of a result value; asynchronous sequence numbers read as
// "operation in progress".
static inline const char *kel_strerror(int32_t res) {
    if (KEL_RESULT_IS_ASYNC(res)) return strerror(EINPROGRESS);
    return strerror(-res);
}
