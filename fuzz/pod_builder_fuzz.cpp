// Replays a sequence of builder operations, decoded from the input, into
// three builders at once:
//   small:   a buffer of an input-chosen size, exactly allocated, with a
//            callback that refuses to grow (so its single call is seen);
//   large:   a buffer the build always fits in;
//   growing: starts small, and a callback moves it to a fresh allocation of
//            an input-chosen larger size every time it is asked.
// After every operation the offsets, flags and open frames must agree. At
// the end, every byte the small buffer had room for must match the large
// build, and the growing build must equal the large one exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kel/param/audio/raw-utils.h"
#include "kel/pod/builder.h"

namespace {

[[noreturn]] void fail(const char *what, size_t at) {
    fprintf(stderr, "pod builder mismatch: %s (op %zu)\n", what, at);
    abort();
}

#define CHECK(cond, what, at)                                                                      \
    do {                                                                                           \
        if (!(cond)) fail(what, at);                                                               \
    } while (0)

struct Reader {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)u8() << (8 * i);
        return v;
    }
};

// Data for strings, bytes, arrays and raw writes: never from the input
// length, so that every replay reads the same bytes.
uint8_t pattern[1024];

// What every buffer holds before the build: not zero, so that a byte the
// build should have written (padding above all) but did not shows.
constexpr uint8_t kFill = 0xee;

uint8_t *filled(uint32_t size) {
    if (size == 0) return nullptr;
    auto *p = static_cast<uint8_t *>(malloc(size));
    if (p != nullptr) memset(p, kFill, size);
    return p;
}

const kel_pod_int small_int = {{4, KEL_TYPE_Int}, 0x1234, 0};

enum Op : uint8_t {
    OP_NONE,
    OP_BOOL,
    OP_ID,
    OP_INT,
    OP_LONG,
    OP_FLOAT,
    OP_DOUBLE,
    OP_RECTANGLE,
    OP_FRACTION,
    OP_POINTER,
    OP_FD,
    OP_STRING,
    OP_BYTES,
    OP_ARRAY,
    OP_RAW,
    OP_PAD,
    OP_PROP,
    OP_CONTROL,
    OP_PUSH_OBJECT,
    OP_PUSH_CHOICE,
    OP_PUSH_ARRAY,
    OP_PUSH_SEQUENCE,
    OP_POP,
    OP_COPY,
    OP_ADD,
    OP_ADD_CHOICE,
    OP_FORMAT,
    OP_COUNT
};

struct Step {
    Op op;
    uint32_t a, b, c;
};

constexpr int kMaxDepth = 16;
constexpr uint32_t kLargeSize = 1u << 18;
// Stop issuing operations once the build is this long; no single
// operation can then carry it past kLargeSize.
constexpr uint32_t kStopAt = 1u << 16;

struct Grower {
    kel_pod_builder *b;
    uint32_t slack; // extra bytes granted beyond the request
    int calls = 0;
};

int grow(void *data, uint32_t size) {
    auto *g = static_cast<Grower *>(data);
    g->calls++;
    const uint32_t next_size = size + g->slack;
    uint8_t *next = filled(next_size);
    if (next == nullptr) return -ENOMEM;
    if (g->b->size > 0) memcpy(next, g->b->data, g->b->size);
    // Always move, so a stale source pointer is a use after free.
    free(g->b->data);
    g->b->data = next;
    g->b->size = next_size;
    return 0;
}
const kel_pod_builder_callbacks grow_methods = {KEL_VERSION_POD_BUILDER_CALLBACKS, grow};

struct Refuser {
    kel_pod_builder *b;
    int calls = 0;
    uint32_t first_fail = UINT32_MAX; // offset where the first write failed
};

int refuse(void *data, uint32_t) {
    auto *r = static_cast<Refuser *>(data);
    r->calls++;
    r->first_fail = r->b->state.offset;
    return -EIO;
}
const kel_pod_builder_callbacks refuse_methods = {KEL_VERSION_POD_BUILDER_CALLBACKS, refuse};

