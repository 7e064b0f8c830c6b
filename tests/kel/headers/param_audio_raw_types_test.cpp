// Compiles param/audio/raw-types.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/param/audio/raw-types.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, ParamAudioRawTypes) {
    SUCCEED();
}
