// Pod builder: writes pods into a caller's buffer, one write after the
// other, with containers nested through caller-owned frames.
//
// A write that does not fit copies nothing and reports -ENOSPC (or the
// overflow callback's result), yet still advances the offset and the size of
// every open frame, so that after any build `state.offset` is the number of
// bytes the whole build needs. The builder never allocates.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "kel/pod/pod.h"
#include "kel/utils/defs.h"
#include "kel/utils/type.h"

// One open container. The system keeps frames as locals of the function
// that opens the container.
struct kel_pod_frame {
    struct kel_pod pod;           // header to store at pop; size grows with every write
    struct kel_pod_frame *parent; // the frame that was innermost at push, or null
    uint32_t offset;              // offset of the container's header in the buffer
    uint32_t flags;               // builder flags at push, restored at pop
};

// The values being written belong to an array or choice body: a primitive
// value is written without header and padding.
#define KEL_POD_BUILDER_BARE_VALUES (1u << 0)
// The next value is the first of that body; its header becomes the body's
// child header.
#define KEL_POD_BUILDER_CHILD_PENDING (1u << 1)

struct kel_pod_builder_state {
    uint32_t offset;             // bytes written so far, writes that did not fit included
    uint32_t flags;              // KEL_POD_BUILDER_*
    struct kel_pod_frame *frame; // innermost open container, or null
};

#define KEL_VERSION_POD_BUILDER_CALLBACKS 0

struct kel_pod_builder_callbacks {
    uint32_t version;
    // Asked for room for `size` bytes in total. Return 0 only when the
    // builder's `data` and `size` then describe a buffer of at least `size`
    // bytes holding everything written so far; any other result is passed
    // back unchanged and nothing is copied.
    int (*overflow)(void *data, uint32_t size);
};

struct kel_pod_builder {
    void *data;    // borrowed output buffer
    uint32_t size; // capacity of `data`
    uint32_t _padding;
    struct kel_pod_builder_state state;
    // Optional overflow callback: `funcs` points to a
    // kel_pod_builder_callbacks table, `data` is handed back to it. Public:
    // assign it after init.
    struct kel_callbacks callbacks;
};

static inline void kel_pod_builder_init(struct kel_pod_builder *builder, void *data,
                                        uint32_t size) {
    *builder = kel_pod_builder{};
    builder->data = data;
    builder->size = size;
}

// True when the range [p2, p2 + s2) lies wholly inside [p1, p1 + s1). When
// it does and `remaining` is given, stores the bytes of the first range that
// follow the end of the second.
static inline bool kel_ptrinside(const void *p1, size_t s1, const void *p2, size_t s2,
                                 size_t *remaining) {
    uintptr_t a = (uintptr_t)p1, b = (uintptr_t)p2;
    if (a <= b && s2 <= s1 && b - a <= s1 - s2) {
        if (remaining != nullptr) *remaining = (s1 - s2) - (b - a);
        return true;
    }
    return false;
}

// Copies `size` bytes; the ranges may overlap (a source in our own buffer).
// memmove rather than hand-made wide loads: the compiler inlines it for the
// constant sizes of headers and values, and for a runtime size it reads only
// the bytes asked for, so a short source never draws a bounds warning in the
// caller.
static inline void kel_pod_builder_copy_(void *dst, const void *src, uint32_t size) {
    memmove(dst, src, size);
}

// Counts `size` more bytes in the offset and in every open frame, whether
// they were stored or not.
static inline void kel_pod_builder_advance_(struct kel_pod_builder *builder, uint32_t size) {
    builder->state.offset += size;
    for (struct kel_pod_frame *f = builder->state.frame; f != nullptr; f = f->parent)
        f->pod.size += size;
}

// The rare path of a write, kept out of line so that the common one stays
// small enough to inline into every writer.
#if defined(__GNUC__)
#define KEL_POD_BUILDER_COLD_ __attribute__((noinline, cold))
#else
#define KEL_POD_BUILDER_COLD_
#endif

