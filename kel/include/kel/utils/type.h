// Type numbers of binary objects and the rows of type-name tables.
#pragma once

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
