#include "playback/source.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <numbers>
#include <pthread.h>
#include <samplerate.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "kel/param/audio/raw.h"
#include "playback/convert.h"

namespace {

constexpr uint32_t max_channels = 64;
constexpr double default_tone_hz = 440.0;
constexpr double tone_amplitude = 0.25;
constexpr uint32_t read_chunk_frames = 1024;
constexpr uint32_t min_ring_frames = 4096;
// How long the feeder sleeps when the ring is full; the ring holds about a
// second, so a few milliseconds keep it topped up with plenty of margin.
constexpr auto feeder_poll = std::chrono::milliseconds(5);

enum source_kind { SOURCE_TONE, SOURCE_FILE };

// Where a sink channel takes its sample from: file channel `a`, the mean of
// `a` and `b` when `b` is set, or silence when `a` is not set.
struct channel_route {
    int32_t a;
    int32_t b;
};

// Single-producer single-consumer ring of interleaved float frames. The
// counters only grow; the producer publishes `write` with release after
// storing the frames, the consumer publishes `read` after loading them.
struct frame_ring {
    float *data;
    size_t frames; // a power of two
    uint32_t channels;
    std::atomic<size_t> write;
    std::atomic<size_t> read;
};

} // namespace

struct ox_playback_source {
    source_kind kind;
    const ox_playback_sample_info *sample;
    uint32_t channels;
    uint32_t frame_size;
    uint8_t silence[max_channels * 8]; // one frame of silence in the sink format

    // Tone: phase in cycles, in [0, 1).
    double phase;
    double step;

    // File, shared between the feeder (producer) and fill (consumer).
    frame_ring ring;
    channel_route route[max_channels];
    std::atomic<bool> done; // the producer pushed its last frame
    std::atomic<uint64_t> underruns;

    // File, producer side only.
    int fd;
    SNDFILE *sf;
    uint32_t file_channels;
    uint32_t file_rate;
    SRC_STATE *resampler;
    double ratio;
    float *in_buf;
    uint32_t in_pos;
    uint32_t in_avail;
    bool input_eof;
    float *out_buf;
    uint32_t out_cap;
    const float *pending;
    uint32_t pending_frames;
    bool producer_done;

    // Feeder thread and its stop request (main thread and feeder only).
    std::thread feeder;
    std::mutex lock;
    std::condition_variable wake;
    bool stop;
};

