// Building the raw audio format object into a stack buffer, beside a plain
// copy of the finished bytes of the same object. The ratio of the two
// timings is the cost of building over copying.
#include <benchmark/benchmark.h>

#include <cstring>

#include "kel/param/audio/raw-utils.h"

namespace {

kel_audio_info_raw default_info() {
    kel_audio_info_raw info{};
    info.format = KEL_AUDIO_FORMAT_S16;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = KEL_AUDIO_CHANNEL_FL;
    info.position[1] = KEL_AUDIO_CHANNEL_FR;
    return info;
}

kel_audio_info_raw info_64() {
    kel_audio_info_raw info = default_info();
    info.format = KEL_AUDIO_FORMAT_F32;
    info.channels = 64;
    for (uint32_t i = 0; i < 64; i++)
        info.position[i] = KEL_AUDIO_CHANNEL_AUX0 + i;
    return info;
}

// The same object written property by property through the format-string
// builder: the general path, for comparison.
kel_pod *build_with_add(kel_pod_builder *b, const kel_audio_info_raw *info) {
    kel_pod_frame f;
    kel_pod_builder_push_object(b, &f, KEL_TYPE_OBJECT_Format, KEL_PARAM_EnumFormat);
    kel_pod_builder_add(b, KEL_FORMAT_mediaType, "I", KEL_MEDIA_TYPE_audio, KEL_FORMAT_mediaSubtype,
                        "I", KEL_MEDIA_SUBTYPE_raw, 0u);
    kel_pod_builder_add(b, KEL_FORMAT_AUDIO_format, "I", info->format, 0u);
    kel_pod_builder_add(b, KEL_FORMAT_AUDIO_rate, "i", (int32_t)info->rate, 0u);
    kel_pod_builder_add(b, KEL_FORMAT_AUDIO_channels, "i", (int32_t)info->channels, 0u);
    kel_pod_builder_add(b, KEL_FORMAT_AUDIO_position, "a", 4, (int)KEL_TYPE_Id, (int)info->channels,
                        info->position, 0u);
    return kel_pod_builder_pop(b, &f);
}

// One object per iteration into a fresh builder over the same buffer;
// `build_one` is inlined, so only the building is timed.
template <typename Build>
void build_each(benchmark::State &state, const kel_audio_info_raw &info, Build build_one) {
    alignas(8) uint8_t buf[1024];
    uint32_t size = 0;
    for (auto _ : state) {
        kel_pod_builder b;
        kel_pod_builder_init(&b, buf, sizeof(buf));
        benchmark::DoNotOptimize(&info);
        kel_pod *pod = build_one(&b, &info);
        benchmark::DoNotOptimize(pod);
        benchmark::ClobberMemory();
        size = b.state.offset;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size);
    state.counters["bytes"] = size;
}

void add(benchmark::State &state, const kel_audio_info_raw &info) {
    build_each(state, info, build_with_add);
}

void build(benchmark::State &state, const kel_audio_info_raw &info) {
    build_each(state, info, [](kel_pod_builder *b, const kel_audio_info_raw *i) {
        return kel_format_audio_raw_build(b, KEL_PARAM_EnumFormat, i);
    });
}

void copy(benchmark::State &state, const kel_audio_info_raw &info) {
    alignas(8) uint8_t finished[1024];
    alignas(8) uint8_t buf[1024];
    kel_pod_builder b;
    kel_pod_builder_init(&b, finished, sizeof(finished));
    kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info);
    size_t size = b.state.offset;
    for (auto _ : state) {
        benchmark::DoNotOptimize(finished);
        benchmark::DoNotOptimize(size);
        memcpy(buf, finished, size);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * size));
    state.counters["bytes"] = (double)size;
}

void BM_build_default_format(benchmark::State &state) {
    build(state, default_info());
}
void BM_memcpy_default_format(benchmark::State &state) {
    copy(state, default_info());
}
void BM_add_default_format(benchmark::State &state) {
    add(state, default_info());
}
void BM_build_64ch_format(benchmark::State &state) {
    build(state, info_64());
}
void BM_memcpy_64ch_format(benchmark::State &state) {
    copy(state, info_64());
}

BENCHMARK(BM_build_default_format);
BENCHMARK(BM_memcpy_default_format);
BENCHMARK(BM_add_default_format);
BENCHMARK(BM_build_64ch_format);
BENCHMARK(BM_memcpy_64ch_format);

} // namespace