// raw for a write that does not fit: the callback may make room, else
// nothing is copied.
KEL_POD_BUILDER_COLD_ static inline int
kel_pod_builder_raw_overflow_(struct kel_pod_builder *builder, const void *data, uint32_t size) {
    const uint32_t offset = builder->state.offset;
    const uint64_t end = (uint64_t)offset + size;
    const void *src = data;
    bool in_buffer = false;
    size_t distance = 0;
    int res = -ENOSPC;

    // A source inside our own buffer must be found again if the callback
    // moves the buffer.
    if (data != nullptr && kel_ptrinside(builder->data, builder->size, data, size, nullptr)) {
        in_buffer = true;
        distance = (uintptr_t)data - (uintptr_t)builder->data;
    }
    // The callback is only asked while everything so far fitted, and never
    // for a total it cannot be told in 32 bits.
    const auto *cb =
        static_cast<const struct kel_pod_builder_callbacks *>(builder->callbacks.funcs);
    if (offset <= builder->size && end <= UINT32_MAX && cb != nullptr && cb->overflow != nullptr)
        res = cb->overflow(builder->callbacks.data, (uint32_t)end);
    if (res == 0 && data != nullptr && size > 0) {
        if (in_buffer) src = static_cast<const uint8_t *>(builder->data) + distance;
        kel_pod_builder_copy_(static_cast<uint8_t *>(builder->data) + offset, src, size);
    }
    kel_pod_builder_advance_(builder, size);
    return res;
}

// Appends `size` bytes from `data`; null `data` reserves the bytes without
// writing them. The only operation that writes caller data to the buffer.
// A write copies all its bytes or none.
static inline int kel_pod_builder_raw(struct kel_pod_builder *builder, const void *data,
                                      uint32_t size) {
    const uint32_t offset = builder->state.offset;
    if ((uint64_t)offset + size > builder->size)
        return kel_pod_builder_raw_overflow_(builder, data, size);
    // A source in our own buffer may overlap the destination: the copy
    // allows for it. An empty write copies nothing, and the buffer may be
    // null then.
    if (data != nullptr && size > 0)
        kel_pod_builder_copy_(static_cast<uint8_t *>(builder->data) + offset, data, size);
    kel_pod_builder_advance_(builder, size);
    return 0;
}

// raw of two 32-bit words (an entry header or a pod header), stored
// straight from registers when they fit.
static inline int kel_pod_builder_raw_words_(struct kel_pod_builder *builder, uint32_t w0,
                                             uint32_t w1) {
    const uint32_t offset = builder->state.offset;
    if ((uint64_t)offset + 2 * sizeof(uint32_t) > builder->size) {
        const uint32_t words[2] = {w0, w1};
        return kel_pod_builder_raw_overflow_(builder, words, sizeof(words));
    }
    uint8_t *dst = static_cast<uint8_t *>(builder->data) + offset;
    memcpy(dst, &w0, sizeof(w0));
    memcpy(dst + sizeof(w0), &w1, sizeof(w1));
    kel_pod_builder_advance_(builder, 2 * sizeof(uint32_t));
    return 0;
}

// Appends the zero bytes that bring `size` up to a multiple of 8 (0 to 7).
static inline int kel_pod_builder_pad(struct kel_pod_builder *builder, uint32_t size) {
    static const uint8_t zeroes[8] = {};
    const uint32_t count = ((size - 1) | 7u) + 1 - size;
    if (count == 0) return 0;
    const uint32_t offset = builder->state.offset;
    if ((uint64_t)offset + count > builder->size)
        return kel_pod_builder_raw_overflow_(builder, zeroes, count);
    // 1 to 7 zero bytes, as at most two overlapping stores.
    auto *d = static_cast<uint8_t *>(builder->data) + offset;
    const uint32_t zero = 0;
    if (count >= 4) {
        memcpy(d, &zero, 4);
        memcpy(d + count - 4, &zero, 4);
    } else {
        d[0] = 0;
        d[count - 1] = 0;
        d[count / 2] = 0;
    }
    kel_pod_builder_advance_(builder, count);
    return 0;
}

