#include "playback/tap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "kel/param/audio/raw-types.h"
#include "kel/param/audio/raw.h"
#include "playback/convert.h"
#include "playback/file-open.h"
#include "ring.h"

namespace {

constexpr uint32_t max_channels = ox_playback_max_channels;
constexpr uint32_t ring_min_pushes = 8;
// The reader's unit of work on one tap: bounds its scratch buffer, how long
// the peaks lag behind and how long one tap keeps the others waiting.
constexpr uint32_t chunk_frames = 1024;
// How long the reader sleeps when every ring is empty: a small part of what
// a ring holds even at its bound.
constexpr auto reader_poll = std::chrono::milliseconds(2);

enum byte_order { ORDER_NONE, ORDER_LITTLE, ORDER_BIG };
constexpr byte_order host_order =
    std::endian::native == std::endian::big ? ORDER_BIG : ORDER_LITTLE;

enum write_kind { WRITE_RAW, WRITE_INT, WRITE_FLOAT, WRITE_DOUBLE };

// How a sink format goes to a file: the subtypes that hold its values
// exactly, preferred first, and the one whose bytes are the sink's own.
struct record_row {
    uint32_t format;
    int subtypes[2]; // 0 ends
    int raw_subtype; // 0: none
    byte_order order;
};

constexpr record_row record_rows[] = {
    {KEL_AUDIO_FORMAT_S8, {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8}, SF_FORMAT_PCM_S8, ORDER_NONE},
    {KEL_AUDIO_FORMAT_U8, {SF_FORMAT_PCM_U8, SF_FORMAT_PCM_S8}, SF_FORMAT_PCM_U8, ORDER_NONE},
    {KEL_AUDIO_FORMAT_S16_LE, {SF_FORMAT_PCM_16}, SF_FORMAT_PCM_16, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_S16_BE, {SF_FORMAT_PCM_16}, SF_FORMAT_PCM_16, ORDER_BIG},
    {KEL_AUDIO_FORMAT_U16_LE, {SF_FORMAT_PCM_16}, 0, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_S24_32_LE, {SF_FORMAT_PCM_24, SF_FORMAT_PCM_32}, 0, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_S24_32_BE, {SF_FORMAT_PCM_24, SF_FORMAT_PCM_32}, 0, ORDER_BIG},
    {KEL_AUDIO_FORMAT_S32_LE, {SF_FORMAT_PCM_32}, SF_FORMAT_PCM_32, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_S32_BE, {SF_FORMAT_PCM_32}, SF_FORMAT_PCM_32, ORDER_BIG},
    {KEL_AUDIO_FORMAT_U32_LE, {SF_FORMAT_PCM_32}, 0, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_U32_BE, {SF_FORMAT_PCM_32}, 0, ORDER_BIG},
    {KEL_AUDIO_FORMAT_S24_LE, {SF_FORMAT_PCM_24}, SF_FORMAT_PCM_24, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_S24_BE, {SF_FORMAT_PCM_24}, SF_FORMAT_PCM_24, ORDER_BIG},
    {KEL_AUDIO_FORMAT_U24_LE, {SF_FORMAT_PCM_24}, 0, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_F32_LE, {SF_FORMAT_FLOAT}, SF_FORMAT_FLOAT, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_F32_BE, {SF_FORMAT_FLOAT}, SF_FORMAT_FLOAT, ORDER_BIG},
    {KEL_AUDIO_FORMAT_F64_LE, {SF_FORMAT_DOUBLE}, SF_FORMAT_DOUBLE, ORDER_LITTLE},
    {KEL_AUDIO_FORMAT_F64_BE, {SF_FORMAT_DOUBLE}, SF_FORMAT_DOUBLE, ORDER_BIG},
    {KEL_AUDIO_FORMAT_ULAW, {SF_FORMAT_ULAW}, SF_FORMAT_ULAW, ORDER_NONE},
    {KEL_AUDIO_FORMAT_ALAW, {SF_FORMAT_ALAW}, SF_FORMAT_ALAW, ORDER_NONE},
};

// Containers whose data is the samples as they are, one after another, so
// that bytes of the same subtype and byte order can be written untouched.
constexpr int plain_containers[] = {SF_FORMAT_WAV,  SF_FORMAT_WAVEX, SF_FORMAT_W64, SF_FORMAT_RF64,
                                    SF_FORMAT_AIFF, SF_FORMAT_AU,    SF_FORMAT_CAF, SF_FORMAT_RAW};

// Second names of containers, for extensions the major-format table lists
// under another name.
constexpr struct {
    const char *ext;
    const char *table_ext;
} extension_aliases[] = {
    {"ogg", "oga"},   {"opus", "oga"}, {"aif", "aiff"},
    {"aifc", "aiff"}, {"snd", "au"},   {"mp3", "m1a"},
};

// Channel positions as libsndfile names them in maps it writes: the front
// three under their plain names, the only ones its WAV writer takes.
constexpr struct {
    uint32_t position;
    int map;
} channel_maps[] = {
    {KEL_AUDIO_CHANNEL_MONO, SF_CHANNEL_MAP_MONO},
    {KEL_AUDIO_CHANNEL_FL, SF_CHANNEL_MAP_LEFT},
    {KEL_AUDIO_CHANNEL_FR, SF_CHANNEL_MAP_RIGHT},
    {KEL_AUDIO_CHANNEL_FC, SF_CHANNEL_MAP_CENTER},
    {KEL_AUDIO_CHANNEL_LFE, SF_CHANNEL_MAP_LFE},
    {KEL_AUDIO_CHANNEL_RL, SF_CHANNEL_MAP_REAR_LEFT},
    {KEL_AUDIO_CHANNEL_RR, SF_CHANNEL_MAP_REAR_RIGHT},
    {KEL_AUDIO_CHANNEL_RC, SF_CHANNEL_MAP_REAR_CENTER},
    {KEL_AUDIO_CHANNEL_FLC, SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER},
    {KEL_AUDIO_CHANNEL_FRC, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER},
    {KEL_AUDIO_CHANNEL_SL, SF_CHANNEL_MAP_SIDE_LEFT},
    {KEL_AUDIO_CHANNEL_SR, SF_CHANNEL_MAP_SIDE_RIGHT},
    {KEL_AUDIO_CHANNEL_TC, SF_CHANNEL_MAP_TOP_CENTER},
    {KEL_AUDIO_CHANNEL_TFL, SF_CHANNEL_MAP_TOP_FRONT_LEFT},
    {KEL_AUDIO_CHANNEL_TFR, SF_CHANNEL_MAP_TOP_FRONT_RIGHT},
    {KEL_AUDIO_CHANNEL_TFC, SF_CHANNEL_MAP_TOP_FRONT_CENTER},
    {KEL_AUDIO_CHANNEL_TRL, SF_CHANNEL_MAP_TOP_REAR_LEFT},
    {KEL_AUDIO_CHANNEL_TRR, SF_CHANNEL_MAP_TOP_REAR_RIGHT},
    {KEL_AUDIO_CHANNEL_TRC, SF_CHANNEL_MAP_TOP_REAR_CENTER},
};

// What the check settled for a recording.
struct record_plan {
    int major;
    int subtype;
    const record_row *row;
};

} // namespace

