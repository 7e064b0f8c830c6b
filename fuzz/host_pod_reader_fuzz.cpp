// The host's reader of offered formats against arbitrary bytes, and against
// kel's builder: a description built into a format object by kel must read
// back unchanged through the host's reader, which was written from the wire
// layout on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kel/param/audio/raw-utils.h"
#include "kel/param/param.h"
#include "kel/pod/builder.h"
#include "pod-reader.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Arbitrary bytes: the reader must stay inside them and report sane values.
void read_raw(const uint8_t *data, size_t size) {
    // an exact-size heap copy, so any read past the end is caught
    std::vector<uint8_t> copy(data, data + size);
    const void *p = copy.empty() ? nullptr : copy.data();
    if (p == nullptr) return;
    size_t total = ox::pod_total_size(p, copy.size());
    check(total <= copy.size());
    (void)ox::pod_is_enum_format(p, copy.size());
    ox::offered_format f{};
    const char *why = nullptr;
    int res = ox::read_enum_format(p, copy.size(), &f, &why);
    if (res == 0) {
        check(f.n_position <= 64);
    } else {
        check(res < 0 && why != nullptr);
    }
}

// A description taken from the input, built by kel, read by the host.
void round_trip(const uint8_t *data, size_t size) {
    kel_audio_info_raw info{};
    uint32_t words[4] = {};
    memcpy(words, data, size < sizeof(words) ? size : sizeof(words));
    info.format = words[0] % 1100;
    info.rate = words[1];
    info.channels = words[2] % 65;
    info.flags = words[3] & KEL_AUDIO_FLAG_NO_POSITION;
    for (uint32_t i = 0; i < info.channels; i++)
        info.position[i] = i + 16 < size ? data[i + 16] : i;

    alignas(8) uint8_t buffer[1024];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buffer, sizeof(buffer));
    const kel_pod *pod = kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info);
    check(pod != nullptr);
    check(ox::pod_total_size(pod, b.state.offset) == b.state.offset);
    check(ox::pod_is_enum_format(pod, b.state.offset));

    ox::offered_format f{};
    const char *why = nullptr;
    int res = ox::read_enum_format(pod, b.state.offset, &f, &why);
    // an offer without a sample format is refused; everything else reads
    if (info.format == 0) {
        check(res < 0 && why != nullptr);
        return;
    }
    check(res == 0);
    check(f.media_type == KEL_MEDIA_TYPE_audio && f.media_subtype == KEL_MEDIA_SUBTYPE_raw);
    check(f.format == info.format && f.rate == info.rate && f.channels == info.channels);
    bool positioned = info.channels > 0 && !(info.flags & KEL_AUDIO_FLAG_NO_POSITION);
    check(f.n_position == (positioned ? info.channels : 0));
    for (uint32_t i = 0; i < f.n_position; i++)
        check(f.position[i] == info.position[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    read_raw(data, size);
    round_trip(data, size);
    return 0;
}
