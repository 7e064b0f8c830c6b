#include "playback/source.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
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
#include "playback/file-open.h"
#include "playback/routing.h"
#include "ring.h"

namespace {

constexpr uint32_t max_channels = ox_playback_max_channels;
constexpr uint32_t max_sample_size = 8;
constexpr double default_tone_hz = 440.0;
constexpr double tone_amplitude = 0.25;
constexpr uint32_t read_chunk_frames = 1024;
// Resampler output per step; src_process stops when it is full and carries on
// with the rest of its input next step, so this need not follow the ratio.
constexpr uint32_t out_chunk_frames = 4096;
constexpr uint32_t min_ring_frames = 4096;
// The ring holds a second at the sink's rate, rounded up to a power of two,
// but never more than this many bytes: a full second of 32 channels of 8-byte
// samples at 48000 Hz, and still 43 ms of 64 of them at the highest rate.
constexpr size_t max_ring_bytes = size_t(16) << 20;
// How long the feeder sleeps when the ring is full; the ring holds 43 ms or
// more, so a few milliseconds keep it topped up with plenty of margin.
constexpr auto feeder_poll = std::chrono::milliseconds(5);
constexpr size_t fail_text_size = 128;

static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "fill counts its frames in an atomic that must not take a lock");

enum source_kind { SOURCE_TONE, SOURCE_FILE };

// Frames already routed and stored in the sink's format, from the feeder to
// fill: the data thread only copies them.
using frame_ring = ox::spsc_ring<uint8_t>;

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
    std::atomic<bool> done; // the producer pushed its last frame
    std::atomic<uint64_t> underruns;
    std::atomic<uint64_t> played; // frames of real audio handed to fill; fill stores it
    uint64_t length;              // frames at the sink's rate, 0 when unknown; set at creation

    // A failure while playing: the producer writes the text, then sets `failed`
    // with release before `done`; the text never changes after that.
    char fail_text[fail_text_size];
    std::atomic<bool> failed;

    // File, producer side only.
    int fd;
    SNDFILE *sf;
    uint32_t file_channels;
    uint32_t file_rate;
    uint32_t sink_rate;
    ox_channel_route route[max_channels];
    SRC_STATE *resampler;
    double ratio;
    // A file read at the sink's rate comes as doubles, which hold every
    // sample format exactly; the resampler takes and gives floats.
    double *in_exact;
    float *in_buf;
    uint32_t in_pos;
    uint32_t in_avail;
    bool input_eof;    // a short read came: nothing more to read
    bool input_failed; // a read or the resampler failed; the text is in fail_text
    bool resampler_drained;
    uint64_t tail_fed;   // frames of silence fed to the resampler after the file
    uint64_t tail_limit; // the most of them: far beyond the resampler's reach
    uint64_t in_total;   // file frames read
    uint64_t out_total;  // resampled frames produced
    float *out_buf;
    uint8_t *stage; // routed frames in the sink's format, waiting for the ring
    const uint8_t *pending;
    uint32_t pending_frames;
    bool producer_done;

    // Feeder thread and its stop request (main thread and feeder only).
    std::thread feeder;
    std::mutex lock;
    std::condition_variable wake;
    bool stop;
};

