// param.h compiles on its own and keeps the parameter ids.
#include "kel/param/param.h"

#include <gtest/gtest.h>

TEST(ParamHeader, ParameterIds) {
    const struct {
        uint32_t value, expected;
    } cases[] = {
        {KEL_PARAM_Invalid, 0}, {KEL_PARAM_PropInfo, 1},        {KEL_PARAM_EnumFormat, 3},
        {KEL_PARAM_Format, 4},  {KEL_PARAM_EnumPortConfig, 10}, {KEL_PARAM_Control, 14},
        {KEL_PARAM_Tag, 17},    {KEL_PARAM_PeerFormats, 18},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, c.expected);
}

// The two range markers are outside the range themselves: START and _LAST both give false, and the
// object types tested between them give true. KEL_TYPE_Object is false as well, since it is the
// pod type an object carries in its header, not one of the object types.
TEST(ParamHeader, ObjectTypeRange) {
    EXPECT_FALSE(kel_type_is_object_type(KEL_TYPE_OBJECT_START));
    EXPECT_TRUE(kel_type_is_object_type(KEL_TYPE_OBJECT_PropInfo));
    EXPECT_TRUE(kel_type_is_object_type(KEL_TYPE_OBJECT_Format));
    EXPECT_TRUE(kel_type_is_object_type(KEL_TYPE_OBJECT_ParamTag));
    EXPECT_FALSE(kel_type_is_object_type(_KEL_TYPE_OBJECT_LAST));
    EXPECT_FALSE(kel_type_is_object_type(KEL_TYPE_Object));
}
