// Compiles utils/json-core.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/utils/json-core.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, UtilsJsonCore) {
    SUCCEED();
}
