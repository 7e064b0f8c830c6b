// Basic records shared by every part of kel and by the host interface.
#pragma once

#include <cstddef>
#include <cstdint>

// A table of functions and the user data handed back to them.
struct kel_callbacks {
    const void *funcs;
    void *data;
};

// A versioned interface: a type name, a version and the method table with
// the object it operates on (`cb.data`).
struct kel_interface {
    const char *type;
    uint32_t version;
    struct kel_callbacks cb;
};

// Direction of a stream or port, seen from the node that owns it.
enum kel_direction {
    KEL_DIRECTION_INPUT = 0,  // consumes data
    KEL_DIRECTION_OUTPUT = 1, // produces data
};

struct kel_rectangle {
    uint32_t width;
    uint32_t height;
};

struct kel_fraction {
    uint32_t num;
    uint32_t denom;
};

#define KEL_N_ELEMENTS(arr) (sizeof(arr) / sizeof((arr)[0]))
#define KEL_MIN(a, b) ((a) < (b) ? (a) : (b))
#define KEL_MAX(a, b) ((a) > (b) ? (a) : (b))
#define KEL_ROUND_UP_N(num, align) ((((num) + ((align)-1)) & ~((align)-1)))
#define KEL_PTROFF(ptr, off, type) ((type *)((uintptr_t)(ptr) + (ptrdiff_t)(off)))
#define KEL_CONTAINER_OF(p, t, m) ((t *)((uintptr_t)(p)-offsetof(t, m)))