// Keeps the first failure of a writer made of several writes.
static inline int kel_pod_builder_first_error_(int res, int next) {
    return res != 0 ? res : next;
}

static inline int kel_pod_builder_raw_padded(struct kel_pod_builder *builder, const void *data,
                                             uint32_t size) {
    int res = kel_pod_builder_raw(builder, data, size);
    return kel_pod_builder_first_error_(res, kel_pod_builder_pad(builder, size));
}

// Address of the frame's header in the buffer when the whole container lies
// inside the buffer, else null.
static inline struct kel_pod *kel_pod_builder_frame(struct kel_pod_builder *builder,
                                                    struct kel_pod_frame *frame) {
    if ((uint64_t)frame->offset + sizeof(struct kel_pod) + frame->pod.size <= builder->size)
        return KEL_PTROFF(builder->data, frame->offset, struct kel_pod);
    return nullptr;
}

// Opens a container whose header `pod` lies at `offset`. Array and choice
// bodies expect a first value whose header becomes their child header.
static inline void kel_pod_builder_push(struct kel_pod_builder *builder,
                                        struct kel_pod_frame *frame, const struct kel_pod *pod,
                                        uint32_t offset) {
    frame->pod = *pod;
    frame->offset = offset;
    frame->parent = builder->state.frame;
    frame->flags = builder->state.flags;
    builder->state.frame = frame;
    if (frame->pod.type == KEL_TYPE_Array || frame->pod.type == KEL_TYPE_Choice)
        builder->state.flags = KEL_POD_BUILDER_CHILD_PENDING | KEL_POD_BUILDER_BARE_VALUES;
}

// Closes the innermost container. Returns its header in the buffer, or null
// when the container does not lie wholly inside the buffer (the buffer is
// then left as it was).
static inline struct kel_pod *kel_pod_builder_pop(struct kel_pod_builder *builder,
                                                  struct kel_pod_frame *frame) {
    if (builder->state.flags & KEL_POD_BUILDER_CHILD_PENDING) {
        // An array or choice that received no primitive value.
        static const struct kel_pod none = {0, KEL_TYPE_None};
        kel_pod_builder_raw(builder, &none, sizeof(none));
    }
    struct kel_pod *pod = kel_pod_builder_frame(builder, frame);
    if (pod != nullptr) memcpy(pod, &frame->pod, sizeof(frame->pod)); // the buffer may be unaligned
    builder->state.frame = frame->parent;
    builder->state.flags = frame->flags;
    // The padding belongs to the parents, not to the closed container.
    kel_pod_builder_pad(builder, builder->state.offset);
    // The padding may have had the callback move the buffer: point into
    // the current one.
    if (pod != nullptr) pod = KEL_PTROFF(builder->data, frame->offset, struct kel_pod);
    return pod;
}

// primitive for a pod record of `body_size` body bytes, given by the
// caller so that a record of known size is copied with constant sizes.
static inline int kel_pod_builder_record_(struct kel_pod_builder *builder, const struct kel_pod *p,
                                          uint32_t body_size) {
    if (builder->state.flags == KEL_POD_BUILDER_BARE_VALUES)
        return kel_pod_builder_raw(builder, KEL_POD_BODY_CONST(p), body_size);

    builder->state.flags &= ~KEL_POD_BUILDER_CHILD_PENDING;
    const uint32_t size = (uint32_t)sizeof(struct kel_pod) + body_size;
    int res = kel_pod_builder_raw(builder, p, size);
    if (builder->state.flags != KEL_POD_BUILDER_BARE_VALUES)
        res = kel_pod_builder_first_error_(res, kel_pod_builder_pad(builder, size));
    return res;
}

// Appends the complete pod `p` or, inside an array or choice body after the
// first value, its body only.
static inline int kel_pod_builder_primitive(struct kel_pod_builder *builder,
                                            const struct kel_pod *p) {
    struct kel_pod header;
    memcpy(&header, p, sizeof(header)); // `p` may sit unaligned in a buffer
    return kel_pod_builder_record_(builder, p, header.size);
}

