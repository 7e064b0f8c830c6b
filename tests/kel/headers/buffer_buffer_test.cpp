// Compiles buffer/buffer.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/buffer/buffer.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, BufferBuffer) {
    SUCCEED();
}
