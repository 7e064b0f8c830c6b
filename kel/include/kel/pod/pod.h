// Binary objects (pods): the header, the bodies of the types kel writes,
// container bodies and choice kinds.
//
// A pod is an 8-byte header {size, type} followed by `size` body bytes.
// At container level every pod starts at a multiple of 8 from the start of
// its buffer and is followed by zero padding up to the next multiple of 8;
// that padding is not part of the pod's own `size` but is part of every
// enclosing container's. Inside array and choice bodies the elements are
// packed without padding. All fields are in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/utils/defs.h"
#include "kel/utils/type.h"

// Alignment of pods at container level.
#define KEL_POD_ALIGN 8u

struct kel_pod {
    uint32_t size; // body bytes after the header; excludes header and padding
    uint32_t type; // KEL_TYPE_*
};

#define KEL_POD_BODY_SIZE(pod) (((const struct kel_pod *)(pod))->size)
#define KEL_POD_TYPE(pod) (((const struct kel_pod *)(pod))->type)
// Header plus body, without the padding that follows.
#define KEL_POD_SIZE(pod) ((uint64_t)sizeof(struct kel_pod) + KEL_POD_BODY_SIZE(pod))
#define KEL_POD_BODY(pod) KEL_PTROFF((pod), sizeof(struct kel_pod), void)
#define KEL_POD_BODY_CONST(pod) KEL_PTROFF((pod), sizeof(struct kel_pod), const void)

struct kel_pod_bool {
    struct kel_pod pod; // {4, KEL_TYPE_Bool}
    int32_t value;      // 1 for true, 0 for false
    int32_t _padding;
};

struct kel_pod_id {
    struct kel_pod pod; // {4, KEL_TYPE_Id}
    uint32_t value;
    int32_t _padding;
};

struct kel_pod_int {
    struct kel_pod pod; // {4, KEL_TYPE_Int}
    int32_t value;
    int32_t _padding;
};

struct kel_pod_long {
    struct kel_pod pod; // {8, KEL_TYPE_Long}
    int64_t value;
};

struct kel_pod_float {
    struct kel_pod pod; // {4, KEL_TYPE_Float}
    float value;
    int32_t _padding;
};

struct kel_pod_double {
    struct kel_pod pod; // {8, KEL_TYPE_Double}
    double value;
};

// The characters and one NUL follow the header; the NUL is counted in size.
struct kel_pod_string {
    struct kel_pod pod; // {length + 1, KEL_TYPE_String}
};

// The bytes follow the header unchanged.
struct kel_pod_bytes {
    struct kel_pod pod; // {length, KEL_TYPE_Bytes}
};

struct kel_pod_rectangle {
    struct kel_pod pod; // {8, KEL_TYPE_Rectangle}
    struct kel_rectangle value;
};

struct kel_pod_fraction {
    struct kel_pod pod; // {8, KEL_TYPE_Fraction}
    struct kel_fraction value;
};

struct kel_pod_pointer_body {
    uint32_t type; // pointer kind, KEL_TYPE_POINTER_* or any caller number
    uint32_t _padding;
    const void *value;
};

struct kel_pod_pointer {
    struct kel_pod pod; // {sizeof(kel_pod_pointer_body), KEL_TYPE_Pointer}
    struct kel_pod_pointer_body body;
};

struct kel_pod_fd {
    struct kel_pod pod; // {8, KEL_TYPE_Fd}
    int64_t value;      // file descriptor number
};

// `child` is the size and type of one element; the element bodies follow,
// packed back to back.
struct kel_pod_array_body {
    struct kel_pod child;
};

struct kel_pod_array {
    struct kel_pod pod; // {8 + n * child.size, KEL_TYPE_Array}
    struct kel_pod_array_body body;
};

// How a reader takes the values of a choice.
enum kel_choice_type : uint32_t {
    KEL_CHOICE_None = 0,  // one value
    KEL_CHOICE_Range = 1, // default, minimum, maximum
    KEL_CHOICE_Step = 2,  // default, minimum, maximum, step
    KEL_CHOICE_Enum = 3,  // default, then the alternatives
    KEL_CHOICE_Flags = 4, // default, then the flag masks
};

// `child` is the full header of the first value; every value contributes
// only its body of child.size bytes. A choice without values carries the
// child header {0, KEL_TYPE_None}.
struct kel_pod_choice_body {
    uint32_t type;  // enum kel_choice_type
    uint32_t flags; // 0 in everything kel writes
    struct kel_pod child;
};

struct kel_pod_choice {
    struct kel_pod pod; // {16 + values, KEL_TYPE_Choice}
    struct kel_pod_choice_body body;
};

// The properties follow the body fields.
struct kel_pod_object_body {
    uint32_t type; // object type, KEL_TYPE_OBJECT_*
    uint32_t id;   // parameter id, KEL_PARAM_*
};

struct kel_pod_object {
    struct kel_pod pod; // {8 + properties, KEL_TYPE_Object}
    struct kel_pod_object_body body;
};

// One property of an object: the entry header, then the value pod with its
// padding. Key 0 never starts a property.
struct kel_pod_prop {
    uint32_t key;
    uint32_t flags;
    struct kel_pod value;
};

// One entry of a sequence: the entry header, then the value pod with its
// padding. Type 0 never starts an entry.
struct kel_pod_control {
    uint32_t offset;
    uint32_t type;
    struct kel_pod value;
};

static_assert(sizeof(struct kel_pod) == 8);
static_assert(sizeof(struct kel_pod_bool) == 16 && sizeof(struct kel_pod_id) == 16);
static_assert(sizeof(struct kel_pod_int) == 16 && sizeof(struct kel_pod_long) == 16);
static_assert(sizeof(struct kel_pod_float) == 16 && sizeof(struct kel_pod_double) == 16);
static_assert(sizeof(struct kel_pod_rectangle) == 16 && sizeof(struct kel_pod_fraction) == 16);
static_assert(sizeof(struct kel_pod_fd) == 16);
static_assert(sizeof(struct kel_pod_pointer_body) == 8 + sizeof(void *));
static_assert(sizeof(struct kel_pod_array) == 16);
static_assert(sizeof(struct kel_pod_choice) == 24 && sizeof(struct kel_pod_object) == 16);