namespace {

bool format_usable(const ox_playback_format *fmt) {
    return fmt != nullptr && ox_playback_sample_info_find(fmt->format) != nullptr &&
           fmt->rate > 0 && fmt->channels > 0 && fmt->channels <= max_channels;
}

ox_playback_source *source_alloc(const ox_playback_format *fmt, source_kind kind) {
    ox_playback_source *src = new (std::nothrow) ox_playback_source{};
    if (src == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    src->kind = kind;
    src->fd = -1;
    src->sample = ox_playback_sample_info_find(fmt->format);
    src->channels = fmt->channels;
    src->frame_size = src->sample->size * fmt->channels;
    for (uint32_t c = 0; c < src->channels; c++)
        src->sample->store(0.0, src->silence + c * src->sample->size);
    return src;
}

void write_silence(const ox_playback_source *src, uint8_t *dst, uint32_t frames) {
    for (uint32_t i = 0; i < frames; i++, dst += src->frame_size)
        std::memcpy(dst, src->silence, src->frame_size);
}

uint32_t fill_tone(ox_playback_source *src, uint8_t *dst, uint32_t frames) {
    const uint32_t size = src->sample->size;
    const ox_playback_store_fn store = src->sample->store;
    double phase = src->phase;
    for (uint32_t i = 0; i < frames; i++) {
        double v = tone_amplitude * std::sin(2.0 * std::numbers::pi * phase);
        for (uint32_t c = 0; c < src->channels; c++, dst += size)
            store(v, dst);
        phase += src->step;
        if (phase >= 1.0) phase -= 1.0;
    }
    src->phase = phase;
    return frames;
}

uint32_t fill_file(ox_playback_source *src, uint8_t *dst, uint32_t frames) {
    frame_ring &ring = src->ring;
    // `done` first: once it is seen set, every frame is visible in the ring,
    // so a short read then is the end of the file and not an underrun.
    bool done = src->done.load(std::memory_order_acquire);
    size_t r = ring.read.load(std::memory_order_relaxed);
    size_t avail = ring.write.load(std::memory_order_acquire) - r;
    uint32_t n = avail < frames ? uint32_t(avail) : frames;

    const uint32_t size = src->sample->size;
    const ox_playback_store_fn store = src->sample->store;
    const size_t mask = ring.frames - 1;
    for (uint32_t i = 0; i < n; i++) {
        const float *f = ring.data + ((r + i) & mask) * ring.channels;
        for (uint32_t c = 0; c < src->channels; c++, dst += size) {
            const channel_route &rt = src->route[c];
            double v = 0.0;
            if (rt.b >= 0)
                v = 0.5 * (double(f[rt.a]) + double(f[rt.b]));
            else if (rt.a >= 0)
                v = f[rt.a];
            store(v, dst);
        }
    }
    ring.read.store(r + n, std::memory_order_release);

    if (n < frames) {
        write_silence(src, dst, frames - n);
        if (!done) src->underruns.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
}

// Producer: copies as much of `frames` frames as fits, returns the count.
uint32_t ring_push(frame_ring &ring, const float *frames, uint32_t count) {
    size_t w = ring.write.load(std::memory_order_relaxed);
    size_t space = ring.frames - (w - ring.read.load(std::memory_order_acquire));
    uint32_t n = space < count ? uint32_t(space) : count;
    const size_t mask = ring.frames - 1;
    for (uint32_t i = 0; i < n;) {
        size_t at = (w + i) & mask;
        size_t run = ring.frames - at;
        if (run > n - i) run = n - i;
        std::memcpy(ring.data + at * ring.channels, frames + size_t(i) * ring.channels,
                    run * ring.channels * sizeof(float));
        i += uint32_t(run);
    }
    ring.write.store(w + n, std::memory_order_release);
    return n;
}

void producer_finish(ox_playback_source *src) {
    src->producer_done = true;
    src->done.store(true, std::memory_order_release);
}

// One step of decoding and resampling. Returns false when nothing more can be
// done now: the ring is full or the file is over.
bool produce(ox_playback_source *src) {
    if (src->pending_frames > 0) {
        uint32_t pushed = ring_push(src->ring, src->pending, src->pending_frames);
        src->pending += size_t(pushed) * src->file_channels;
        src->pending_frames -= pushed;
        return src->pending_frames == 0;
    }
    if (src->producer_done) return false;

    if (src->resampler == nullptr) {
        sf_count_t n = sf_readf_float(src->sf, src->in_buf, read_chunk_frames);
        if (n <= 0) {
            producer_finish(src);
            return false;
        }
        src->pending = src->in_buf;
        src->pending_frames = uint32_t(n);
        return true;
    }

    if (src->in_avail == 0 && !src->input_eof) {
        sf_count_t n = sf_readf_float(src->sf, src->in_buf, read_chunk_frames);
        if (n <= 0) {
            src->input_eof = true;
        } else {
            src->in_pos = 0;
            src->in_avail = uint32_t(n);
        }
    }
    SRC_DATA d{};
    d.data_in = src->in_buf + size_t(src->in_pos) * src->file_channels;
    d.input_frames = src->in_avail;
    d.data_out = src->out_buf;
    d.output_frames = src->out_cap;
    d.end_of_input = src->input_eof ? 1 : 0;
    d.src_ratio = src->ratio;
    if (src_process(src->resampler, &d) != 0) {
        producer_finish(src);
        return false;
    }
    src->in_pos += uint32_t(d.input_frames_used);
    src->in_avail -= uint32_t(d.input_frames_used);
    if (d.output_frames_gen == 0 && src->input_eof && src->in_avail == 0) {
        producer_finish(src);
        return false;
    }
    src->pending = src->out_buf;
    src->pending_frames = uint32_t(d.output_frames_gen);
    return true;
}

void feeder_main(ox_playback_source *src) {
    pthread_setname_np(pthread_self(), "ox-playback");
    std::unique_lock<std::mutex> lk(src->lock);
    while (!src->stop) {
        lk.unlock();
        while (produce(src)) {
        }
        lk.lock();
        if (src->producer_done && src->pending_frames == 0) break;
        src->wake.wait_for(lk, feeder_poll, [src] { return src->stop; });
    }
}

uint32_t position_from_sndfile(int map) {
    switch (map) {
    case SF_CHANNEL_MAP_MONO: return KEL_AUDIO_CHANNEL_MONO;
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT: return KEL_AUDIO_CHANNEL_FL;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT: return KEL_AUDIO_CHANNEL_FR;
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER: return KEL_AUDIO_CHANNEL_FC;
    case SF_CHANNEL_MAP_REAR_CENTER: return KEL_AUDIO_CHANNEL_RC;
    case SF_CHANNEL_MAP_REAR_LEFT: return KEL_AUDIO_CHANNEL_RL;
    case SF_CHANNEL_MAP_REAR_RIGHT: return KEL_AUDIO_CHANNEL_RR;
    case SF_CHANNEL_MAP_LFE: return KEL_AUDIO_CHANNEL_LFE;
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return KEL_AUDIO_CHANNEL_FLC;
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return KEL_AUDIO_CHANNEL_FRC;
    case SF_CHANNEL_MAP_SIDE_LEFT: return KEL_AUDIO_CHANNEL_SL;
    case SF_CHANNEL_MAP_SIDE_RIGHT: return KEL_AUDIO_CHANNEL_SR;
    case SF_CHANNEL_MAP_TOP_CENTER: return KEL_AUDIO_CHANNEL_TC;
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return KEL_AUDIO_CHANNEL_TFL;
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return KEL_AUDIO_CHANNEL_TFR;
    case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return KEL_AUDIO_CHANNEL_TFC;
    case SF_CHANNEL_MAP_TOP_REAR_LEFT: return KEL_AUDIO_CHANNEL_TRL;
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return KEL_AUDIO_CHANNEL_TRR;
    case SF_CHANNEL_MAP_TOP_REAR_CENTER: return KEL_AUDIO_CHANNEL_TRC;
    default: return KEL_AUDIO_CHANNEL_UNKNOWN;
    }
}

// The usual layouts by channel count; counts without one map by index.
bool default_positions(uint32_t channels, uint32_t *pos) {
    static constexpr uint32_t layouts[9][8] = {
        {},
        {KEL_AUDIO_CHANNEL_MONO},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_RL, KEL_AUDIO_CHANNEL_RR},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC, KEL_AUDIO_CHANNEL_RL,
         KEL_AUDIO_CHANNEL_RR},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC, KEL_AUDIO_CHANNEL_LFE,
         KEL_AUDIO_CHANNEL_RL, KEL_AUDIO_CHANNEL_RR},
        {},
        {KEL_AUDIO_CHANNEL_FL, KEL_AUDIO_CHANNEL_FR, KEL_AUDIO_CHANNEL_FC, KEL_AUDIO_CHANNEL_LFE,
         KEL_AUDIO_CHANNEL_RL, KEL_AUDIO_CHANNEL_RR, KEL_AUDIO_CHANNEL_SL, KEL_AUDIO_CHANNEL_SR},
    };
    if (channels >= 9 || layouts[channels][0] == 0) return false;
    std::memcpy(pos, layouts[channels], channels * sizeof(uint32_t));
    return true;
}

