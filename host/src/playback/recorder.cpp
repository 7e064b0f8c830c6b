#include "playback/recorder.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sndfile.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kel/param/audio/raw-types.h"
#include "kel/param/audio/raw.h"
#include "playback/convert.h"
#include "playback/file-open.h"

namespace {

constexpr uint32_t max_channels = ox_playback_max_channels;
// The most frames converted at once: bounds the scratch buffer.
constexpr uint32_t scratch_frames = 1024;

enum byte_order { ORDER_NONE, ORDER_LITTLE, ORDER_BIG };
constexpr byte_order host_order =
    std::endian::native == std::endian::big ? ORDER_BIG : ORDER_LITTLE;

// How frames reach libsndfile: as the file's bytes, as 32-bit codes, as the
// sink's own floats or doubles, or as floats for a lossy encoder.
enum write_kind { WRITE_RAW, WRITE_INT, WRITE_FLOAT, WRITE_DOUBLE, WRITE_TO_FLOAT };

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

// Lossy encoders and what they take: every sample format goes to them as
// float. The rates are libsndfile's own limits for Opus and MPEG layer III
// and the encoder's for Vorbis.
constexpr uint32_t opus_rates[] = {8000, 12000, 16000, 24000, 48000};
constexpr uint32_t mp3_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

struct lossy_row {
    int major;
    int subtype;
    const char *ext; // the extension that picks it within its container; null: any
    const char *name;
    const uint32_t *rates; // the rates taken, or null for 1 to max_rate
    size_t n_rates;
    uint32_t max_rate;
    uint32_t max_channels;
};

constexpr lossy_row lossy_rows[] = {
    {SF_FORMAT_OGG, SF_FORMAT_OPUS, "opus", "Opus", opus_rates, std::size(opus_rates), 0, 255},
    {SF_FORMAT_OGG, SF_FORMAT_VORBIS, nullptr, "Vorbis", nullptr, 0, 255999, 255},
    {SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, nullptr, "MPEG layer III", mp3_rates,
     std::size(mp3_rates), 0, 2},
};

// Where Vorbis (and Opus, which follows it) puts the channels of 3 to 8:
// players take a file's channels in this order, whatever the sink's was.
constexpr uint32_t FL = KEL_AUDIO_CHANNEL_FL, FR = KEL_AUDIO_CHANNEL_FR, FC = KEL_AUDIO_CHANNEL_FC,
                   LFE = KEL_AUDIO_CHANNEL_LFE, RL = KEL_AUDIO_CHANNEL_RL,
                   RR = KEL_AUDIO_CHANNEL_RR, RC = KEL_AUDIO_CHANNEL_RC, SL = KEL_AUDIO_CHANNEL_SL,
                   SR = KEL_AUDIO_CHANNEL_SR;
constexpr uint32_t vorbis_layouts[][8] = {
    {FL, FC, FR},                     // 3
    {FL, FR, RL, RR},                 // 4
    {FL, FC, FR, RL, RR},             // 5
    {FL, FC, FR, RL, RR, LFE},        // 6
    {FL, FC, FR, SL, SR, RC, LFE},    // 7
    {FL, FC, FR, SL, SR, RL, RR, LFE} // 8
};

// Containers whose lengths live in stream headers written at the end, which
// libsndfile cannot rewrite while the file grows (for Ogg, asking it to
// breaks the file).
constexpr int stream_containers[] = {SF_FORMAT_FLAC, SF_FORMAT_OGG, SF_FORMAT_MPEG};

// What the check settled for a recording.
struct record_plan {
    int major;
    int subtype;
    const record_row *row;  // a lossless recording's row
    const lossy_row *lossy; // a lossy one's
};

} // namespace

struct ox_recorder {
    std::string path;
    int fd;
    bool created;
    SNDFILE *sf;
    const ox_playback_sample_info *sample;
    uint32_t channels;
    uint32_t frame_size;
    write_kind kind;
    bool swap;                   // float samples need their bytes reversed for the host
    uint8_t *scratch;            // scratch_frames * channels values of up to 8 bytes
    uint8_t order[max_channels]; // WRITE_TO_FLOAT: the sink channel of each file channel

    uint64_t written;      // frames handed to libsndfile
    bool keeps_header;     // the header can be rewritten as the file grows
    bool ogg;              // the encoder writes Ogg's headers itself
    uint32_t header_every; // frames between header updates
    uint32_t since_header; // frames written since the last one

