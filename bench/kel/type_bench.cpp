// Short-name lookups in the audio name tables: the best case (first row),
// the worst hit (last row) and a miss (whole table walked).
#include "kel/param/audio/raw-json.h"
#include "kel/param/audio/raw-types.h"

#include <cstring>

#include <benchmark/benchmark.h>

namespace {

void lookup(benchmark::State &state, uint32_t (*fn)(const char *), const char *name) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        uint32_t v = fn(name);
        benchmark::DoNotOptimize(v);
    }
}

BENCHMARK_CAPTURE(lookup, format_first, kel_type_audio_format_from_short_name, "UNKNOWN");
BENCHMARK_CAPTURE(lookup, format_last, kel_type_audio_format_from_short_name, "F64OE");
BENCHMARK_CAPTURE(lookup, format_miss, kel_type_audio_format_from_short_name, "S16_LE");
BENCHMARK_CAPTURE(lookup, channel_first, kel_type_audio_channel_from_short_name, "UNK");
BENCHMARK_CAPTURE(lookup, channel_last, kel_type_audio_channel_from_short_name, "AUX63");
BENCHMARK_CAPTURE(lookup, channel_miss, kel_type_audio_channel_from_short_name, "AUX64");

// Channel lists: the usual bare shape, a longer one, and quoted names that
// take the general tokenizer.
void position(benchmark::State &state, const char *list) {
    const size_t len = strlen(list);
    uint32_t pos[KEL_AUDIO_MAX_CHANNELS], n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list);
        int r = kel_audio_parse_position(list, len, pos, &n);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(pos);
    }
}

BENCHMARK_CAPTURE(position, six_bare, "[ FL FR FC LFE RL RR ]");
BENCHMARK_CAPTURE(position, eight_commas, "[FL,FR,FC,LFE,RL,RR,SL,SR]");
BENCHMARK_CAPTURE(position, aux_sixteen,
                  "[ AUX0 AUX1 AUX2 AUX3 AUX4 AUX5 AUX6 AUX7 AUX8 AUX9 AUX10 AUX11 AUX12 AUX13 "
                  "AUX14 AUX15 ]");
BENCHMARK_CAPTURE(position, six_quoted, "[ \"FL\", \"FR\", \"FC\", \"LFE\", \"RL\", \"RR\" ]");

} // namespace