// One group of kel_pod_builder_add in the shape of the open container,
// followed at once by the terminator of that shape.
template <typename... V>
void add_call(kel_pod_builder *b, uint32_t ftype, uint32_t off, uint32_t key, const char *format,
              V... values) {
    if (ftype == KEL_TYPE_Object)
        kel_pod_builder_add(b, key, format, values..., 0u);
    else if (ftype == KEL_TYPE_Sequence)
        kel_pod_builder_add(b, off, key, format, values..., 0u, 0u);
    else
        kel_pod_builder_add(b, format, values..., (const char *)nullptr);
}

// A plain format takes one value; a choice takes its count and then that
// many values (given here as the arguments of one value).
template <typename... V>
void add_group(kel_pod_builder *b, uint32_t ftype, uint32_t off, uint32_t key, const char *format,
               bool choice, int n, V... v) {
    if (!choice) {
        add_call(b, ftype, off, key, format, v...);
        return;
    }
    switch (sizeof...(V) == 0 ? 0 : n) {
    case 1: add_call(b, ftype, off, key, format, n, v...); break;
    case 2: add_call(b, ftype, off, key, format, n, v..., v...); break;
    case 3: add_call(b, ftype, off, key, format, n, v..., v..., v...); break;
    default: add_call(b, ftype, off, key, format, n); break; // no value is read
    }
}

void add_one(kel_pod_builder *b, const Step &s, bool choice) {
    const kel_pod_frame *f = b->state.frame;
    const uint32_t ftype = f != nullptr ? f->pod.type : (uint32_t)KEL_TYPE_None;
    const uint32_t key = s.b == 0 ? 1 : s.b; // also the control type: never 0
    static const char *const plain[] = {"b", "I", "i", "l", "f", "d", "s", "S", "y", "R",
                                        "F", "a", "p", "h", "P", "O", "x", "",  "ii"};
    static const char *const choices[] = {"?ri", "?sl", "?ed", "?fI", "?xs", "?ey",
                                          "?rP", "?eR", "?sa", "?",   "?r"};
    const char *format =
        choice ? choices[s.a % KEL_N_ELEMENTS(choices)] : plain[s.a % KEL_N_ELEMENTS(plain)];
    const int n = choice ? (int)(s.c % 5) - 1 : 1; // -1 to 3 values
    const char value = !choice ? format[0] : format[1] == '\0' ? '\0' : format[2];
    const kel_rectangle rect = {s.c, s.b};
    const kel_fraction frac = {s.b, s.c};
    const int len = (int)(s.c % 40);
    const char *text = (const char *)pattern + s.b;
    const uint32_t off = s.c;

    switch (value) {
    case 'b': add_group(b, ftype, off, key, format, choice, n, (int)(s.c & 3)); break;
    case 'I': add_group(b, ftype, off, key, format, choice, n, (uint32_t)s.c); break;
    case 'i': add_group(b, ftype, off, key, format, choice, n, (int32_t)s.c - 100); break;
    case 'l': add_group(b, ftype, off, key, format, choice, n, (int64_t)s.c << 40); break;
    case 'f':
    case 'd': add_group(b, ftype, off, key, format, choice, n, (double)s.c / 8.0); break;
    case 's':
        add_group(b, ftype, off, key, format, choice, n,
                  (s.c & 1) ? (const char *)nullptr : "fuzz");
        break;
    case 'S': add_group(b, ftype, off, key, format, choice, n, text, len); break;
    case 'y': add_group(b, ftype, off, key, format, choice, n, (const void *)text, len); break;
    case 'R': add_group(b, ftype, off, key, format, choice, n, &rect); break;
    case 'F': add_group(b, ftype, off, key, format, choice, n, &frac); break;
    case 'a':
        add_group(b, ftype, off, key, format, choice, n, 4, (int)KEL_TYPE_Id, (int)(s.c % 9),
                  (const void *)pattern);
        break;
    case 'p':
        add_group(b, ftype, off, key, format, choice, n, (uint32_t)s.b,
                  (const void *)(uintptr_t)s.c);
        break;
    case 'h': add_group(b, ftype, off, key, format, choice, n, (int)s.c - 1); break;
    case 'P':
    case 'O':
        add_group(b, ftype, off, key, format, choice, n,
                  (s.c & 1) ? (const kel_pod *)nullptr : &small_int.pod);
        break;
    default: add_group(b, ftype, off, key, format, choice, n); break; // reads no value
    }
}

