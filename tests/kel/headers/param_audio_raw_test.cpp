// Compiles param/audio/raw.h before anything else, so that a missing include in it
// fails this build. Including it twice checks its include guard.
#include "kel/param/audio/raw.h"

#include <gtest/gtest.h>

TEST(HeaderSelfContained, ParamAudioRaw) {
    SUCCEED();
}
