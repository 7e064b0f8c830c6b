// Short-name lookups in the audio name tables: the best case (first row),
// the worst hit (last row) and a miss (whole table walked).
#include "kel/param/audio/raw-types.h"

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

} // namespace