// A primitive pod with a 4-byte body: the header {4, type}, the body, and
// at container level 4 bytes of padding. When the whole write fits it is
// stored straight from registers; otherwise the record goes through
// primitive, which makes the same writes one by one.
static inline int kel_pod_builder_value32_(struct kel_pod_builder *builder, uint32_t type,
                                           uint32_t bits) {
    const uint32_t offset = builder->state.offset;
    const uint32_t flags = builder->state.flags;
    if (flags == KEL_POD_BUILDER_BARE_VALUES) {
        if ((uint64_t)offset + 4 <= builder->size) {
            memcpy(static_cast<uint8_t *>(builder->data) + offset, &bits, 4);
            kel_pod_builder_advance_(builder, 4);
            return 0;
        }
    } else if ((uint64_t)offset + 16 <= builder->size) {
        auto *d = static_cast<uint8_t *>(builder->data) + offset;
        const uint32_t size = 4, zero = 0;
        memcpy(d, &size, 4);
        memcpy(d + 4, &type, 4);
        memcpy(d + 8, &bits, 4);
        builder->state.flags = flags & ~KEL_POD_BUILDER_CHILD_PENDING;
        if (builder->state.flags == KEL_POD_BUILDER_BARE_VALUES) {
            kel_pod_builder_advance_(builder, 12); // first value of a body: no padding
        } else {
            memcpy(d + 12, &zero, 4);
            kel_pod_builder_advance_(builder, 16);
        }
        return 0;
    }
    const struct kel_pod_id p = {{4, type}, bits, 0};
    return kel_pod_builder_record_(builder, &p.pod, 4);
}

// As kel_pod_builder_value32_ for an 8-byte body, which needs no padding.
static inline int kel_pod_builder_value64_(struct kel_pod_builder *builder, uint32_t type,
                                           uint64_t bits) {
    const uint32_t offset = builder->state.offset;
    const uint32_t flags = builder->state.flags;
    const uint32_t n = flags == KEL_POD_BUILDER_BARE_VALUES ? 8 : 16;
    if ((uint64_t)offset + n > builder->size) {
        struct kel_pod_long p = {{8, type}, 0};
        memcpy(&p.value, &bits, 8);
        return kel_pod_builder_record_(builder, &p.pod, 8);
    }
    auto *d = static_cast<uint8_t *>(builder->data) + offset;
    if (n == 16) {
        const uint32_t size = 8;
        memcpy(d, &size, 4);
        memcpy(d + 4, &type, 4);
        d += 8;
        builder->state.flags = flags & ~KEL_POD_BUILDER_CHILD_PENDING;
    }
    memcpy(d, &bits, 8);
    kel_pod_builder_advance_(builder, n);
    return 0;
}

// The 8 body bytes of two 32-bit words in their order in memory.
static inline uint64_t kel_pod_builder_pair_(uint32_t first, uint32_t second) {
    const uint32_t words[2] = {first, second};
    uint64_t bits;
    memcpy(&bits, words, 8);
    return bits;
}

static inline int kel_pod_builder_none(struct kel_pod_builder *builder) {
    const struct kel_pod p = {0, KEL_TYPE_None};
    return kel_pod_builder_record_(builder, &p, 0);
}

static inline int kel_pod_builder_bool(struct kel_pod_builder *builder, bool val) {
    return kel_pod_builder_value32_(builder, KEL_TYPE_Bool, val ? 1 : 0);
}

static inline int kel_pod_builder_id(struct kel_pod_builder *builder, uint32_t val) {
    return kel_pod_builder_value32_(builder, KEL_TYPE_Id, val);
}

static inline int kel_pod_builder_int(struct kel_pod_builder *builder, int32_t val) {
    return kel_pod_builder_value32_(builder, KEL_TYPE_Int, (uint32_t)val);
}

static inline int kel_pod_builder_long(struct kel_pod_builder *builder, int64_t val) {
    return kel_pod_builder_value64_(builder, KEL_TYPE_Long, (uint64_t)val);
}

