// pod.h compiles on its own and keeps the wire numbers and layouts.
#include "kel/pod/pod.h"

#include <gtest/gtest.h>

namespace {

// The numbers have gaps, Fraction being 11 and Array 13, so a row's value cannot be worked out
// from its neighbour.
TEST(PodHeader, TypeNumbersAndChoiceKinds) {
    const struct {
        uint32_t value, expected;
    } cases[] = {
        {KEL_TYPE_None, 1},
        {KEL_TYPE_Bool, 2},
        {KEL_TYPE_Id, 3},
        {KEL_TYPE_Int, 4},
        {KEL_TYPE_Long, 5},
        {KEL_TYPE_Float, 6},
        {KEL_TYPE_Double, 7},
        {KEL_TYPE_String, 8},
        {KEL_TYPE_Bytes, 9},
        {KEL_TYPE_Rectangle, 10},
        {KEL_TYPE_Fraction, 11},
        {KEL_TYPE_Array, 13},
        {KEL_TYPE_Object, 15},
        {KEL_TYPE_Sequence, 16},
        {KEL_TYPE_Pointer, 17},
        {KEL_TYPE_Fd, 18},
        {KEL_TYPE_Choice, 19},
        {_KEL_TYPE_LAST, 21},
        {KEL_TYPE_OBJECT_Format, 0x40003},
        {KEL_CHOICE_None, 0},
        {KEL_CHOICE_Range, 1},
        {KEL_CHOICE_Step, 2},
        {KEL_CHOICE_Enum, 3},
        {KEL_CHOICE_Flags, 4},
        {KEL_POD_ALIGN, 8},
    };
    // Rows count from zero and a mismatch does not stop the loop, so a failure at row 11 means
    // KEL_TYPE_Array.
    for (size_t i = 0; i < KEL_N_ELEMENTS(cases); i++)
        EXPECT_EQ(cases[i].value, cases[i].expected) << "row " << i;
}

TEST(PodHeader, BodyFieldOffsets) {
    EXPECT_EQ(offsetof(kel_pod, type), 4u);
    EXPECT_EQ(offsetof(kel_pod_long, value), 8u);
    EXPECT_EQ(offsetof(kel_pod_pointer, body.value), 16u);
    EXPECT_EQ(offsetof(kel_pod_array, body.child), 8u);
    // The child of a choice starts 8 bytes later than that of an array, so the two cannot be read
    // at one common offset.
    EXPECT_EQ(offsetof(kel_pod_choice, body.child), 16u);
    EXPECT_EQ(offsetof(kel_pod_object, body.id), 12u);
    EXPECT_EQ(offsetof(kel_pod_prop, value), 8u);
    EXPECT_EQ(offsetof(kel_pod_control, value), 8u);

    const kel_pod_int p = {{4, KEL_TYPE_Int}, 9, 0};
    // The stored size counts the body alone; the macro adds the 8-byte header, so 4 becomes 12 and
    // the trailing zero member stays outside the total.
    EXPECT_EQ(KEL_POD_SIZE(&p), 12u);
    EXPECT_EQ(KEL_POD_TYPE(&p), (uint32_t)KEL_TYPE_Int);
    EXPECT_EQ(KEL_POD_BODY_CONST(&p), (const void *)&p.value);
}

} // namespace