struct ox_tap {
    const ox_playback_sample_info *sample;
    uint32_t channels;
    uint32_t frame_size;

    // Frames of the sink format: the data thread produces, the reader
    // consumes; what it consumed is the count of frames analysed.
    ox::spsc_ring<uint8_t> ring;
    std::atomic<uint64_t> frames;  // written by the data thread only
    std::atomic<uint64_t> dropped; // written by the data thread only

    // Peaks: kept by the reader in `peak_local`, published after each chunk.
    double peak_local[max_channels];
    std::atomic<double> peak[max_channels];

    // Recording, reader side (the main thread opens and closes around it).
    std::string path;
    int fd;
    bool created;
    SNDFILE *sf;
    write_kind kind;
    bool swap;        // float samples need their bytes reversed for the host
    uint8_t *scratch; // chunk_frames * channels values of up to 8 bytes
    bool failed;

    // The reader serving the tap and its place in the reader's list (guarded
    // by the reader's lock). Null once the reader has let go of it.
    ox_tap_reader *owner;
    ox_tap *prev, *next;

    // The first write error (main thread and reader only).
    mutable std::mutex lock;
    int error;
    char why[sizeof(ox_tap_stats::why)];
};

struct ox_tap_reader {
    std::mutex lock;
    std::condition_variable wake; // to the reader: a first tap, or stop
    std::condition_variable done; // to the main thread: `busy` was let go
    ox_tap *first, *last;         // in the order the taps came
    ox_tap *busy;                 // the tap whose chunk the reader is taking, or null
    bool stop;
    std::thread thread; // [main] started with the first tap
};