static inline int kel_pod_builder_float(struct kel_pod_builder *builder, float val) {
    uint32_t bits;
    memcpy(&bits, &val, sizeof(bits));
    return kel_pod_builder_value32_(builder, KEL_TYPE_Float, bits);
}

static inline int kel_pod_builder_double(struct kel_pod_builder *builder, double val) {
    uint64_t bits;
    memcpy(&bits, &val, sizeof(bits));
    return kel_pod_builder_value64_(builder, KEL_TYPE_Double, bits);
}

static inline int kel_pod_builder_rectangle(struct kel_pod_builder *builder, uint32_t width,
                                            uint32_t height) {
    return kel_pod_builder_value64_(builder, KEL_TYPE_Rectangle,
                                    kel_pod_builder_pair_(width, height));
}

static inline int kel_pod_builder_fraction(struct kel_pod_builder *builder, uint32_t num,
                                           uint32_t denom) {
    return kel_pod_builder_value64_(builder, KEL_TYPE_Fraction, kel_pod_builder_pair_(num, denom));
}

static inline int kel_pod_builder_pointer(struct kel_pod_builder *builder, uint32_t type,
                                          const void *val) {
    const struct kel_pod_pointer p = {{sizeof(struct kel_pod_pointer_body), KEL_TYPE_Pointer},
                                      {type, 0, val}};
    return kel_pod_builder_record_(builder, &p.pod, sizeof(p.body));
}

static inline int kel_pod_builder_fd(struct kel_pod_builder *builder, int64_t fd) {
    return kel_pod_builder_value64_(builder, KEL_TYPE_Fd, (uint64_t)fd);
}

// The characters of a string body, its NUL and the padding up to the next
// multiple of 8 of the buffer offset.
static inline int kel_pod_builder_write_string(struct kel_pod_builder *builder, const char *str,
                                               uint32_t len) {
    static const char nul = '\0';
    int res = kel_pod_builder_raw(builder, str, len);
    res = kel_pod_builder_first_error_(res, kel_pod_builder_raw(builder, &nul, 1));
    return kel_pod_builder_first_error_(res, kel_pod_builder_pad(builder, builder->state.offset));
}

// A String pod of the first `len` characters of `str` plus a NUL. Always a
// whole pod, also inside array and choice bodies.
static inline int kel_pod_builder_string_len(struct kel_pod_builder *builder, const char *str,
                                             uint32_t len) {
    const struct kel_pod p = {len + 1, KEL_TYPE_String};
    int res = kel_pod_builder_raw(builder, &p, sizeof(p));
    return kel_pod_builder_first_error_(res, kel_pod_builder_write_string(builder, str, len));
}

// A Bytes pod; always a whole pod.
static inline int kel_pod_builder_bytes(struct kel_pod_builder *builder, const void *bytes,
                                        uint32_t len) {
    const struct kel_pod p = {len, KEL_TYPE_Bytes};
    int res = kel_pod_builder_raw(builder, &p, sizeof(p));
    return kel_pod_builder_first_error_(res, kel_pod_builder_raw_padded(builder, bytes, len));
}

// An Array pod of `n_elems` packed elements of `child_size` bytes; always a
// whole pod.
static inline int kel_pod_builder_array(struct kel_pod_builder *builder, uint32_t child_size,
                                        uint32_t child_type, uint32_t n_elems, const void *elems) {
    const uint32_t len = n_elems * child_size;
    const struct kel_pod_array p = {
        {(uint32_t)sizeof(struct kel_pod_array_body) + len, KEL_TYPE_Array},
        {{child_size, child_type}}};
    int res = kel_pod_builder_raw(builder, &p, sizeof(p));
    return kel_pod_builder_first_error_(res, kel_pod_builder_raw_padded(builder, elems, len));
}