bool is_known_position(uint32_t pos) {
    return pos != KEL_AUDIO_CHANNEL_UNKNOWN && pos != KEL_AUDIO_CHANNEL_NA;
}

// Positions of the file's channels; false when the file has none.
bool file_positions(SNDFILE *sf, uint32_t channels, uint32_t *pos) {
    if (channels <= max_channels) {
        int map[max_channels] = {};
        if (sf_command(sf, SFC_GET_CHANNEL_MAP_INFO, map, int(channels * sizeof(int))) == SF_TRUE) {
            bool any = false;
            for (uint32_t i = 0; i < channels; i++) {
                pos[i] = position_from_sndfile(map[i]);
                any = any || is_known_position(pos[i]);
            }
            if (any) return true;
        }
    }
    return default_positions(channels, pos);
}

// A sink whose positions are all unknown has no usable map either.
bool sink_positioned(const ox_playback_format *fmt) {
    if (!fmt->has_position) return false;
    for (uint32_t c = 0; c < fmt->channels; c++)
        if (is_known_position(fmt->position[c])) return true;
    return false;
}

int32_t find_position(const uint32_t *pos, uint32_t n, uint32_t want) {
    if (!is_known_position(want)) return -1;
    for (uint32_t i = 0; i < n; i++)
        if (pos[i] == want) return int32_t(i);
    return -1;
}

void build_routes(ox_playback_source *src, const ox_playback_format *fmt, SNDFILE *sf) {
    const uint32_t fch = src->file_channels;
    uint32_t pos[max_channels];
    bool positioned = sink_positioned(fmt) && file_positions(sf, fch, pos);
    for (uint32_t c = 0; c < src->channels; c++) {
        channel_route &rt = src->route[c];
        rt = {-1, -1};
        if (!positioned) {
            if (c < fch) rt.a = int32_t(c);
            continue;
        }
        uint32_t want = fmt->position[c];
        rt.a = find_position(pos, fch, want);
        if (rt.a >= 0) continue;
        int32_t mono = find_position(pos, fch, KEL_AUDIO_CHANNEL_MONO);
        if (mono >= 0 && (want == KEL_AUDIO_CHANNEL_FL || want == KEL_AUDIO_CHANNEL_FR ||
                          want == KEL_AUDIO_CHANNEL_FC)) {
            rt.a = mono;
        } else if (want == KEL_AUDIO_CHANNEL_MONO) {
            int32_t fl = find_position(pos, fch, KEL_AUDIO_CHANNEL_FL);
            int32_t fr = find_position(pos, fch, KEL_AUDIO_CHANNEL_FR);
            if (fl >= 0 && fr >= 0)
                rt = {fl, fr};
            else
                rt.a = find_position(pos, fch, KEL_AUDIO_CHANNEL_FC);
        }
    }
}