namespace {

bool format_usable(const ox_playback_format *fmt) {
    return fmt != nullptr && ox_playback_sample_info_find(fmt->format) != nullptr &&
           fmt->rate > 0 && fmt->channels > 0 && fmt->channels <= max_channels;
}

const record_row *record_row_find(uint32_t format) {
    for (const auto &row : record_rows)
        if (row.format == format) return &row;
    return nullptr;
}

// The format's name in this machine's byte order where it has one ("F32"),
// else its explicit one ("F32BE").
const char *format_name(uint32_t format) {
    const char *name = "unknown";
    for (const kel_type_info *t = kel_type_audio_format; t->name != nullptr; t++) {
        if (t->type != format) continue;
        const char *s = kel_type_short_name(t->name);
        size_t n = strlen(s);
        if (n < 2 || strcmp(s + n - 2, "OE") != 0) name = s;
    }
    return name;
}

// The major format libsndfile lists for `ext`, or 0.
int major_for_extension(const char *ext) {
    for (const auto &a : extension_aliases)
        if (strcasecmp(ext, a.ext) == 0) ext = a.table_ext;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    for (int i = 0; i < count; i++) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) != 0) continue;
        if (info.extension != nullptr && strcasecmp(info.extension, ext) == 0)
            return info.format & SF_FORMAT_TYPEMASK;
    }
    return 0;
}

bool format_fits(int format, uint32_t rate, uint32_t channels) {
    SF_INFO info{};
    info.format = format;
    info.samplerate = int(rate);
    info.channels = int(channels);
    return sf_format_check(&info) == SF_TRUE;
}

// The sink's positions as a channel map, false when one has no counterpart.
bool channel_map(const ox_playback_format *fmt, int *map) {
    if (!fmt->has_position) return false;
    for (uint32_t c = 0; c < fmt->channels; c++) {
        auto it = std::find_if(std::begin(channel_maps), std::end(channel_maps),
                               [&](const auto &m) { return m.position == fmt->position[c]; });
        if (it == std::end(channel_maps)) return false;
        map[c] = it->map;
    }
    return true;
}

// The extension and format part of the check; fills `plan`.
int plan_record(const char *path, const ox_playback_format *fmt, record_plan *plan, char *why,
                size_t why_size) {
    if (path == nullptr || *path == '\0') {
        playback_set_why(why, why_size, "no path to record to");
        return -EINVAL;
    }
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    const char *dot = strrchr(base, '.');
    if (dot == nullptr || dot == base || dot[1] == '\0') {
        playback_set_why(why, why_size, "%s: no extension to choose a container by", path);
        return -EINVAL;
    }
    const char *ext = dot + 1;
    *plan = {};
    plan->major = major_for_extension(ext);
    if (plan->major == 0) {
        playback_set_why(why, why_size, "%s: no container for extension .%s", path, ext);
        return -EINVAL;
    }
    if (fmt == nullptr) return 0;
    if (!format_usable(fmt)) {
        playback_set_why(why, why_size, "%s: the sink format is unusable", path);
        return -EINVAL;
    }
    plan->row = record_row_find(fmt->format);
    // WAV keeps no positions; its extensible variant, which players expect
    // beyond two channels anyway, does.
    int map[max_channels];
    if (plan->major == SF_FORMAT_WAV && fmt->channels > 2 && channel_map(fmt, map))
        plan->major = SF_FORMAT_WAVEX;
    bool holds_samples = false;
    for (int sub : plan->row->subtypes) {
        if (sub == 0) break;
        // The samples alone first (one channel at a common rate), so that the
        // reason names what does not fit.
        if (!format_fits(plan->major | sub, 48000, 1)) continue;
        holds_samples = true;
        if (format_fits(plan->major | sub, fmt->rate, fmt->channels)) {
            plan->subtype = sub;
            return 0;
        }
    }
    const char *name = format_name(fmt->format);
    if (!holds_samples)
        playback_set_why(why, why_size, "%s: %s can't hold %s samples", path, ext, name);
    else if (!std::any_of(
                 std::begin(plan->row->subtypes), std::end(plan->row->subtypes), [&](int sub) {
                     return sub != 0 && format_fits(plan->major | sub, 48000, fmt->channels);
                 }))
        playback_set_why(why, why_size, "%s: %s can't hold %u channels", path, ext, fmt->channels);
    else
        playback_set_why(why, why_size, "%s: %s can't hold %s samples at %u Hz", path, ext, name,
                         fmt->rate);
    return -EINVAL;
}