// Writes an object's header and body fields and opens it. Returns the
// result of that write.
static inline int kel_pod_builder_push_object(struct kel_pod_builder *builder,
                                              struct kel_pod_frame *frame, uint32_t type,
                                              uint32_t id) {
    const struct kel_pod_object p = {{sizeof(struct kel_pod_object_body), KEL_TYPE_Object},
                                     {type, id}};
    const uint32_t offset = builder->state.offset;
    int res = kel_pod_builder_raw(builder, &p, sizeof(p));
    kel_pod_builder_push(builder, frame, &p.pod, offset);
    return res;
}

// Writes a choice's header, kind and flags and opens it; the first value
// written then supplies the child header. Returns the result of that write.
static inline int kel_pod_builder_push_choice(struct kel_pod_builder *builder,
                                              struct kel_pod_frame *frame, uint32_t type,
                                              uint32_t flags) {
    const struct kel_pod_choice p = {{2 * sizeof(uint32_t), KEL_TYPE_Choice},
                                     {type, flags, {0, 0}}};
    const uint32_t offset = builder->state.offset;
    int res = kel_pod_builder_raw(builder, &p, sizeof(struct kel_pod) + 2 * sizeof(uint32_t));
    kel_pod_builder_push(builder, frame, &p.pod, offset);
    return res;
}

// The entry header of an object property; the value pod follows.
static inline int kel_pod_builder_prop(struct kel_pod_builder *builder, uint32_t key,
                                       uint32_t flags) {
    return kel_pod_builder_raw_words_(builder, key, flags);
}

// The entry header of a sequence control; the value pod follows.
static inline int kel_pod_builder_control(struct kel_pod_builder *builder, uint32_t offset,
                                          uint32_t type) {
    return kel_pod_builder_raw_words_(builder, offset, type);
}

// 'r' Range, 's' Step, 'e' Enum, 'f' Flags; any other character None.
static inline uint32_t kel_choice_from_id(char id) {
    switch (id) {
    case 'r': return KEL_CHOICE_Range;
    case 's': return KEL_CHOICE_Step;
    case 'e': return KEL_CHOICE_Enum;
    case 'f': return KEL_CHOICE_Flags;
    default: return KEL_CHOICE_None;
    }
}

