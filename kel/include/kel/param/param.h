// Parameter ids and object types of parameter objects.
#pragma once

#include <cstdint>

#include "kel/utils/type.h"

// The `id` of a parameter object: which parameter it carries.
enum kel_param_type : uint32_t {
    KEL_PARAM_Invalid = 0,
    KEL_PARAM_PropInfo = 1,
    KEL_PARAM_Props = 2,
    KEL_PARAM_EnumFormat = 3, // formats offered
    KEL_PARAM_Format = 4,     // format settled
    KEL_PARAM_Buffers = 5,
    KEL_PARAM_Meta = 6,
    KEL_PARAM_IO = 7,
    KEL_PARAM_EnumProfile = 8,
    KEL_PARAM_Profile = 9,
    KEL_PARAM_EnumPortConfig = 10,
    KEL_PARAM_PortConfig = 11,
    KEL_PARAM_EnumRoute = 12,
    KEL_PARAM_Route = 13,
    KEL_PARAM_Control = 14,
    KEL_PARAM_Latency = 15,
    KEL_PARAM_ProcessLatency = 16,
    KEL_PARAM_Tag = 17,
    KEL_PARAM_PeerFormats = 18,
};

// True for the numbers of the object-type range (KEL_TYPE_OBJECT_PropInfo
// to KEL_TYPE_OBJECT_ParamTag).
static inline bool kel_type_is_object_type(uint32_t type) {
    return type > KEL_TYPE_OBJECT_START && type < _KEL_TYPE_OBJECT_LAST;
}