void playback_set_why(char *why, size_t why_size, const char *fmt, ...) {
    if (why == nullptr || why_size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
}

namespace {

// GNU strerror_r returns its text, the XSI one fills the buffer.
[[maybe_unused]] const char *strerror_text(int ret, const char *buf) {
    return ret == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *strerror_text(const char *text, const char *) {
    return text;
}

int fail_memory(char *why, size_t why_size) {
    playback_set_why(why, why_size, "out of memory");
    return -ENOMEM;
}

// 0 when fmt can be served, else -EINVAL with the reason.
int check_format(const ox_playback_format *fmt, char *why, size_t why_size) {
    if (fmt == nullptr) {
        playback_set_why(why, why_size, "no format");
        return -EINVAL;
    }
    const ox_playback_sample_info *info = ox_playback_sample_info_find(fmt->format);
    if (info == nullptr || info->size == 0 || info->size > max_sample_size) {
        playback_set_why(why, why_size, "sample format %u is not served (it has no sample size)",
                         fmt->format);
        return -EINVAL;
    }
    if (fmt->rate < 1 || fmt->rate > ox_playback_max_rate) {
        playback_set_why(why, why_size, "rate %u Hz is not served (1 to %u)", fmt->rate,
                         ox_playback_max_rate);
        return -EINVAL;
    }
    if (fmt->channels < 1 || fmt->channels > max_channels) {
        playback_set_why(why, why_size, "%u channels are not served (1 to %u)", fmt->channels,
                         max_channels);
        return -EINVAL;
    }
    return 0;
}

// frames * to / from, rounded to the nearest; 0 when it does not fit.
uint64_t scale_frames(uint64_t frames, uint32_t to, uint32_t from) {
    const uint64_t whole = frames / from, part = frames % from;
    if (whole > (UINT64_MAX - to) / to) return 0;
    // part < from < 2^32 and to <= the highest rate < 2^20: the product fits.
    return whole * to + (part * to + from / 2) / from;
}

ox_playback_source *source_alloc(const ox_playback_format *fmt, source_kind kind) {
    ox_playback_source *src = new (std::nothrow) ox_playback_source{};
    if (src == nullptr) return nullptr;
    src->kind = kind;
    src->fd = -1;
    src->sample = ox_playback_sample_info_find(fmt->format);
    src->channels = fmt->channels;
    src->sink_rate = fmt->rate;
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
    src->played.store(src->played.load(std::memory_order_relaxed) + frames,
                      std::memory_order_relaxed);
    return frames;
}

uint32_t fill_file(ox_playback_source *src, uint8_t *dst, uint32_t frames) {
    frame_ring &ring = src->ring;
    // `done` first: once it is seen set, every frame is visible in the ring,
    // so a short read then is the end of the file and not an underrun.
    bool done = src->done.load(std::memory_order_acquire);
    const frame_ring::view in = ring.peek(frames);
    const uint32_t n = uint32_t(in.count);
    if (n > 0) {
        // At most two runs: up to the end of the ring's storage, then from its start.
        const size_t fs = src->frame_size, first = in.contiguous();
        std::memcpy(dst, in.item(0), first * fs);
        if (n > first) std::memcpy(dst + first * fs, in.item(first), (n - first) * fs);
        dst += n * fs;
    }
    ring.consume(n);
    src->played.store(src->played.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);

    if (n < frames) {
        write_silence(src, dst, frames - n);
        if (!done) src->underruns.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
}

void producer_finish(ox_playback_source *src) {
    src->producer_done = true;
    if (src->input_failed) src->failed.store(true, std::memory_order_release);
    src->done.store(true, std::memory_order_release);
}

// Keeps the first failure's text; it is published by producer_finish.
void producer_fail(ox_playback_source *src, const char *text) {
    if (src->input_failed) return;
    snprintf(src->fail_text, sizeof(src->fail_text), "%s", text);
    src->input_failed = true;
}

// Reads the next chunk of the file: as doubles into in_exact when it plays at
// its own rate, else as floats into in_buf for the resampler. A short read
// ends the input: libsndfile reads short only at the end of the file or on an
// error, and tells the two apart in sf_error.
uint32_t read_input(ox_playback_source *src) {
    sf_count_t n = src->resampler == nullptr
                       ? sf_readf_double(src->sf, src->in_exact, read_chunk_frames)
                       : sf_readf_float(src->sf, src->in_buf, read_chunk_frames);
    if (n < 0) n = 0;
    if (n < read_chunk_frames) {
        src->input_eof = true;
        if (sf_error(src->sf) != SF_ERR_NO_ERROR) producer_fail(src, sf_strerror(src->sf));
    }
    src->in_total += uint64_t(n);
    return uint32_t(n);
}

// Routes `n` frames of the file into the stage, in the sink's format, and
// makes them the ones to push next.
template <class T>
void stage_frames(ox_playback_source *src, const T *in, uint32_t n) {
    ox_playback_route_frames(src->route, src->channels, src->sample, in, src->file_channels, n,
                             src->stage);
    src->pending = src->stage;
    src->pending_frames = n;
}

bool produce_direct(ox_playback_source *src) {
    uint32_t n = src->input_eof ? 0 : read_input(src);
    if (n == 0) {
        producer_finish(src);
        return false;
    }
    stage_frames(src, src->in_exact, n);
    return true;
}

bool produce_resampled(ox_playback_source *src) {
    const uint32_t fch = src->file_channels;
    if (src->in_avail == 0) {
        src->in_pos = 0;
        if (!src->input_eof) src->in_avail = read_input(src);
        // Past its end the file goes on as silence: the resampler looks ahead
        // of every frame it gives, and this carries it through the file's
        // last ones, which are then real values and not a flush's zeros.
        if (src->in_avail == 0 && src->input_eof && src->tail_fed < src->tail_limit) {
            std::memset(src->in_buf, 0, size_t(read_chunk_frames) * fch * sizeof(float));
            src->in_avail = read_chunk_frames;
            src->tail_fed += read_chunk_frames;
        }
    }
    // Once the input is over (the read above may have just found its end)
    // its length at the sink's rate is known, and the output stops there.
    uint64_t left = UINT64_MAX;
    if (src->input_eof) {
        uint64_t target = scale_frames(src->in_total, src->sink_rate, src->file_rate);
        left = target > src->out_total ? target - src->out_total : 0;
        if (left == 0) {
            producer_finish(src);
            return false;
        }
    }
    // Only a resampler that somehow still falls short after all that silence
    // is flushed, and the rest of the length padded.
    const bool flushing = src->input_eof && src->tail_fed >= src->tail_limit;
    uint32_t gen = 0;
    if (!src->resampler_drained) {
        SRC_DATA d{};
        d.data_in = src->in_buf + size_t(src->in_pos) * fch;
        d.input_frames = src->in_avail;
        d.data_out = src->out_buf;
        d.output_frames = out_chunk_frames;
        d.end_of_input = flushing ? 1 : 0;
        d.src_ratio = src->ratio;
        int err = src_process(src->resampler, &d);
        if (err == 0 && d.input_frames_used == 0 && d.output_frames_gen == 0 && src->in_avail > 0)
            err = -1; // no progress: stop rather than spin
        if (err != 0) {
            producer_fail(src, err > 0 ? src_strerror(err) : "the resampler made no progress");
            producer_finish(src);
            return false;
        }
        src->in_pos += uint32_t(d.input_frames_used);
        src->in_avail -= uint32_t(d.input_frames_used);
        gen = uint32_t(d.output_frames_gen);
        if (gen == 0 && flushing && src->in_avail == 0) src->resampler_drained = true;
    }
    if (src->resampler_drained) {
        gen = left < out_chunk_frames ? uint32_t(left) : out_chunk_frames;
        std::memset(src->out_buf, 0, size_t(gen) * fch * sizeof(float));
    } else if (gen > left) {
        gen = uint32_t(left);
    }
    src->out_total += gen;
    stage_frames(src, src->out_buf, gen);
    return true;
}

// One step of decoding and resampling. Returns false when nothing more can be
// done now: the ring is full or the file is over.
bool produce(ox_playback_source *src) {
    if (src->pending_frames > 0) {
        uint32_t pushed = uint32_t(src->ring.push(src->pending, src->pending_frames));
        src->pending += size_t(pushed) * src->frame_size;
        src->pending_frames -= pushed;
        return src->pending_frames == 0;
    }
    if (src->producer_done) return false;
    return src->resampler == nullptr ? produce_direct(src) : produce_resampled(src);
}

void feeder_main(ox_playback_source *src) {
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

// Positions of the file's channels from its own channel map when it has one
// with a known position, else from the usual layout for its count; null when
// it has neither, and its channels map by index. `channels` is at most
// max_channels.
const uint32_t *file_positions(SNDFILE *sf, uint32_t channels, uint32_t *pos) {
    int map[max_channels] = {};
    if (sf_command(sf, SFC_GET_CHANNEL_MAP_INFO, map, int(channels * sizeof(int))) == SF_TRUE) {
        bool any = false;
        for (uint32_t i = 0; i < channels; i++) {
            pos[i] = position_from_sndfile(map[i]);
            any = any || ox_playback_known_position(pos[i]);
        }
        if (any) return pos;
    }
    return ox_playback_default_positions(channels, pos) ? pos : nullptr;
}

int open_file(ox_playback_source *src, const char *path, char *why, size_t why_size) {
    // a regular file only, and no wait on a FIFO
    int fd = ox_open_read_file(path, why, why_size);
    if (fd < 0) return fd;
    src->fd = fd;

    SF_INFO info{};
    // The descriptor stays ours, closed in free on every path.
    src->sf = sf_open_fd(src->fd, SFM_READ, &info, SF_FALSE);
    if (src->sf == nullptr) {
        // The text of the failed open, kept by libsndfile until its next open.
        playback_set_why(why, why_size, "%s", sf_strerror(nullptr));
        return -EINVAL;
    }
    if (info.channels <= 0 || uint32_t(info.channels) > max_channels) {
        playback_set_why(why, why_size, "the file has %d channels (at most %u are served)",
                         info.channels, max_channels);
        return -EINVAL;
    }
    if (info.samplerate <= 0) {
        playback_set_why(why, why_size, "the file has no sample rate");
        return -EINVAL;
    }
    src->file_channels = uint32_t(info.channels);
    src->file_rate = uint32_t(info.samplerate);
    // libsndfile gives SF_COUNT_MAX when it cannot tell the length.
    if (info.frames > 0 && info.frames != SF_COUNT_MAX)
        src->length = scale_frames(uint64_t(info.frames), src->sink_rate, src->file_rate);
    return 0;
}

int setup_file(ox_playback_source *src, const ox_playback_format *fmt, const char *path, char *why,
               size_t why_size) {
    int err = open_file(src, path, why, why_size);
    if (err != 0) return err;

    const uint32_t fch = src->file_channels;
    uint32_t pos[max_channels];
    ox_playback_build_routes(fmt, file_positions(src->sf, fch, pos), fch, src->route);

    // Sizes below come from the checked rate (at most ox_playback_max_rate)
    // and channel counts (at most max_channels) only.
    size_t ring_frames = min_ring_frames;
    while (ring_frames < fmt->rate)
        ring_frames <<= 1;
    while (ring_frames > min_ring_frames && ring_frames * src->frame_size > max_ring_bytes)
        ring_frames >>= 1;
    if (src->ring.init(ring_frames, src->frame_size) < 0) return fail_memory(why, why_size);

    uint32_t stage_size = read_chunk_frames;
    if (src->file_rate == fmt->rate) {
        src->in_exact = new (std::nothrow) double[size_t(read_chunk_frames) * fch];
        if (src->in_exact == nullptr) return fail_memory(why, why_size);
    } else {
        src->ratio = double(fmt->rate) / double(src->file_rate);
        if (src_is_valid_ratio(src->ratio) == 0) {
            playback_set_why(
                why, why_size,
                "the file's rate %u Hz is too far from the sink's %u Hz (at most 256 times)",
                src->file_rate, fmt->rate);
            return -EINVAL;
        }
        src->in_buf = new (std::nothrow) float[size_t(read_chunk_frames) * fch];
        src->out_buf = new (std::nothrow) float[size_t(out_chunk_frames) * fch];
        if (src->in_buf == nullptr || src->out_buf == nullptr) return fail_memory(why, why_size);
        int serr = 0;
        src->resampler = src_new(SRC_SINC_FASTEST, int(fch), &serr);
        if (src->resampler == nullptr) {
            playback_set_why(why, why_size, "%s", src_strerror(serr));
            // For a known converter and 1 to 64 channels only memory can fail.
            return -ENOMEM;
        }
        stage_size = out_chunk_frames;
        // The resampler reaches a few dozen frames of the lower rate ahead.
        src->tail_limit =
            uint64_t(read_chunk_frames) * ((src->file_rate + fmt->rate - 1) / fmt->rate);
    }
    src->stage = new (std::nothrow) uint8_t[size_t(stage_size) * src->frame_size];
    if (src->stage == nullptr) return fail_memory(why, why_size);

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
        // named here, so that the name is there once the caller has the thread
        pthread_setname_np(src->feeder.native_handle(), "ox-playback");
    } catch (const std::system_error &e) {
        char buf[128];
        playback_set_why(why, why_size, "the feeder thread could not be started: %s",
                         strerror_text(strerror_r(e.code().value(), buf, sizeof(buf)), buf));
        err = -EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

} // namespace

ox_playback_source *ox_playback_source_new_tone(const ox_playback_format *fmt, double freq_hz,
                                                char *why, size_t why_size) {
    int err = check_format(fmt, why, why_size);
    const double hz = freq_hz == 0 ? default_tone_hz : freq_hz;
    if (err == 0 && !std::isfinite(hz)) {
        playback_set_why(why, why_size, "tone %g Hz is not a frequency", hz);
        err = -EINVAL;
    } else if (err == 0 && hz < 0) {
        playback_set_why(why, why_size, "tone %g Hz is negative", hz);
        err = -EINVAL;
    } else if (err == 0 && hz >= fmt->rate / 2.0) {
        // At half the rate the sine is sampled at its zeros: silence.
        playback_set_why(why, why_size, "tone %g Hz is not below half the sink's rate (%g Hz)", hz,
                         fmt->rate / 2.0);
        err = -EINVAL;
    }
    if (err != 0) {
        errno = -err;
        return nullptr;
    }
    ox_playback_source *src = source_alloc(fmt, SOURCE_TONE);
    if (src == nullptr) {
        errno = -fail_memory(why, why_size);
        return nullptr;
    }
    src->step = hz / fmt->rate;
    return src;
}

ox_playback_source *ox_playback_source_new_silence(const ox_playback_format *fmt, char *why,
                                                   size_t why_size) {
    ox_playback_source *src = ox_playback_source_new_tone(fmt, default_tone_hz, why, why_size);
    if (src != nullptr) src->step = 0; // a sine held at its zero
    return src;
}

ox_playback_source *ox_playback_source_new_file(const ox_playback_format *fmt, const char *path,
                                                char *why, size_t why_size) {
    int err = check_format(fmt, why, why_size);
    if (err == 0 && path == nullptr) {
        playback_set_why(why, why_size, "no file given");
        err = -EINVAL;
    }
    if (err != 0) {
        errno = -err;
        return nullptr;
    }
    ox_playback_source *src = source_alloc(fmt, SOURCE_FILE);
    if (src == nullptr) {
        errno = -fail_memory(why, why_size);
        return nullptr;
    }
    err = setup_file(src, fmt, path, why, why_size);
    if (err != 0) {
        ox_playback_source_free(src);
        errno = -err;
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
    return src->done.load(std::memory_order_acquire) && src->ring.empty();
}

bool ox_playback_source_failed(const ox_playback_source *src, char *why, size_t why_size) {
    if (!src->failed.load(std::memory_order_acquire)) return false;
    playback_set_why(why, why_size, "%s", src->fail_text);
    return true;
}

uint64_t ox_playback_source_length(const ox_playback_source *src) {
    return src->length;
}

uint64_t ox_playback_source_position(const ox_playback_source *src) {
    return src->played.load(std::memory_order_relaxed);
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
    delete[] src->stage;
    delete[] src->out_buf;
    delete[] src->in_buf;
    delete[] src->in_exact;
    delete src;
}

uint32_t ox_playback_sample_size(uint32_t format) {
    const ox_playback_sample_info *info = ox_playback_sample_info_find(format);
    return info != nullptr ? info->size : 0;
}