// Writes a run of values, or of properties or controls of the open
// container, from an argument list. Always returns 0: a build that does not
// fit keeps counting, and the caller learns of it from the null result of
// its own pop or from `state.offset` exceeding `size`.
//
// The shape of the list is fixed by the innermost open container when the
// call starts, and holds for the whole call:
//   Object:         { uint32_t key, const char *format, values... }...  then key 0
//                   (nothing more is read) or a null format (after the
//                   property entry for that key has been written)
//   Sequence:       { uint32_t offset, uint32_t type, const char *format, values... }...
//                   then type 0 (after its offset) or a null format
//   anything else:  { const char *format, values... }...  then a null format
// Pass the terminating format as `(const char *)nullptr`. As with vprintf,
// the caller's `args` is indeterminate after addv and must be ended with
// va_end only.
//
// Only the first character of a format is read, or the first three of a
// choice: '?', the kind for kel_choice_from_id, then the value character.
// A choice format is followed by `int n_values` and that many values.
//
// Value characters and the arguments each consumes, exactly these widths
// (nothing can check them; pass 64-bit values as int64_t, not as int):
//   'b' int (nonzero is true)        'I' uint32_t          'i' int32_t
//   'l' int64_t                      'f' double (stored as float)
//   'd' double
//   's' const char * NUL-terminated; null writes a None pod
//   'S' const char *, int len        'y' const void *, int len
//   'R' const kel_rectangle *        'F' const kel_fraction *  (null writes None)
//   'a' int child_size, int child_type, int n_elems, const void *elems
//   'p' uint32_t type, const void *  'h' int fd
//   'P' 'O' 'T' 'V' const kel_pod * (a complete pod, copied); null writes None
// Any other character, NUL included, consumes and writes nothing.
static inline int kel_pod_builder_addv(struct kel_pod_builder *builder, va_list args) {
    const struct kel_pod_frame *frame = builder->state.frame;
    const uint32_t ftype = frame != nullptr ? frame->pod.type : (uint32_t)KEL_TYPE_None;

    for (;;) {
        if (ftype == KEL_TYPE_Object) {
            const uint32_t key = va_arg(args, uint32_t);
            if (key == 0) break;
            kel_pod_builder_prop(builder, key, 0);
        } else if (ftype == KEL_TYPE_Sequence) {
            const uint32_t offset = va_arg(args, uint32_t);
            const uint32_t type = va_arg(args, uint32_t);
            if (type == 0) break;
            kel_pod_builder_control(builder, offset, type);
        }

        const char *format = va_arg(args, const char *);
        if (format == nullptr) break;

        const bool choice = format[0] == '?';
        struct kel_pod_frame choice_frame;
        int n_values = 1;
        if (choice) {
            const uint32_t kind = kel_choice_from_id(format[1]);
            format++;
            if (*format != '\0') format++;
            kel_pod_builder_push_choice(builder, &choice_frame, kind, 0);
            n_values = va_arg(args, int);
        }
        const char value = *format;
        for (int i = 0; i < n_values; i++) {
            switch (value) {
            case 'b': kel_pod_builder_bool(builder, va_arg(args, int) != 0); break;
            case 'I': kel_pod_builder_id(builder, va_arg(args, uint32_t)); break;
            case 'i': kel_pod_builder_int(builder, va_arg(args, int32_t)); break;
            case 'l': kel_pod_builder_long(builder, va_arg(args, int64_t)); break;
            case 'f': kel_pod_builder_float(builder, (float)va_arg(args, double)); break;
            case 'd': kel_pod_builder_double(builder, va_arg(args, double)); break;
            case 's': {
                const char *str = va_arg(args, const char *);
                if (str == nullptr)
                    kel_pod_builder_none(builder);
                else
                    kel_pod_builder_string_len(builder, str, (uint32_t)strlen(str));
                break;
            }
            case 'S': {
                const char *str = va_arg(args, const char *);
                const int len = va_arg(args, int);
                kel_pod_builder_string_len(builder, str, (uint32_t)len);
                break;
            }
            case 'y': {
                const void *ptr = va_arg(args, const void *);
                const int len = va_arg(args, int);
                kel_pod_builder_bytes(builder, ptr, (uint32_t)len);
                break;
            }
            case 'R': {
                const auto *r = va_arg(args, const struct kel_rectangle *);
                if (r == nullptr)
                    kel_pod_builder_none(builder);
                else
                    kel_pod_builder_rectangle(builder, r->width, r->height);
                break;
            }
            case 'F': {
                const auto *f = va_arg(args, const struct kel_fraction *);
                if (f == nullptr)
                    kel_pod_builder_none(builder);
                else
                    kel_pod_builder_fraction(builder, f->num, f->denom);
                break;
            }
            case 'a': {
                const int child_size = va_arg(args, int);
                const int child_type = va_arg(args, int);
                const int n_elems = va_arg(args, int);
                const void *elems = va_arg(args, const void *);
                kel_pod_builder_array(builder, (uint32_t)child_size, (uint32_t)child_type,
                                      (uint32_t)n_elems, elems);
                break;
            }
            case 'p': {
                const uint32_t type = va_arg(args, uint32_t);
                kel_pod_builder_pointer(builder, type, va_arg(args, const void *));
                break;
            }
            case 'h': kel_pod_builder_fd(builder, (int64_t)va_arg(args, int)); break;
            case 'P':
            case 'O':
            case 'T':
            case 'V': {
                const auto *pod = va_arg(args, const struct kel_pod *);
                if (pod == nullptr)
                    kel_pod_builder_none(builder);
                else
                    kel_pod_builder_primitive(builder, pod);
                break;
            }
            default: n_values = 0; break; // writes nothing, however many
            }
        }
        if (choice) kel_pod_builder_pop(builder, &choice_frame);
    }
    return 0;
}

// As kel_pod_builder_addv, with the list given here; returns 0.
static inline int kel_pod_builder_add(struct kel_pod_builder *builder, ...) {
    va_list args;
    va_start(args, builder);
    const int res = kel_pod_builder_addv(builder, args);
    va_end(args);
    return res;
}
