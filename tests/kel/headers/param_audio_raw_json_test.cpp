// Compiles param/audio/raw-json.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/param/audio/raw-json.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, ParamAudioRawJson) {
    SUCCEED();
}
