// Callers of the pod builder as module authors write them, compiled only,
// at -O2 with -Wall -Wextra -Werror (see tests/CMakeLists.txt). Each passes
// a size known only at run time beside a short literal or a small object:
// once the builder's copies are inlined, any fixed-width load in them is a
// read past that object to g++, which then warns in the caller
// (-Warray-bounds and its kin). The functions have external linkage
// so that they are optimised, and so checked, whether or not anything
// calls them.
#include <cstdint>
#include <cstring>

#include "kel/param/audio/raw-utils.h"
#include "kel/pod/builder.h"

// A name from the caller, then a short literal, both with the caller's
// length.
int check_string_beside_literal(kel_pod_builder *b, const char *name, uint32_t len) {
    kel_pod_builder_string_len(b, name, len);
    return kel_pod_builder_string_len(b, "ab", len);
}

// The first `len` bytes of a short literal, of a one-byte local and of a
// small table.
int check_bytes_of_literal(kel_pod_builder *b, uint32_t len) {
    return kel_pod_builder_bytes(b, "ab", len);
}

int check_bytes_of_local(kel_pod_builder *b, uint32_t len) {
    const uint8_t one = 1;
    return kel_pod_builder_bytes(b, &one, len);
}

int check_raw_of_table(kel_pod_builder *b, uint32_t len) {
    static const char table[] = "abcdefghijkl";
    kel_pod_builder_raw(b, "abc", 3);
    return kel_pod_builder_raw(b, table, len);
}

// The same through the format string, and inside an object.
int check_add_beside_literal(kel_pod_builder *b, const char *name, int len) {
    kel_pod_frame f;
    kel_pod_builder_push_object(b, &f, KEL_TYPE_OBJECT_Props, 0);
    kel_pod_builder_add(b, 1u, "S", name, len, 2u, "y", "ab", len, 0u);
    kel_pod_builder_prop(b, 3, 0);
    kel_pod_builder_string_len(b, "-", (uint32_t)len);
    return kel_pod_builder_pop(b, &f) != nullptr ? 0 : -ENOSPC;
}

// A small stack buffer, as an example module keeps one.
int check_small_buffer(const void *blob, uint32_t len) {
    uint8_t buf[24];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buf, sizeof(buf));
    kel_pod_builder_bytes(&b, blob, len);
    kel_pod_builder_bytes(&b, "x", len);
    kel_pod_builder_int(&b, 1);
    uint32_t first;
    memcpy(&first, buf, sizeof(first));
    return b.state.offset <= sizeof(buf) ? (int)first : -ENOSPC;
}

// The format object with a channel count from the caller.
int check_format_object(uint32_t channels) {
    uint8_t buf[1024];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buf, sizeof(buf));
    kel_audio_info_raw info{};
    info.format = KEL_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = channels;
    kel_pod *pod = kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info);
    return pod != nullptr ? (int)pod->size : -ENOSPC;
}