int open_file(ox_playback_source *src, const char *path) {
    src->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (src->fd < 0) return errno;
    struct stat st;
    if (fstat(src->fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;

    SF_INFO info{};
    // The descriptor stays ours, closed in free on every path.
    src->sf = sf_open_fd(src->fd, SFM_READ, &info, SF_FALSE);
    if (src->sf == nullptr) return EINVAL;
    if (info.channels <= 0 || info.samplerate <= 0) return EINVAL;
    src->file_channels = uint32_t(info.channels);
    src->file_rate = uint32_t(info.samplerate);
    return 0;
}

int setup_file(ox_playback_source *src, const ox_playback_format *fmt, const char *path) {
    int err = open_file(src, path);
    if (err != 0) return err;

    const uint32_t fch = src->file_channels;
    build_routes(src, fmt, src->sf);

    size_t ring_frames = min_ring_frames;
    while (ring_frames < fmt->rate)
        ring_frames <<= 1;
    src->ring.frames = ring_frames;
    src->ring.channels = fch;
    src->ring.data = new (std::nothrow) float[ring_frames * fch];
    src->in_buf = new (std::nothrow) float[size_t(read_chunk_frames) * fch];
    if (src->ring.data == nullptr || src->in_buf == nullptr) return ENOMEM;

    if (src->file_rate != fmt->rate) {
        src->ratio = double(fmt->rate) / double(src->file_rate);
        src->out_cap = uint32_t(std::ceil(read_chunk_frames * src->ratio)) + 64;
        src->out_buf = new (std::nothrow) float[size_t(src->out_cap) * fch];
        if (src->out_buf == nullptr) return ENOMEM;
        int serr = 0;
        src->resampler = src_new(SRC_SINC_FASTEST, int(fch), &serr);
        if (src->resampler == nullptr) return ENOMEM;
    }

    // Fill the ring before the first cycle so playback starts without a gap.
    while (produce(src)) {
    }

    // The feeder must not take the process's signals: they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    err = 0;
    try {
        src->feeder = std::thread(feeder_main, src);
    } catch (const std::system_error &) {
        err = EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

} // namespace

ox_playback_source *ox_playback_source_new_tone(const ox_playback_format *fmt, double freq_hz) {
    if (!format_usable(fmt) || !std::isfinite(freq_hz) || freq_hz < 0 ||
        freq_hz > fmt->rate / 2.0) {
        errno = EINVAL;
        return nullptr;
    }
    ox_playback_source *src = source_alloc(fmt, SOURCE_TONE);
    if (src == nullptr) return nullptr;
    src->step = (freq_hz == 0 ? default_tone_hz : freq_hz) / fmt->rate;
    return src;
}

ox_playback_source *ox_playback_source_new_file(const ox_playback_format *fmt, const char *path) {
    if (!format_usable(fmt) || path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    ox_playback_source *src = source_alloc(fmt, SOURCE_FILE);
    if (src == nullptr) return nullptr;
    int err = setup_file(src, fmt, path);
    if (err != 0) {
        ox_playback_source_free(src);
        errno = err;
        return nullptr;
    }
    return src;
}

uint32_t ox_playback_source_fill(ox_playback_source *src, void *dst, uint32_t frames) {
    if (frames == 0) return 0;
    uint8_t *p = static_cast<uint8_t *>(dst);
    return src->kind == SOURCE_TONE ? fill_tone(src, p, frames) : fill_file(src, p, frames);
}

bool ox_playback_source_finished(const ox_playback_source *src) {
    if (src->kind != SOURCE_FILE) return false;
    return src->done.load(std::memory_order_acquire) &&
           src->ring.read.load(std::memory_order_acquire) ==
               src->ring.write.load(std::memory_order_acquire);
}

uint64_t ox_playback_source_underruns(const ox_playback_source *src) {
    return src->underruns.load(std::memory_order_relaxed);
}

void ox_playback_source_free(ox_playback_source *src) {
    if (src == nullptr) return;
    if (src->feeder.joinable()) {
        {
            std::lock_guard<std::mutex> lk(src->lock);
            src->stop = true;
        }
        src->wake.notify_all();
        src->feeder.join();
    }
    if (src->resampler != nullptr) src_delete(src->resampler);
    if (src->sf != nullptr) sf_close(src->sf);
    if (src->fd >= 0) close(src->fd);
    delete[] src->out_buf;
    delete[] src->in_buf;
    delete[] src->ring.data;
    delete src;
}

uint32_t ox_playback_sample_size(uint32_t format) {
    const ox_playback_sample_info *info = ox_playback_sample_info_find(format);
    return info != nullptr ? info->size : 0;
}
