// Compiles param/audio/raw-utils.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/param/audio/raw-utils.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, ParamAudioRawUtils) {
    SUCCEED();
}
