// Type numbers of binary objects and the rows of type-name tables.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kel/utils/defs.h"
#include "kel/utils/string.h"

enum {
    // basic types
    KEL_TYPE_START = 0x00000,
    KEL_TYPE_None,      // 1
    KEL_TYPE_Bool,      // 2
    KEL_TYPE_Id,        // 3
    KEL_TYPE_Int,       // 4
    KEL_TYPE_Long,      // 5
    KEL_TYPE_Float,     // 6
    KEL_TYPE_Double,    // 7
    KEL_TYPE_String,    // 8
    KEL_TYPE_Bytes,     // 9
    KEL_TYPE_Rectangle, // 10
    KEL_TYPE_Fraction,  // 11
    KEL_TYPE_Bitmap,    // 12
    KEL_TYPE_Array,     // 13
    KEL_TYPE_Struct,    // 14
    KEL_TYPE_Object,    // 15
    KEL_TYPE_Sequence,  // 16
    KEL_TYPE_Pointer,   // 17
    KEL_TYPE_Fd,        // 18
    KEL_TYPE_Choice,    // 19
    KEL_TYPE_Pod,       // 20
    _KEL_TYPE_LAST,     // 21

    // pointer kinds
    KEL_TYPE_POINTER_START = 0x10000,
    KEL_TYPE_POINTER_Buffer,
    KEL_TYPE_POINTER_Meta,
    KEL_TYPE_POINTER_Dict,
    _KEL_TYPE_POINTER_LAST,

    // events
    KEL_TYPE_EVENT_START = 0x20000,
    KEL_TYPE_EVENT_Device,
    KEL_TYPE_EVENT_Node,
    _KEL_TYPE_EVENT_LAST,

    // commands
    KEL_TYPE_COMMAND_START = 0x30000,
    KEL_TYPE_COMMAND_Device,
    KEL_TYPE_COMMAND_Node,
    _KEL_TYPE_COMMAND_LAST,

    // object types
    KEL_TYPE_OBJECT_START = 0x40000,
    KEL_TYPE_OBJECT_PropInfo,            // 0x40001
    KEL_TYPE_OBJECT_Props,               // 0x40002
    KEL_TYPE_OBJECT_Format,              // 0x40003
    KEL_TYPE_OBJECT_ParamBuffers,        // 0x40004
    KEL_TYPE_OBJECT_ParamMeta,           // 0x40005
    KEL_TYPE_OBJECT_ParamIO,             // 0x40006
    KEL_TYPE_OBJECT_ParamProfile,        // 0x40007
    KEL_TYPE_OBJECT_ParamPortConfig,     // 0x40008
    KEL_TYPE_OBJECT_ParamRoute,          // 0x40009
    KEL_TYPE_OBJECT_Profiler,            // 0x4000a
    KEL_TYPE_OBJECT_ParamLatency,        // 0x4000b
    KEL_TYPE_OBJECT_ParamProcessLatency, // 0x4000c
    KEL_TYPE_OBJECT_ParamTag,            // 0x4000d
    _KEL_TYPE_OBJECT_LAST,               // 0x4000e

    // vendor ranges
    KEL_TYPE_VENDOR_Ombrix = 0x02000000,
    KEL_TYPE_VENDOR_Other = 0x7f000000,
};

// One row of a constant type-name table. A table ends with a row whose
// `name` is null.
struct kel_type_info {
    uint32_t type;    // the number the row names
    uint32_t parent;  // type number of the parent type
    const char *name; // full name, a colon-separated path
    const struct kel_type_info *values;
};

// The part of a full type name after its last ':' (a pointer into `name`),
// or `name` itself when it holds no ':'.
static inline const char *kel_type_short_name(const char *name) {
    if (name == nullptr) return nullptr;
    const char *h = strrchr(name, ':');
    return h != nullptr ? h + 1 : name;
}

// The `type` of the first row of `info` whose short name equals `name`
// exactly, or `unknown` when none does (also for an absent `name`). A full
// name is not reduced first, so it matches nothing. Walks the table from the
// top on every call; nothing is cached.
//
// A row's last ':' is looked for from the end of its name: since `name`
// holds no ':', the short name equals it exactly when the full name ends
// with it and a ':' stands right before it, or when the full name is `name`
// itself. A name that holds a ':' can equal no short name; it is still
// compared row by row the plain way.
static inline uint32_t kel_type_from_short_name(const char *name, const struct kel_type_info *info,
                                                uint32_t unknown) {
    if (name == nullptr) return unknown;
    const size_t len = strlen(name);
    if (len == 0 || memchr(name, ':', len) != nullptr) {
        for (const struct kel_type_info *row = info; row->name != nullptr; row++) {
            if (kel_streq(name, kel_type_short_name(row->name))) return row->type;
        }
        return unknown;
    }
    for (const struct kel_type_info *row = info; row->name != nullptr; row++) {
        const char *full = row->name;
        const size_t n = strlen(full);
        if (n < len) continue;
        const char *tail = full + (n - len);
        if (tail[0] != name[0] || (n > len && tail[-1] != ':')) continue;
        if (memcmp(tail, name, len) == 0) return row->type;
    }
    return unknown;
}

// A compile-time index over the short names of a constant table of `N` rows
// (end row included), holding the first row of each distinct short name.
// Short names of 1 to 8 bytes, most of them, are packed into a word each,
// with their length and type, in one open-addressed hash table: a lookup
// loads the name once and compares one word. The others (empty, or longer)
// are in a second table of row numbers, with each row's short-name offset
// and length. Build it with kel_type_make_index in a constexpr variable;
// nothing of it is computed at run time.
struct kel_type_packed_slot {
    uint64_t key; // the name's bytes, first byte lowest, zero-padded
    uint32_t type;
    uint8_t len; // 0 for an empty slot
};

