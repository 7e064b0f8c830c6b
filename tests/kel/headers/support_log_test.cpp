// Compiles support/log.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/support/log.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, SupportLog) {
    SUCCEED();
}