    int error; // 0, or the negative errno of the first failure
    char why[OX_RECORDER_WHY_MAX];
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

const lossy_row *lossy_row_find(int major, const char *ext) {
    for (const auto &row : lossy_rows)
        if (row.major == major && (row.ext == nullptr || strcasecmp(row.ext, ext) == 0))
            return &row;
    return nullptr;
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

bool lossy_takes_rate(const lossy_row &row, uint32_t rate) {
    if (row.rates == nullptr) return rate >= 1 && rate <= row.max_rate;
    return std::find(row.rates, row.rates + row.n_rates, rate) != row.rates + row.n_rates;
}

// "8000, 12000 or 48000 Hz", or "1 to 255999 Hz".
std::string lossy_rates_text(const lossy_row &row) {
    if (row.rates == nullptr) return "1 to " + std::to_string(row.max_rate) + " Hz";
    std::string text;
    for (size_t i = 0; i < row.n_rates; i++) {
        if (i > 0) text += i + 1 == row.n_rates ? " or " : ", ";
        text += std::to_string(row.rates[i]);
    }
    return text + " Hz";
}

// A lossy encoder's part of the check.
int plan_lossy(const char *path, const ox_playback_format *fmt, record_plan *plan, char *why,
               size_t why_size) {
    const lossy_row &row = *plan->lossy;
    if (fmt->channels > row.max_channels) {
        playback_set_why(why, why_size, "%s: %s takes at most %u channels, not %u", path, row.name,
                         row.max_channels, fmt->channels);
        return -EINVAL;
    }
    if (!lossy_takes_rate(row, fmt->rate)) {
        playback_set_why(why, why_size, "%s: %s takes %s, not %u Hz", path, row.name,
                         lossy_rates_text(row).c_str(), fmt->rate);
        return -EINVAL;
    }
    plan->subtype = row.subtype;
    return 0;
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
    if (plan->major == SF_FORMAT_SD2) {
        // Its resource fork goes to a second file by name, beside the one
        // made here.
        playback_set_why(why, why_size,
                         "%s: sd2 is not recorded (libsndfile writes it by name only)", path);
        return -EINVAL;
    }
    plan->lossy = lossy_row_find(plan->major, ext);
    if (fmt == nullptr) return 0;
    if (!format_usable(fmt)) {
        playback_set_why(why, why_size, "%s: the sink format is unusable", path);
        return -EINVAL;
    }
    if (plan->lossy != nullptr) return plan_lossy(path, fmt, plan, why, why_size);
    if (plan->major == SF_FORMAT_HTK && 10000000 % fmt->rate != 0) {
        // It stores the sample period in whole 100 ns.
        playback_set_why(why, why_size,
                         "%s: htk takes rates of a whole number of 100 ns periods, not %u Hz", path,
                         fmt->rate);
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

template <size_t N>
bool among(const int (&list)[N], int major) {
    return std::find(std::begin(list), std::end(list), major) != std::end(list);
}

// The sink channel of each of a Vorbis or Opus file's channels: the sink's
// positions put in the Vorbis order when they are that layout (sides taking
// the place of the rears up to 5.1), else the sink's own order.
void lossy_order(const ox_playback_format *fmt, const record_plan &plan, uint8_t *order) {
    for (uint32_t c = 0; c < fmt->channels; c++)
        order[c] = uint8_t(c);
    if (plan.major != SF_FORMAT_OGG || !fmt->has_position || fmt->channels < 3 || fmt->channels > 8)
        return;
    const uint32_t *layout = vorbis_layouts[fmt->channels - 3];
    uint8_t found[8];
    for (uint32_t i = 0; i < fmt->channels; i++) {
        const uint32_t *end = fmt->position + fmt->channels;
        const uint32_t *at = std::find(fmt->position, end, layout[i]);
        if (at == end && fmt->channels <= 6 && (layout[i] == RL || layout[i] == RR))
            at = std::find(fmt->position, end, layout[i] == RL ? SL : SR);
        if (at == end) return;
        found[i] = uint8_t(at - fmt->position);
    }
    std::copy_n(found, fmt->channels, order);
}

// How frames of `plan` are written.
write_kind kind_of(const ox_recorder *rec, const record_plan &plan) {
    if (plan.lossy != nullptr) return WRITE_TO_FLOAT;
    const record_row &row = *plan.row;
    bool file_swapped = sf_command(rec->sf, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    byte_order file_order =
        file_swapped ? (host_order == ORDER_BIG ? ORDER_LITTLE : ORDER_BIG) : host_order;
    bool same_bytes =
        plan.subtype == row.raw_subtype &&
        (is_g711(plan.subtype) || (among(plain_containers, plan.major) &&
                                   (row.order == ORDER_NONE || row.order == file_order)));
    if (same_bytes) return WRITE_RAW;
    if (plan.subtype == SF_FORMAT_FLOAT) return WRITE_FLOAT;
    if (plan.subtype == SF_FORMAT_DOUBLE) return WRITE_DOUBLE;
    return WRITE_INT;
}

// Opens the file of `plan` and settles how frames are written to it.
int open_file(ox_recorder *rec, const ox_playback_format *fmt, const record_plan &plan, char *why,
              size_t why_size) {
    const char *path = rec->path.c_str();
    // never a FIFO, nor a file the run reads
    char reason[128] = "";
    int fd = ox_open_record_file(path, &rec->created, reason, sizeof(reason));
    if (fd < 0) {
        playback_set_why(why, why_size, "%s: %s", path, reason);
        return fd;
    }
    rec->fd = fd;

    SF_INFO info{};
    info.format = plan.major | plan.subtype;
    info.samplerate = int(fmt->rate);
    info.channels = int(fmt->channels);
    errno = 0;
    // The descriptor stays ours, closed in close on every path.
    rec->sf = sf_open_fd(rec->fd, SFM_WRITE, &info, SF_FALSE);
    if (rec->sf == nullptr) {
        int err = sf_error(nullptr) == SF_ERR_SYSTEM && errno != 0 ? errno : EINVAL;
        playback_set_why(why, why_size, "%s: %s", path, sf_strerror(nullptr));
        return -err;
    }
    int map[max_channels];
    if (channel_map(fmt, map))
        sf_command(rec->sf, SFC_SET_CHANNEL_MAP_INFO, map, int(fmt->channels * sizeof(int)));

    rec->kind = kind_of(rec, plan);
    lossy_order(fmt, plan, rec->order);
    rec->swap =
        plan.row != nullptr && plan.row->order != host_order && plan.row->order != ORDER_NONE;
    rec->keeps_header = !among(stream_containers, plan.major) && plan.major != SF_FORMAT_RAW;
    rec->ogg = plan.major == SF_FORMAT_OGG;
    rec->header_every =
        std::max<uint32_t>(1, uint32_t(uint64_t(fmt->rate) * OX_RECORDER_HEADER_MS / 1000));
    if (rec->kind != WRITE_RAW) {
        rec->scratch = new (std::nothrow) uint8_t[size_t(scratch_frames) * rec->channels * 8];
        if (rec->scratch == nullptr) {
            playback_set_why(why, why_size, "out of memory");
            return -ENOMEM;
        }
    }
    return 0;
}

// Keeps the first failure of the recording.
void fail(ox_recorder *rec, int err, const char *text) {
    if (rec->error != 0) return;
    rec->error = -err;
    snprintf(rec->why, sizeof(rec->why), "%s: %s", rec->path.c_str(), text);
}

int32_t to_int32(double v) {
    double s = v * 2147483648.0;
    if (s >= 2147483647.0) return INT32_MAX;
    if (s <= -2147483648.0) return INT32_MIN;
    return int32_t(s);
}

// The `n` float samples at `p` in the host's byte order: as they are, or
// with each one's bytes reversed into the scratch buffer.
template <class T>
const T *host_floats(ox_recorder *rec, const uint8_t *p, size_t n) {
    if (!rec->swap) return reinterpret_cast<const T *>(p);
    uint8_t *dst = rec->scratch;
    for (size_t i = 0; i < n; i++, p += sizeof(T), dst += sizeof(T))
        for (size_t b = 0; b < sizeof(T); b++)
            dst[b] = p[sizeof(T) - 1 - b];
    return reinterpret_cast<const T *>(rec->scratch);
}

// Writes at most scratch_frames frames; samples stay bit for bit what they
// are, but for a lossy encoder's floats.
bool write_some(ox_recorder *rec, const uint8_t *p, uint32_t n) {
    const size_t samples = size_t(n) * rec->channels;
    const ox_playback_load_fn load = rec->sample->load;
    const uint32_t size = rec->sample->size;
    sf_count_t want = n, done = 0;
    errno = 0;
    switch (rec->kind) {
    case WRITE_RAW:
        want = sf_count_t(n) * rec->frame_size;
        done = sf_write_raw(rec->sf, p, want);
        break;
    case WRITE_INT: {
        auto *d = reinterpret_cast<int *>(rec->scratch);
        for (size_t i = 0; i < samples; i++, p += size)
            d[i] = to_int32(load(p));
        done = sf_writef_int(rec->sf, d, n);
        break;
    }
    case WRITE_FLOAT:
        done = sf_writef_float(rec->sf, host_floats<float>(rec, p, samples), n);
        break;
    case WRITE_DOUBLE:
        done = sf_writef_double(rec->sf, host_floats<double>(rec, p, samples), n);
        break;
    case WRITE_TO_FLOAT: {
        auto *d = reinterpret_cast<float *>(rec->scratch);
        const uint32_t channels = rec->channels;
        for (size_t i = 0; i < samples; i += channels, p += size_t(channels) * size)
            for (uint32_t c = 0; c < channels; c++)
                d[i + c] = float(load(p + size_t(rec->order[c]) * size));
        done = sf_writef_float(rec->sf, d, n);
        break;
    }
    }
    if (done == want) return true;
    fail(rec, errno != 0 ? errno : EIO, sf_strerror(rec->sf));
    return false;
}

} // namespace

int ox_recorder_check(const char *path, const ox_playback_format *fmt, char *why, size_t why_size) {
    record_plan plan;
    int res = plan_record(path, fmt, &plan, why, why_size);
    if (res < 0) return res;
    return check_path(path, why, why_size);
}

ox_recorder *ox_recorder_open(const char *path, const ox_playback_format *fmt, char *why,
                              size_t why_size) {
    record_plan plan{};
    int res = plan_record(path, fmt, &plan, why, why_size);
    if (res == 0 && fmt == nullptr) {
        playback_set_why(why, why_size, "%s: the sink format is unusable", path);
        res = -EINVAL;
    }
    if (res == 0) res = check_path(path, why, why_size);
    if (res < 0) {
        errno = -res;
        return nullptr;
    }
    ox_recorder *rec = new (std::nothrow) ox_recorder{};
    if (rec == nullptr) {
        playback_set_why(why, why_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    rec->fd = -1;
    rec->sample = ox_playback_sample_info_find(fmt->format);
    rec->channels = fmt->channels;
    rec->frame_size = rec->sample->size * fmt->channels;
    try {
        rec->path = path;
        res = open_file(rec, fmt, plan, why, why_size);
    } catch (const std::bad_alloc &) {
        playback_set_why(why, why_size, "out of memory");
        res = -ENOMEM;
    }
    if (res < 0) {
        ox_recorder_close(rec, true, nullptr, 0);
        errno = -res;
        return nullptr;
    }
    return rec;
}

int ox_recorder_write(ox_recorder *rec, const void *data, uint32_t frames) {
    if (rec->error != 0) return rec->error;
    const auto *p = static_cast<const uint8_t *>(data);
    while (frames > 0) {
        const uint32_t n = rec->kind == WRITE_RAW ? frames : std::min(frames, scratch_frames);
        if (!write_some(rec, p, n)) return rec->error;
        p += size_t(n) * rec->frame_size;
        frames -= n;
        rec->written += n;
        rec->since_header += n;
    }
    // Rewriting the header in place takes no new space, so it cannot fail
    // for a full disk; a failed write has already been reported.
    if (rec->keeps_header && rec->since_header >= rec->header_every) {
        sf_command(rec->sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        rec->since_header = 0;
    }
    return 0;
}

const char *ox_recorder_why(const ox_recorder *rec) {
    return rec->why;
}

int ox_recorder_close(ox_recorder *rec, bool discard, char *why, size_t why_size) {
    if (rec == nullptr) return 0;
    if (rec->sf != nullptr) {
        // Some encoders (FLAC, MPEG) write nothing at all until the first
        // frame: an empty recording still gets its header. Ogg writes its own.
        if (rec->written == 0 && !rec->ogg) sf_command(rec->sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        int err = sf_close(rec->sf);
        rec->sf = nullptr;
        if (err != 0) fail(rec, EIO, sf_error_number(err));
    }
    if (rec->fd >= 0) {
        if (close(rec->fd) != 0) fail(rec, errno, strerror(errno));
        rec->fd = -1;
    }
    if (discard && rec->created) unlink(rec->path.c_str());
    int res = rec->error;
    if (res != 0) playback_set_why(why, why_size, "%s", rec->why);
    delete[] rec->scratch;
    delete rec;
    return res;
}