// Whether a new file can be made at `path`, without making it.
int check_path(const char *path, char *why, size_t why_size) {
    struct stat st;
    int err = 0;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            err = EISDIR;
        else if (access(path, W_OK) != 0)
            err = errno;
    } else if (errno == ENOENT) {
        char dir[PATH_MAX] = ".";
        const char *slash = strrchr(path, '/');
        size_t n = slash != nullptr ? size_t(slash - path) + 1 : 0;
        if (n >= sizeof(dir)) {
            err = ENAMETOOLONG;
        } else if (n > 0) {
            memcpy(dir, path, n);
            dir[n] = '\0';
        }
        if (err == 0 && access(dir, W_OK | X_OK) != 0) err = errno;
    } else {
        err = errno;
    }
    if (err != 0) playback_set_why(why, why_size, "%s: %s", path, strerror(err));
    return -err;
}

bool is_g711(int subtype) {
    return subtype == SF_FORMAT_ULAW || subtype == SF_FORMAT_ALAW;
}

bool is_plain(int major) {
    return std::find(std::begin(plain_containers), std::end(plain_containers), major) !=
           std::end(plain_containers);
}

// Opens the file of `plan` and settles how frames are written to it.
int open_record(ox_tap *tap, const ox_playback_format *fmt, const record_plan &plan, char *why,
                size_t why_size) {
    const char *path = tap->path.c_str();
    // never a FIFO, nor a file the run reads
    char reason[128] = "";
    int fd = ox_open_record_file(path, &tap->created, reason, sizeof(reason));
    if (fd < 0) {
        playback_set_why(why, why_size, "%s: %s", path, reason);
        return -fd;
    }
    tap->fd = fd;

    SF_INFO info{};
    info.format = plan.major | plan.subtype;
    info.samplerate = int(fmt->rate);
    info.channels = int(fmt->channels);
    errno = 0;
    // The descriptor stays ours, closed in free on every path.
    tap->sf = sf_open_fd(tap->fd, SFM_WRITE, &info, SF_FALSE);
    if (tap->sf == nullptr) {
        int err = sf_error(nullptr) == SF_ERR_SYSTEM && errno != 0 ? errno : EINVAL;
        playback_set_why(why, why_size, "%s: %s", path, sf_strerror(nullptr));
        return err;
    }
    int map[max_channels];
    if (channel_map(fmt, map))
        sf_command(tap->sf, SFC_SET_CHANNEL_MAP_INFO, map, int(fmt->channels * sizeof(int)));

    const record_row &row = *plan.row;
    bool file_swapped = sf_command(tap->sf, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    byte_order file_order =
        file_swapped ? (host_order == ORDER_BIG ? ORDER_LITTLE : ORDER_BIG) : host_order;
    bool same_bytes =
        plan.subtype == row.raw_subtype &&
        (is_g711(plan.subtype) ||
         (is_plain(plan.major) && (row.order == ORDER_NONE || row.order == file_order)));
    if (same_bytes)
        tap->kind = WRITE_RAW;
    else if (plan.subtype == SF_FORMAT_FLOAT)
        tap->kind = WRITE_FLOAT;
    else if (plan.subtype == SF_FORMAT_DOUBLE)
        tap->kind = WRITE_DOUBLE;
    else
        tap->kind = WRITE_INT;
    tap->swap = row.order != host_order;
    if (tap->kind != WRITE_RAW) {
        tap->scratch = new (std::nothrow) uint8_t[size_t(chunk_frames) * tap->channels * 8];
        if (tap->scratch == nullptr) {
            playback_set_why(why, why_size, "out of memory");
            return ENOMEM;
        }
    }
    return 0;
}

void fail(ox_tap *tap, int err, const char *text) {
    tap->failed = true;
    std::lock_guard<std::mutex> lk(tap->lock);
    if (tap->error != 0) return;
    tap->error = -err;
    snprintf(tap->why, sizeof(tap->why), "%s: %s", tap->path.c_str(), text);
}

int32_t to_int32(double v) {
    double s = v * 2147483648.0;
    if (s >= 2147483647.0) return INT32_MAX;
    if (s <= -2147483648.0) return INT32_MIN;
    return int32_t(s);
}

// The `n` float samples at `p` in the host's byte order: as they are, or
// with each one's bytes reversed into the tap's scratch buffer.
template <class T>
const T *host_floats(ox_tap *tap, const uint8_t *p, size_t n) {
    if (!tap->swap) return reinterpret_cast<const T *>(p);
    uint8_t *dst = tap->scratch;
    for (size_t i = 0; i < n; i++, p += sizeof(T), dst += sizeof(T))
        for (size_t b = 0; b < sizeof(T); b++)
            dst[b] = p[sizeof(T) - 1 - b];
    return reinterpret_cast<const T *>(tap->scratch);
}

// [reader] Writes `n` frames at `p`; samples stay bit for bit what they are.
void record(ox_tap *tap, const uint8_t *p, uint32_t n) {
    const size_t samples = size_t(n) * tap->channels;
    sf_count_t want = n, done = 0;
    errno = 0;
    switch (tap->kind) {
    case WRITE_RAW:
        want = sf_count_t(n) * tap->frame_size;
        done = sf_write_raw(tap->sf, p, want);
        break;
    case WRITE_INT: {
        auto *d = reinterpret_cast<int *>(tap->scratch);
        const ox_playback_load_fn load = tap->sample->load;
        const uint32_t size = tap->sample->size;
        for (size_t i = 0; i < samples; i++, p += size)
            d[i] = to_int32(load(p));
        done = sf_writef_int(tap->sf, d, n);
        break;
    }
    case WRITE_FLOAT:
        done = sf_writef_float(tap->sf, host_floats<float>(tap, p, samples), n);
        break;
    case WRITE_DOUBLE:
        done = sf_writef_double(tap->sf, host_floats<double>(tap, p, samples), n);
        break;
    }
    if (done != want) fail(tap, errno != 0 ? errno : EIO, sf_strerror(tap->sf));
}

// [reader] Takes up to one chunk from the ring; returns the frames taken. The
// main thread takes the rest this way once the tap is off its reader.
uint32_t take(ox_tap *tap) {
    const auto in = tap->ring.peek(chunk_frames);
    const uint32_t n = uint32_t(in.contiguous());
    if (n == 0) return 0;
    const uint8_t *p = in.item(0);

    // The peaks in locals: the samples are bytes, which may alias anything.
    const ox_playback_load_fn load = tap->sample->load;
    const uint32_t size = tap->sample->size, channels = tap->channels;
    double peak[max_channels];
    std::copy_n(tap->peak_local, channels, peak);
    const uint8_t *s = p;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t c = 0; c < channels; c++, s += size)
            peak[c] = std::max(peak[c], std::fabs(load(s)));
    for (uint32_t c = 0; c < channels; c++) {
        tap->peak_local[c] = peak[c];
        tap->peak[c].store(peak[c], std::memory_order_relaxed);
    }

    if (tap->sf != nullptr && !tap->failed) record(tap, p, n);
    tap->ring.consume(n);
    return n;
}