// What a builder shows after an operation: offset, flags and open frames.
struct Snapshot {
    uint32_t offset, flags, depth;
    uint32_t frame_size[kMaxDepth], frame_offset[kMaxDepth], frame_flags[kMaxDepth];
};

Snapshot snap(const kel_pod_builder *b) {
    Snapshot s{};
    s.offset = b->state.offset;
    s.flags = b->state.flags;
    for (const kel_pod_frame *f = b->state.frame; f != nullptr; f = f->parent, s.depth++) {
        CHECK(s.depth < kMaxDepth, "frame chain longer than the pushes", 0);
        s.frame_size[s.depth] = f->pod.size;
        s.frame_offset[s.depth] = f->offset;
        s.frame_flags[s.depth] = f->flags;
    }
    return s;
}

bool same(const Snapshot &x, const Snapshot &y) {
    if (x.offset != y.offset || x.flags != y.flags || x.depth != y.depth) return false;
    for (uint32_t i = 0; i < x.depth; i++)
        if (x.frame_size[i] != y.frame_size[i] || x.frame_offset[i] != y.frame_offset[i] ||
            x.frame_flags[i] != y.frame_flags[i])
            return false;
    return true;
}

struct Replay {
    kel_pod_builder b;
    kel_pod_frame frames[kMaxDepth];
    int depth = 0;
};

// Applies one step; returns the popped header's offset, -1 for a null pop,
// or -2 for any other step.
int64_t apply(Replay &r, const Step &s, const kel_pod *copy_src) {
    kel_pod_builder *b = &r.b;
    switch (s.op) {
    case OP_NONE: kel_pod_builder_none(b); break;
    case OP_BOOL: kel_pod_builder_bool(b, s.a & 1); break;
    case OP_ID: kel_pod_builder_id(b, s.a); break;
    case OP_INT: kel_pod_builder_int(b, (int32_t)(s.a - 0x8000)); break;
    case OP_LONG: kel_pod_builder_long(b, (int64_t)s.a << 40 | s.b); break;
    case OP_FLOAT: kel_pod_builder_float(b, (float)s.a / 16.0f); break;
    case OP_DOUBLE: kel_pod_builder_double(b, (double)s.a / 16.0); break;
    case OP_RECTANGLE: kel_pod_builder_rectangle(b, s.a, s.b); break;
    case OP_FRACTION: kel_pod_builder_fraction(b, s.a, s.b); break;
    case OP_POINTER: kel_pod_builder_pointer(b, s.b, (const void *)(uintptr_t)s.a); break;
    case OP_FD: kel_pod_builder_fd(b, (int32_t)s.a - 2); break;
    case OP_STRING: kel_pod_builder_string_len(b, (const char *)pattern + s.b, s.a % 300); break;
    case OP_BYTES: kel_pod_builder_bytes(b, pattern + s.b, s.a % 300); break;
    case OP_ARRAY: {
        static const uint32_t sizes[] = {1, 2, 3, 4, 8, 0};
        kel_pod_builder_array(b, sizes[s.b % KEL_N_ELEMENTS(sizes)], KEL_TYPE_Int, s.a % 64,
                              pattern);
        break;
    }
    case OP_RAW: kel_pod_builder_raw(b, (s.b & 1) ? nullptr : pattern + s.b, s.a % 41); break;
    case OP_PAD: kel_pod_builder_pad(b, s.a); break;
    case OP_PROP: kel_pod_builder_prop(b, s.a, s.b); break;
    case OP_CONTROL: kel_pod_builder_control(b, s.a, s.b); break;
    case OP_PUSH_OBJECT: kel_pod_builder_push_object(b, &r.frames[r.depth++], s.a, s.b); break;
    case OP_PUSH_CHOICE: kel_pod_builder_push_choice(b, &r.frames[r.depth++], s.a % 5, s.b); break;
    case OP_PUSH_ARRAY:
    case OP_PUSH_SEQUENCE: {
        const kel_pod head = {0, s.op == OP_PUSH_ARRAY ? (uint32_t)KEL_TYPE_Array
                                                       : (uint32_t)KEL_TYPE_Sequence};
        const uint32_t at = b->state.offset;
        kel_pod_builder_raw(b, &head, sizeof(head));
        kel_pod_builder_push(b, &r.frames[r.depth++], &head, at);
        break;
    }
    case OP_POP: {
        kel_pod_frame *f = &r.frames[--r.depth];
        const kel_pod *p = kel_pod_builder_pop(b, f);
        if (p == nullptr) return -1;
        return (const uint8_t *)p - (const uint8_t *)b->data;
    }
    case OP_COPY: kel_pod_builder_primitive(b, copy_src); break;
    case OP_ADD: add_one(b, s, false); break;
    case OP_ADD_CHOICE: add_one(b, s, true); break;
    case OP_FORMAT: {
        // The object is stored at once where it fits, and written property
        // by property elsewhere: the replays compare the two.
        kel_audio_info_raw info;
        memset(&info, 0, sizeof(info));
        info.format = (s.c & 2) ? s.a : 0;
        info.rate = (s.c & 4) ? s.a * 3 : 0;
        info.channels = s.b % 70; // also beyond the 64 positions held
        info.flags = s.c & 1;
        memcpy(info.position, pattern, sizeof(info.position));
        const kel_pod *p = kel_format_audio_raw_build(b, s.c, &info);
        return p == nullptr ? -1 : (const uint8_t *)p - (const uint8_t *)b->data;
    }
    default: break;
    }
    return -2;
}

