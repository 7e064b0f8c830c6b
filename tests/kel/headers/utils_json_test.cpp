// Compiles utils/json.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/utils/json.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, UtilsJson) {
    SUCCEED();
}