// [reader] Rounds of one chunk from every tap, the lock let go while taking:
// the main thread may add or remove taps meanwhile, but removes none while it
// is `busy`, so the tap's `next` is still good afterwards.
void reader_main(ox_tap_reader *rd) {
    pthread_setname_np(pthread_self(), "ox-tap");
    std::unique_lock<std::mutex> lk(rd->lock);
    while (!rd->stop) {
        if (rd->first == nullptr) {
            rd->wake.wait(lk, [rd] { return rd->stop || rd->first != nullptr; });
            continue;
        }
        bool took = false;
        for (ox_tap *t = rd->first; t != nullptr && !rd->stop; t = t->next) {
            rd->busy = t;
            lk.unlock();
            took |= take(t) > 0;
            lk.lock();
            rd->busy = nullptr;
            rd->done.notify_all();
        }
        if (!took) rd->wake.wait_for(lk, reader_poll, [rd] { return rd->stop; });
    }
}

// [main] Starts the reader's thread unless it runs already.
int reader_start(ox_tap_reader *rd, char *why, size_t why_size) {
    if (rd->thread.joinable()) return 0;
    // The reader must not take the process's signals: they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = 0;
    try {
        rd->thread = std::thread(reader_main, rd);
    } catch (const std::system_error &) {
        err = EAGAIN;
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) playback_set_why(why, why_size, "the taps' reader thread could not be started");
    return err;
}

