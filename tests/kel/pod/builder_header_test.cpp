// builder.h compiles on its own.
#include "kel/pod/builder.h"

#include <gtest/gtest.h>

TEST(BuilderHeader, SelfContained) {
    uint8_t buf[16];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buf, sizeof(buf));
    EXPECT_EQ(kel_pod_builder_add(&b, "i", 1, (const char *)nullptr), 0);
    // An 8-byte header, a 4-byte Int and 4 bytes of padding fill the buffer exactly.
    EXPECT_EQ(b.state.offset, 16u);
}