template <size_t N>
struct kel_type_index {
    static constexpr size_t n_slots = [] {
        size_t s = 16;
        while (s < 2 * N)
            s *= 2;
        return s;
    }();
    uint16_t off[N];        // short name starts at name + off[row]
    uint16_t len[N];        // its length
    uint16_t slot[n_slots]; // row + 1, 0 for an empty slot
    kel_type_packed_slot packed[n_slots];
};

inline constexpr size_t KEL_TYPE_PACKED_MAX = 8;

// The packed word of a name of 1 to KEL_TYPE_PACKED_MAX bytes.
constexpr uint64_t kel_type_pack_name(const char *name, size_t len) {
    uint64_t w = 0;
    for (size_t i = 0; i < len; i++)
        w |= uint64_t(static_cast<uint8_t>(name[i])) << (8 * i);
    return w;
}

// The same at run time, from two loads that overlap where the name is not
// a power of two long, none past its end.
static inline uint64_t kel_type_load_name(const char *name, size_t len) {
    if constexpr (std::endian::native != std::endian::little) {
        return kel_type_pack_name(name, len);
    } else if (len >= 4) {
        uint32_t a, b;
        memcpy(&a, name, 4);
        memcpy(&b, name + len - 4, 4);
        return a | (uint64_t(b) << (8 * (len - 4)));
    } else if (len >= 2) {
        uint16_t a, b;
        memcpy(&a, name, 2);
        memcpy(&b, name + len - 2, 2);
        return a | (uint64_t(b) << (8 * (len - 2)));
    }
    return static_cast<uint8_t>(name[0]);
}

constexpr size_t kel_type_packed_hash(uint64_t key, size_t len) {
    return static_cast<size_t>(((key ^ len) * 0x9e3779b97f4a7c15ull) >> 40);
}

// Hash of a short name that does not fit a packed word.
constexpr uint32_t kel_type_name_hash(const char *name, size_t len) {
    uint32_t h = 0x811c9dc5u;
    for (size_t i = 0; i < len; i++)
        h = (h ^ static_cast<uint8_t>(name[i])) * 0x01000193u;
    h ^= static_cast<uint32_t>(len) * 0x9e3779b1u;
    return h ^ (h >> 15);
}

template <size_t N>
constexpr kel_type_index<N> kel_type_make_index(const struct kel_type_info (&info)[N]) {
    static_assert(N < 0xffff, "row numbers are kept in 16 bits");
    kel_type_index<N> ix{};
    constexpr size_t mask = kel_type_index<N>::n_slots - 1;
    for (size_t row = 0; row < N && info[row].name != nullptr; row++) {
        const char *full = info[row].name;
        size_t n = 0, s = 0;
        for (; full[n] != '\0'; n++)
            if (full[n] == ':') s = n + 1;
        ix.off[row] = static_cast<uint16_t>(s);
        ix.len[row] = static_cast<uint16_t>(n - s);
        const char *sn = full + s;
        const size_t sl = n - s;
        if (sl >= 1 && sl <= KEL_TYPE_PACKED_MAX) {
            const uint64_t key = kel_type_pack_name(sn, sl);
            for (size_t k = kel_type_packed_hash(key, sl) & mask;; k = (k + 1) & mask) {
                kel_type_packed_slot &ps = ix.packed[k];
                if (ps.len == 0) {
                    ps = {key, info[row].type, static_cast<uint8_t>(sl)};
                    break;
                }
                if (ps.key == key && ps.len == sl) break; // an earlier row keeps it
            }
            continue;
        }
        for (size_t h = kel_type_name_hash(sn, sl) & mask;; h = (h + 1) & mask) {
            const uint16_t r = ix.slot[h];
            if (r == 0) {
                ix.slot[h] = static_cast<uint16_t>(row + 1);
                break;
            }
            // An earlier row with the same short name keeps the slot.
            bool same = ix.len[r - 1] == sl;
            for (size_t i = 0; same && i < sl; i++)
                same = info[r - 1].name[ix.off[r - 1] + i] == sn[i];
            if (same) break;
        }
    }
    return ix;
}

// The same result as kel_type_from_short_name(name, info, unknown) for the
// `len` bytes at `name`, found through `ix`, the index built from `info`.
template <size_t N>
static inline uint32_t
kel_type_from_short_name_indexed(const kel_type_index<N> &ix, const struct kel_type_info (&info)[N],
                                 const char *name, size_t len, uint32_t unknown) {
    constexpr size_t mask = kel_type_index<N>::n_slots - 1;
    if (len - 1 < KEL_TYPE_PACKED_MAX) {
        const uint64_t key = kel_type_load_name(name, len);
        for (size_t k = kel_type_packed_hash(key, len) & mask;; k = (k + 1) & mask) {
            const kel_type_packed_slot &ps = ix.packed[k];
            if (ps.len == 0) return unknown;
            if (ps.key == key && ps.len == len) return ps.type;
        }
    }
    for (size_t h = kel_type_name_hash(name, len) & mask;; h = (h + 1) & mask) {
        const uint16_t r = ix.slot[h];
        if (r == 0) return unknown;
        if (ix.len[r - 1] != len) continue;
        // Short names are a few bytes: a plain loop beats a call.
        const char *sn = info[r - 1].name + ix.off[r - 1];
        size_t i = 0;
        while (i < len && sn[i] == name[i])
            i++;
        if (i == len) return info[r - 1].type;
    }
}