// [main] Appends the tap to its reader's round.
void reader_attach(ox_tap_reader *rd, ox_tap *tap) {
    {
        std::lock_guard<std::mutex> lk(rd->lock);
        tap->owner = rd;
        tap->prev = rd->last;
        tap->next = nullptr;
        (rd->last != nullptr ? rd->last->next : rd->first) = tap;
        rd->last = tap;
    }
    rd->wake.notify_one();
}

// [main] Takes the tap out of its reader's round once the reader is not
// working on it; the reader never sees it again.
void reader_detach(ox_tap *tap) {
    ox_tap_reader *rd = tap->owner;
    if (rd == nullptr) return;
    std::unique_lock<std::mutex> lk(rd->lock);
    rd->done.wait(lk, [rd, tap] { return rd->busy != tap; });
    (tap->prev != nullptr ? tap->prev->next : rd->first) = tap->next;
    (tap->next != nullptr ? tap->next->prev : rd->last) = tap->prev;
    tap->owner = nullptr;
    tap->prev = tap->next = nullptr;
}

uint64_t ring_frames_for(uint32_t frame_size, uint32_t rate, uint32_t max_cycle_frames) {
    uint64_t want = std::max(uint64_t(max_cycle_frames) * ring_min_pushes, uint64_t(rate) / 2);
    uint64_t frames = std::bit_ceil(want);
    while (frames > 1 && frames * frame_size > OX_TAP_RING_MAX_BYTES)
        frames >>= 1;
    return frames;
}

void snapshot(const ox_tap *tap, ox_tap_stats *st) {
    *st = {};
    st->analysed = tap->ring.consumed();
    st->frames = tap->frames.load(std::memory_order_relaxed);
    st->dropped = tap->dropped.load(std::memory_order_relaxed);
    st->channels = tap->channels;
    for (uint32_t c = 0; c < tap->channels; c++)
        st->peak[c] = tap->peak[c].load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(tap->lock);
    st->error = tap->error;
    if (tap->error != 0) memcpy(st->why, tap->why, sizeof(st->why));
}

// Closes the file; the first error of the whole recording wins.
void close_record(ox_tap *tap) {
    if (tap->sf != nullptr) {
        // Some encoders write nothing at all until the first frame: an empty
        // recording still gets its header.
        if (tap->ring.consumed() == 0) sf_command(tap->sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        int err = sf_close(tap->sf);
        tap->sf = nullptr;
        if (err != 0) fail(tap, EIO, sf_error_number(err));
    }
    if (tap->fd >= 0) {
        if (close(tap->fd) != 0) fail(tap, errno, strerror(errno));
        tap->fd = -1;
    }
}

void destroy(ox_tap *tap) {
    delete[] tap->scratch;
    delete tap;
}

} // namespace

