// What keeping a recording's header current costs: a second of S16 stereo
// at 48000 Hz written in the tap reader's chunks of 1024 frames, by the
// recorder (its header rewritten every 50 ms of audio) beside libsndfile
// alone with no header updates and with one after every write.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kel/param/audio/raw.h"
#include "playback/recorder.h"

namespace {

constexpr int rate = 48000, chunk = 1024;

const int containers[] = {SF_FORMAT_WAV, SF_FORMAT_AIFF, SF_FORMAT_CAF};
const char *const extensions[] = {"wav", "aiff", "caf"};
// The containers' own byte order, so that the recorder writes the bytes as
// they are, as the libsndfile runs below do.
const uint32_t sink_formats[] = {KEL_AUDIO_FORMAT_S16_LE, KEL_AUDIO_FORMAT_S16_BE,
                                 KEL_AUDIO_FORMAT_S16_BE};

// A file in the directory of $OMBRIX_BENCH_DIR (a disk to measure), else /tmp.
std::string bench_path(const char *ext) {
    const char *dir = getenv("OMBRIX_BENCH_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/ombrix-recorder-bench-" +
           std::to_string(getpid()) + "." + ext;
}

const std::vector<short> &frames() {
    static const std::vector<short> f(size_t(rate) * 2, 1000);
    return f;
}

void BM_Recorder(benchmark::State &state) {
    const char *ext = extensions[state.range(0)];
    const std::string path = bench_path(ext);
    ox_playback_format fmt{};
    fmt.format = sink_formats[state.range(0)];
    fmt.rate = rate;
    fmt.channels = 2;
    for (auto _ : state) {
        ox_recorder *rec = ox_recorder_open(path.c_str(), &fmt, nullptr, 0);
        if (rec == nullptr) {
            state.SkipWithError("can't open");
            break;
        }
        for (int at = 0; at < rate; at += chunk)
            ox_recorder_write(rec, frames().data() + size_t(at) * 2, std::min(chunk, rate - at));
        ox_recorder_close(rec, false, nullptr, 0);
    }
    unlink(path.c_str());
    state.SetLabel(ext);
    state.SetItemsProcessed(state.iterations() * rate);
}

// mode 0: no header update until the close; 1: after every write.
void BM_Libsndfile(benchmark::State &state) {
    const char *ext = extensions[state.range(0)];
    const int mode = int(state.range(1));
    const std::string path = bench_path(ext);
    for (auto _ : state) {
        SF_INFO info{};
        info.format = containers[state.range(0)] | SF_FORMAT_PCM_16;
        info.samplerate = rate;
        info.channels = 2;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        if (sf == nullptr) {
            state.SkipWithError("can't open");
            break;
        }
        if (mode == 1) sf_command(sf, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        for (int at = 0; at < rate; at += chunk)
            sf_write_raw(sf, frames().data() + size_t(at) * 2,
                         sf_count_t(std::min(chunk, rate - at)) * 4);
        sf_close(sf);
    }
    unlink(path.c_str());
    state.SetLabel(std::string(ext) +
                   (mode == 1 ? ", header after every write" : ", header at close"));
    state.SetItemsProcessed(state.iterations() * rate);
}

BENCHMARK(BM_Recorder)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libsndfile)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