uint8_t large_buf[kLargeSize];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (pattern[1] == 0)
        for (size_t i = 0; i < sizeof(pattern); i++)
            pattern[i] = (uint8_t)(i * 37 + 11);

    Reader in{data, size};
    const uint32_t small_size = (in.u8() | (uint32_t)in.u8() << 8) % 2048;
    const uint32_t grow_initial = in.u8();
    const uint32_t grow_slack = in.u8() % 64;

    Replay large, small, growing;
    memset(large_buf, kFill, sizeof(large_buf));
    kel_pod_builder_init(&large.b, large_buf, sizeof(large_buf));

    // Exactly sized, so that a write past its end is caught.
    uint8_t *small_buf = filled(small_size);
    kel_pod_builder_init(&small.b, small_buf, small_size);
    Refuser refuser{&small.b};
    small.b.callbacks = kel_callbacks{&refuse_methods, &refuser};

    kel_pod_builder_init(&growing.b, filled(grow_initial), grow_initial);
    Grower grower{&growing.b, grow_slack};
    growing.b.callbacks = kel_callbacks{&grow_methods, &grower};

    std::vector<uint32_t> tops;       // offsets of complete top-level pods
    std::vector<uint32_t> containers; // offsets of every container header
    size_t n = 0;
    for (;; n++) {
        Step s{};
        const bool closing = in.empty() || large.b.state.offset > kStopAt;
        if (closing) {
            if (large.depth == 0) break;
            s.op = OP_POP;
        } else {
            s.op = (Op)(in.u8() % OP_COUNT);
            s.a = in.u8() | (uint32_t)in.u8() << 8;
            s.b = in.u8();
            s.c = in.u8();
        }
        const bool push = s.op >= OP_PUSH_OBJECT && s.op <= OP_PUSH_SEQUENCE;
        if ((push && large.depth == kMaxDepth) || (s.op == OP_POP && large.depth == 0) ||
            (s.op == OP_COPY && tops.empty()))
            continue;

        const kel_pod *src[3] = {};
        if (s.op == OP_COPY) {
            const uint32_t at = tops[(s.a | s.c << 16) % tops.size()];
            uint32_t body;
            memcpy(&body, large_buf + at, 4);
            src[0] = KEL_PTROFF(large_buf, at, const kel_pod);
            // The growing buffer holds every byte written so far; the small
            // one only those before its first failed write.
            src[1] = KEL_PTROFF(growing.b.data, at, const kel_pod);
            src[2] = (uint64_t)at + 8 + body <= refuser.first_fail
                         ? KEL_PTROFF(small.b.data, at, const kel_pod)
                         : src[0];
        }
        const uint32_t before = large.b.state.offset;
        const int depth_before = large.depth;
        if (push) {
            containers.push_back(before);
        } else if (s.op == OP_ADD_CHOICE) {
            // The call's own choice follows its entry header, if any.
            const kel_pod_frame *f = large.b.state.frame;
            const bool entry = f != nullptr &&
                               (f->pod.type == KEL_TYPE_Object || f->pod.type == KEL_TYPE_Sequence);
            containers.push_back(before + (entry ? 8 : 0));
        }
        const int64_t pl = apply(large, s, src[0]);
        const int64_t pg = apply(growing, s, src[1]);
        const int64_t ps = apply(small, s, src[2]);
        if (s.op == OP_FORMAT) {
            const uint32_t end = large.b.state.offset; // the object and its padding
            CHECK(pl >= before && pl < end && pg == pl, "format object address", n);
            uint32_t body;
            memcpy(&body, large_buf + pl, 4);
            CHECK(ps == ((uint64_t)pl + 8 + body <= small.b.size ? pl : -1),
                  "format object in the small build", n);
            containers.push_back((uint32_t)pl);
            if (depth_before == 0) tops.push_back((uint32_t)pl);
        }

        const Snapshot sl = snap(&large.b);
        CHECK(same(sl, snap(&growing.b)), "growing build state differs", n);
        CHECK(same(sl, snap(&small.b)), "small build state differs", n);
        CHECK(large.b.state.offset >= before, "offset went back", n);

        if (s.op == OP_POP) {
            const kel_pod_frame *f = &large.frames[large.depth];
            const uint64_t end = (uint64_t)f->offset + 8 + f->pod.size;
            CHECK(pl == f->offset && pg == f->offset, "pop of a fitting container", n);
            CHECK(ps == (end <= small.b.size ? (int64_t)f->offset : -1), "pop of small build", n);
            if (large.depth == 0) tops.push_back(f->offset);
        } else if (depth_before == 0 && !push && s.op != OP_PROP && s.op != OP_CONTROL &&
                   s.op != OP_RAW && s.op != OP_PAD && s.op != OP_FORMAT &&
                   large.b.state.offset > before) {
            tops.push_back(before);
        }
    }

    const uint32_t total = large.b.state.offset;
    CHECK(total <= kLargeSize, "large build overflowed", n);
    CHECK(large.b.state.frame == nullptr && small.b.state.frame == nullptr &&
              growing.b.state.frame == nullptr,
          "frames left open", n);

    // Growing: the same bytes exactly.
    CHECK(growing.b.state.offset == total && growing.b.size >= total, "growing size", n);
    CHECK(total == 0 || memcmp(growing.b.data, large_buf, total) == 0, "growing bytes differ", n);

    // Small: asked once exactly when something did not fit; the bytes
    // before the first failed write match, except the sizes of containers
    // that did not fit, and nothing after it was touched.
    CHECK(refuser.calls == (total > small.b.size ? 1 : 0), "refusing callback calls", n);
    const uint32_t stored = refuser.first_fail < small.b.size ? refuser.first_fail : small.b.size;
    std::vector<bool> skip(stored, false);
    for (uint32_t at : containers) {
        uint32_t body;
        memcpy(&body, large_buf + at, 4);
        if ((uint64_t)at + 8 + body > small.b.size) // its pop could not store the size
            for (uint32_t i = at; i < at + 4 && i < stored; i++)
                skip[i] = true;
    }
    for (uint32_t i = 0; i < stored; i++)
        CHECK(skip[i] || small_buf[i] == large_buf[i], "small build bytes differ", i);
    for (uint32_t i = stored; i < small.b.size; i++)
        CHECK(small_buf[i] == kFill, "small build wrote past its first failure", i);

    free(small_buf);
    free(growing.b.data);
    return 0;
}