int ox_tap_check_record(const char *path, const ox_playback_format *fmt, char *why,
                        size_t why_size) {
    record_plan plan;
    int res = plan_record(path, fmt, &plan, why, why_size);
    if (res < 0) return res;
    return check_path(path, why, why_size);
}

ox_tap_reader *ox_tap_reader_new() {
    ox_tap_reader *rd = new (std::nothrow) ox_tap_reader{};
    if (rd == nullptr) errno = ENOMEM;
    return rd;
}

void ox_tap_reader_free(ox_tap_reader *reader) {
    if (reader == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(reader->lock);
        reader->stop = true;
    }
    reader->wake.notify_all();
    if (reader->thread.joinable()) reader->thread.join();
    // Taps still here would otherwise point at freed memory: ox_tap_free
    // then takes their rest on its own.
    for (ox_tap *t = reader->first; t != nullptr; t = t->next)
        t->owner = nullptr;
    delete reader;
}

ox_tap *ox_tap_new(ox_tap_reader *reader, const ox_playback_format *fmt, uint32_t max_cycle_frames,
                   const char *record_path, char *why, size_t why_size) {
    if (reader == nullptr) {
        playback_set_why(why, why_size, "no reader for a tap");
        errno = EINVAL;
        return nullptr;
    }
    if (!format_usable(fmt) || max_cycle_frames == 0) {
        playback_set_why(why, why_size, "unusable sink format for a tap");
        errno = EINVAL;
        return nullptr;
    }
    record_plan plan{};
    if (record_path != nullptr) {
        int res = plan_record(record_path, fmt, &plan, why, why_size);
        if (res == 0) res = check_path(record_path, why, why_size);
        if (res < 0) {
            errno = -res;
            return nullptr;
        }
    }

    ox_tap *tap = new (std::nothrow) ox_tap{};
    if (tap == nullptr) {
        playback_set_why(why, why_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    tap->fd = -1;
    tap->sample = ox_playback_sample_info_find(fmt->format);
    tap->channels = fmt->channels;
    tap->frame_size = tap->sample->size * fmt->channels;
    int err = tap->ring.init(ring_frames_for(tap->frame_size, fmt->rate, max_cycle_frames),
                             tap->frame_size);
    if (err < 0) {
        playback_set_why(why, why_size, "out of memory");
        err = ENOMEM;
    }
    if (err == 0 && record_path != nullptr) {
        try {
            tap->path = record_path;
            err = open_record(tap, fmt, plan, why, why_size);
        } catch (const std::bad_alloc &) {
            playback_set_why(why, why_size, "out of memory");
            err = ENOMEM;
        }
    }

    if (err == 0) err = reader_start(reader, why, why_size);
    if (err != 0) {
        close_record(tap);
        if (tap->created) unlink(tap->path.c_str());
        destroy(tap);
        errno = err;
        return nullptr;
    }
    reader_attach(reader, tap);
    return tap;
}

void ox_tap_push(ox_tap *tap, const void *data, uint32_t frames) {
    if (frames == 0) return;
    // Only the reader frees space meanwhile, so all of `n` fits below.
    const uint32_t n = uint32_t(std::min(tap->ring.space(), size_t(frames)));
    // The counts before the frames, so that a snapshot never sees more
    // frames analysed than pushed.
    tap->frames.store(tap->frames.load(std::memory_order_relaxed) + frames,
                      std::memory_order_relaxed);
    if (n < frames)
        tap->dropped.store(tap->dropped.load(std::memory_order_relaxed) + (frames - n),
                           std::memory_order_relaxed);
    tap->ring.push(static_cast<const uint8_t *>(data), n);
}

uint32_t ox_tap_capacity(const ox_tap *tap) {
    return uint32_t(tap->ring.capacity());
}

void ox_tap_get_stats(const ox_tap *tap, ox_tap_stats *stats) {
    snapshot(tap, stats);
}

int ox_tap_free(ox_tap *tap, ox_tap_stats *final) {
    if (tap == nullptr) return 0;
    reader_detach(tap);
    // No push runs any more, so what is in the ring is the rest.
    while (take(tap) > 0) {
    }
    close_record(tap);
    int err = tap->error;
    if (final != nullptr) snapshot(tap, final);
    destroy(tap);
    return err;
}
