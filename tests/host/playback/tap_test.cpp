/*
 * Pushes generated frames through taps as an audio cycle would, and compares the files, counters
 * and peaks that come out with what went in. A push puts frames in the tap's ring, a notice wakes
 * the reader's single thread, the thread measures the frames and records them if there is a path,
 * and freeing the tap takes what is left and closes the file. Readers are made before their taps
 * and freed after them. Further tests count threads, wakes, allocations and locks, and check the
 * load and store functions that the comparisons rest on.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sndfile.h>

#include "sound_files.h"
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alloc_probe.h"
#include "kel/param/audio/raw.h"
#include "playback/convert.h"
#include "playback/source.h"
#include "playback/tap.h"
#include "source_helpers.h"

namespace {

using playbacktest::drain;
using playbacktest::make_format;
using playbacktest::source_ptr;
using ::testing::HasSubstr;

// For taps whose final counters nobody reads. A test that wants them releases the pointer and
// frees the tap itself with a place for the stats.
struct tap_deleter {
    void operator()(ox_tap *t) const { ox_tap_free(t, nullptr); }
};
using tap_ptr = std::unique_ptr<ox_tap, tap_deleter>;

struct reader_deleter {
    void operator()(ox_tap_reader *r) const { ox_tap_reader_free(r); }
};
using reader_ptr = std::unique_ptr<ox_tap_reader, reader_deleter>;

constexpr uint32_t MONO = KEL_AUDIO_CHANNEL_MONO, FL = KEL_AUDIO_CHANNEL_FL,
                   FR = KEL_AUDIO_CHANNEL_FR, FC = KEL_AUDIO_CHANNEL_FC,
                   LFE = KEL_AUDIO_CHANNEL_LFE, RL = KEL_AUDIO_CHANNEL_RL,
                   RR = KEL_AUDIO_CHANNEL_RR, SL = KEL_AUDIO_CHANNEL_SL, SR = KEL_AUDIO_CHANNEL_SR;

// Counts outside the three listed get unknown positions, which suits tests that care about size or
// peaks and not about layout.
std::vector<uint32_t> usual_positions(uint32_t channels) {
    switch (channels) {
    case 1: return {MONO};
    case 2: return {FL, FR};
    case 6: return {FL, FR, FC, LFE, RL, RR};
    default: return std::vector<uint32_t>(channels, KEL_AUDIO_CHANNEL_UNKNOWN);
    }
}

// has_position stays true by default here, even for counts whose positions are unknown.
ox_playback_format make_format(uint32_t format, uint32_t rate, uint32_t channels) {
    return make_format(format, rate, usual_positions(channels));
}

uint32_t frame_size(const ox_playback_format &fmt) {
    return ox_playback_sample_size(fmt.format) * fmt.channels;
}

// Frames of `fmt` where nearly every sample differs, both ends of full scale
// among them.
std::vector<uint8_t> make_frames(const ox_playback_format &fmt, uint32_t frames,
                                 uint32_t seed = 1) {
    const ox_playback_sample_info *info = ox_playback_sample_info_find(fmt.format);
    std::vector<uint8_t> out(size_t(frames) * frame_size(fmt));
    // The unsigned arithmetic wraps by design, which gives the same sequence on each run.
    // Different seeds give different samples, so a file left from another case would not compare
    // equal.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size_t(frames) * fmt.channels; i++) {
        x = x * 1664525u + 1013904223u;
        // The upper 24 bits of x map to -1 up to just below 1, so full scale is put in by hand at
        // i = 5 and i = 11 of each 97 samples. As 97 shares no factor with the channel counts
        // used, the extremes move through the channels.
        double v = i % 97 == 5 ? -1.0 : i % 97 == 11 ? 1.0 : (double(x >> 8) / 8388608.0) - 1.0;
        info->store(v, out.data() + i * info->size);
    }
    return out;
}

// Every sample of `bytes` as the sink format's load gives it.
std::vector<double> loaded(const ox_playback_format &fmt, const std::vector<uint8_t> &bytes) {
    // The expected side of the file comparisons: it holds what the sink's bytes mean after
    // rounding on store, not the values they were made from.
    const ox_playback_sample_info *info = ox_playback_sample_info_find(fmt.format);
    std::vector<double> out(bytes.size() / info->size);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = info->load(bytes.data() + i * info->size);
    return out;
}

// res is what ox_tap_free returned, or a negative errno when no tap could be made, in which case
// the stats stay zero.
struct run_result {
    int res;
    ox_tap_stats stats;
};

// Pushes `bytes` in pushes of `cycle` frames (the last one shorter), then frees.
run_result run(ox_tap_reader *reader, const ox_playback_format &fmt, uint32_t cycle,
               const char *path, const std::vector<uint8_t> &bytes) {
    char why[160] = "";
    ox_tap *tap = ox_tap_new(reader, &fmt, cycle, path, why, sizeof(why));
    // Not a fatal assertion, as those can't be used in a function that returns a value, hence the
    // separate return below.
    EXPECT_NE(tap, nullptr) << why;
    if (tap == nullptr) return {-errno, {}};
    const uint32_t fs = frame_size(fmt), total = uint32_t(bytes.size() / fs);
    // For 845 frames and a cycle of 256 this pushes 256 three times and then 77. It does not wait
    // for the reader, so callers that expect nothing dropped must keep the whole input within the
    // ring, which holds at least half a second for the small formats used here.
    for (uint32_t at = 0; at < total; at += cycle) {
        ox_tap_push(tap, bytes.data() + size_t(at) * fs, std::min(cycle, total - at));
        ox_tap_reader_notify(reader);
    }
    run_result r{};
    // Freeing takes the frames the reader had not reached yet, which is why the callers may expect
    // analysed to equal the frames pushed without waiting first.
    r.res = ox_tap_free(tap, &r.stats);
    return r;
}

struct readback : soundtest::sound {
    std::vector<uint8_t> raw; // the file's sample data as stored
};

// Opens the file twice: once for the decoded samples and once for the stored bytes, since reading
// moves the position in the file.
readback read_file(const std::string &path) {
    readback rb;
    static_cast<soundtest::sound &>(rb) = soundtest::read_sound(path);
    EXPECT_EQ(rb.samples.size(), size_t(rb.info.frames) * size_t(rb.info.channels));
    // Raw bytes only exist for uncompressed data; for the rest this stays empty.
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &rb.info);
    if (sf == nullptr) return rb;
    if ((rb.info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) {
        // Bytes per stored sample. The 8-bit, mu-law and A-law subtypes match no case and keep the
        // 1.
        size_t width = 1;
        switch (rb.info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16: width = 2; break;
        case SF_FORMAT_PCM_24: width = 3; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: width = 4; break;
        case SF_FORMAT_DOUBLE: width = 8; break;
        }
        rb.raw.resize(size_t(rb.info.frames) * rb.info.channels * width);
        // libsndfile counts raw reads in bytes, not in frames or samples, so the size of the
        // buffer is both the request and the expected answer.
        EXPECT_EQ(sf_read_raw(sf, rb.raw.data(), sf_count_t(rb.raw.size())),
                  sf_count_t(rb.raw.size()));
    }
    sf_close(sf);
    return rb;
}

// Sound files written by the tests, in a directory of their own, and the
// reader of the tests' taps.
class TapFiles : public soundtest::ScratchDir {
  protected:
    // The reader is checked before the directory is made, so that no test body starts without one.
    void SetUp() override {
        ASSERT_TRUE(reader);
        ScratchDir::SetUp();
    }

    // Made with the fixture and destroyed after the test body has returned, so it outlives the
    // taps that are local to the body.
    reader_ptr reader{ox_tap_reader_new()};
};

TEST_F(TapFiles, RecordsS16AndF32ExactlyInWavAndFlac) {
    for (uint32_t format : {uint32_t(KEL_AUDIO_FORMAT_S16_LE), uint32_t(KEL_AUDIO_FORMAT_F32_LE)})
        for (uint32_t channels : {1u, 2u, 6u})
            for (const char *ext : {"wav", "flac"})
                // Several cycles and a short last push; and less than one cycle in all.
                for (uint32_t frames : {3 * 256u + 77, 100u}) {
                    const bool is_float = format == KEL_AUDIO_FORMAT_F32_LE;
                    // FLAC stores integers only, and that refusal has a test of its own.
                    if (is_float && strcmp(ext, "flac") == 0) continue;
                    std::string path = at("rec." + std::string(ext));
                    SCOPED_TRACE(path + " format " + std::to_string(format) + " channels " +
                                 std::to_string(channels) + " frames " + std::to_string(frames));
                    ox_playback_format fmt = make_format(format, 44100, channels);
                    // The channel count doubles as the seed, so files of different channel counts
                    // do not share their samples.
                    std::vector<uint8_t> bytes = make_frames(fmt, frames, channels);

                    run_result r = run(reader.get(), fmt, 256, path.c_str(), bytes);
                    ASSERT_EQ(r.res, 0) << r.stats.why;
                    // frames counts what was pushed and analysed what the reader took. With
                    // nothing dropped the two agree, even when all 100 frames are less than one
                    // cycle.
                    EXPECT_EQ(r.stats.frames, frames);
                    EXPECT_EQ(r.stats.analysed, frames);
                    EXPECT_EQ(r.stats.dropped, 0u);
                    EXPECT_EQ(r.stats.error, 0);

                    readback rb = read_file(path);
                    EXPECT_EQ(rb.info.frames, sf_count_t(frames));
                    EXPECT_EQ(rb.info.channels, int(channels));
                    EXPECT_EQ(rb.info.samplerate, 44100);
                    EXPECT_EQ(rb.info.format & SF_FORMAT_SUBMASK,
                              is_float ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
                    // Exact comparison of doubles is right here: the containers hold the sink's
                    // values without rounding.
                    EXPECT_EQ(rb.samples, loaded(fmt, bytes));
                    // WAV stores these little-endian samples byte for byte.
                    if (strcmp(ext, "wav") == 0) {
                        EXPECT_EQ(rb.raw, bytes);
                    }
                }
}

TEST_F(TapFiles, EverySampleFormatKeepsItsValues) {
    // The expected subtype follows the container as well as the sink. WAV keeps 8 bits unsigned
    // while AIFF, AU and FLAC keep them signed, so S8 changes its bytes in WAV and U8 in AU. For
    // wider samples same_bytes turns on byte order and on how many bytes a sample takes.
    const struct {
        uint32_t format;
        const char *ext;
        int subtype;
        bool same_bytes; // the file stores the sink's bytes unchanged
    } cases[] = {
        {KEL_AUDIO_FORMAT_S8, "wav", SF_FORMAT_PCM_U8, false},
        {KEL_AUDIO_FORMAT_S8, "aiff", SF_FORMAT_PCM_S8, true},
        {KEL_AUDIO_FORMAT_U8, "wav", SF_FORMAT_PCM_U8, true},
        {KEL_AUDIO_FORMAT_U8, "au", SF_FORMAT_PCM_S8, false},
        {KEL_AUDIO_FORMAT_U8, "flac", SF_FORMAT_PCM_S8, false},
        {KEL_AUDIO_FORMAT_S16_BE, "wav", SF_FORMAT_PCM_16, false},
        {KEL_AUDIO_FORMAT_S16_BE, "aiff", SF_FORMAT_PCM_16, true},
        {KEL_AUDIO_FORMAT_S16_LE, "au", SF_FORMAT_PCM_16, false},
        {KEL_AUDIO_FORMAT_U16_LE, "wav", SF_FORMAT_PCM_16, false},
        {KEL_AUDIO_FORMAT_S24_32_LE, "wav", SF_FORMAT_PCM_24, false},
        {KEL_AUDIO_FORMAT_S24_32_BE, "flac", SF_FORMAT_PCM_24, false},
        {KEL_AUDIO_FORMAT_S32_LE, "wav", SF_FORMAT_PCM_32, true},
        {KEL_AUDIO_FORMAT_S32_BE, "caf", SF_FORMAT_PCM_32, true},
        {KEL_AUDIO_FORMAT_U32_LE, "wav", SF_FORMAT_PCM_32, false},
        {KEL_AUDIO_FORMAT_U32_BE, "w64", SF_FORMAT_PCM_32, false},
        {KEL_AUDIO_FORMAT_S24_LE, "wav", SF_FORMAT_PCM_24, true},
        {KEL_AUDIO_FORMAT_S24_LE, "flac", SF_FORMAT_PCM_24, false},
        {KEL_AUDIO_FORMAT_S24_BE, "aif", SF_FORMAT_PCM_24, true},
        {KEL_AUDIO_FORMAT_U24_LE, "rf64", SF_FORMAT_PCM_24, false},
        {KEL_AUDIO_FORMAT_F32_BE, "wav", SF_FORMAT_FLOAT, false},
        {KEL_AUDIO_FORMAT_F32_BE, "aiff", SF_FORMAT_FLOAT, true},
        {KEL_AUDIO_FORMAT_F64_LE, "caf", SF_FORMAT_DOUBLE, false},
        {KEL_AUDIO_FORMAT_F64_LE, "wav", SF_FORMAT_DOUBLE, true},
        {KEL_AUDIO_FORMAT_F64_BE, "w64", SF_FORMAT_DOUBLE, false},
        {KEL_AUDIO_FORMAT_ULAW, "wav", SF_FORMAT_ULAW, true},
        {KEL_AUDIO_FORMAT_ULAW, "au", SF_FORMAT_ULAW, true},
        {KEL_AUDIO_FORMAT_ALAW, "wav", SF_FORMAT_ALAW, true},
        {KEL_AUDIO_FORMAT_ALAW, "sf", SF_FORMAT_ALAW, true},
    };
    for (const auto &c : cases) {
        std::string path = at("rec." + std::string(c.ext));
        SCOPED_TRACE(path + " format " + std::to_string(c.format));
        ox_playback_format fmt = make_format(c.format, 8000, 2);
        std::vector<uint8_t> bytes = make_frames(fmt, 1000, c.format);
        // A thousand frames at 8000 Hz are an eighth of a second, well within the ring, so the
        // result does not depend on how fast the reader is.
        run_result r = run(reader.get(), fmt, 128, path.c_str(), bytes);
        ASSERT_EQ(r.res, 0) << r.stats.why;

        readback rb = read_file(path);
        EXPECT_EQ(rb.info.format & SF_FORMAT_SUBMASK, c.subtype);
        EXPECT_EQ(rb.info.frames, 1000);
        // Checked for each row, also where the stored bytes differ: an offset, a byte swap or a
        // dropped padding byte must leave the value alone.
        EXPECT_EQ(rb.samples, loaded(fmt, bytes));
        if (c.same_bytes) {
            EXPECT_EQ(rb.raw, bytes);
        }
        // Many rows share an extension and so a path. Removing the file makes the next row answer
        // for its own.
        std::filesystem::remove(path);
    }
}

TEST_F(TapFiles, ARecordingPlayedIntoTheSameSinkGivesBackItsFrames) {
    const struct {
        const char *name;
        ox_playback_format fmt;
    } cases[] = {
        {"stereo.wav", make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2)},
        {"six.wav", make_format(KEL_AUDIO_FORMAT_F32_LE, 48000, 6)},
        // Positions a channel count alone does not tell: the file has to keep them.
        {"sides.wav", make_format(KEL_AUDIO_FORMAT_S24_LE, 44100, {FL, FR, SL, SR})},
        {"mono.flac", make_format(KEL_AUDIO_FORMAT_U8, 22050, 1)},
        {"be.aiff", make_format(KEL_AUDIO_FORMAT_S16_BE, 48000, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = at(c.name);
        std::vector<uint8_t> bytes = make_frames(c.fmt, 5000);
        // 5000 frames in cycles of 480 make ten full pushes and one of 200.
        ASSERT_EQ(run(reader.get(), c.fmt, 480, path.c_str(), bytes).res, 0);
        // The file is played into the very format it was recorded from, so no resampling or
        // remixing stands between the two sets of bytes.
        source_ptr src(ox_playback_source_new_file(&c.fmt, path.c_str(), nullptr, 0));
        ASSERT_TRUE(src) << strerror(errno);
        // drain keeps the frames of real audio only, so padding after the end of the file cannot
        // hide or cause a difference. The chunk of 512 is deliberately unlike the cycle of 480
        // that wrote the file.
        EXPECT_EQ(drain(src.get(), frame_size(c.fmt), 512), bytes);
    }
}

TEST_F(TapFiles, NothingPushedGivesAValidEmptyFile) {
    for (const char *name : {"empty.wav", "empty.flac", "empty.caf"}) {
        SCOPED_TRACE(name);
        ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 32000, 2);
        tap_ptr tap(ox_tap_new(reader.get(), &fmt, 1024, at(name).c_str(), nullptr, 0));
        ASSERT_TRUE(tap) << strerror(errno);
        // No data with a length of zero is an allowed push and must leave the counters at zero.
        ox_tap_push(tap.get(), nullptr, 0);
        ox_tap_stats st{};
        EXPECT_EQ(ox_tap_free(tap.release(), &st), 0) << st.why;
        EXPECT_EQ(st.frames, 0u);
        EXPECT_EQ(st.analysed, 0u);

        // FLAC cannot tell an empty stream from one of unknown length: the
        // frames are counted by reading.
        SF_INFO info{};
        SNDFILE *sf = sf_open(at(name).c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 32000);
        // Room for 16 stereo frames, asked for so that an empty stream has to answer with 0.
        short buf[32];
        EXPECT_EQ(sf_readf_short(sf, buf, 16), 0);
        sf_close(sf);
    }
}

TEST_F(TapFiles, AnExistingFileIsReplaced) {
    std::string path = at("old.wav");
    // The stream is a temporary, so its content is flushed and the file closed before the tap
    // opens the same path.
    std::ofstream(path) << std::string(200000, 'x');
    ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 1);
    std::vector<uint8_t> bytes = make_frames(fmt, 10);
    ASSERT_EQ(run(reader.get(), fmt, 64, path.c_str(), bytes).res, 0);
    readback rb = read_file(path);
    EXPECT_EQ(rb.raw, bytes);
    // Ten mono S16 frames are 20 bytes and a header. Of the old 200000 bytes nothing may remain
    // behind them.
    EXPECT_LT(std::filesystem::file_size(path), 1000u);
}

// res is a positive errno here, because ox_tap_new returns null and reports through errno.
struct check_case {
    const char *name; // in the test's directory
    const ox_playback_format *fmt;
    int res;
    const char *why;
};

TEST_F(TapFiles, ATapThatCannotRecordIsNotMadeAndLeavesNoFile) {
    const ox_playback_format s16 = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2),
                             f32 = make_format(KEL_AUDIO_FORMAT_F32_LE, 48000, 2),
                             fast = make_format(KEL_AUDIO_FORMAT_S16_LE, 768000, 2);
    ASSERT_EQ(mkdir(at("dir.wav").c_str(), 0755), 0);
    const check_case cases[] = {
        {"out.xyz", &s16, EINVAL, "no container for extension .xyz"},
        {"out.flac", &f32, EINVAL, "flac can't hold F32 samples"},
        {"dir.wav", &s16, EISDIR, "Is a directory"},
        {"missing/out.wav", &s16, ENOENT, "No such file or directory"},
        // Passes the check, but libsndfile refuses the rate when it opens the
        // file: the file made for it is removed again.
        {"fast.flac", &fast, EINVAL, "fast.flac: "},
    };
    for (const auto &c : cases) {
        std::string path = at(c.name);
        SCOPED_TRACE(path);
        char why[160] = "";
        // Cleared for each row, so that the value tested comes from this call and not from the row
        // before.
        errno = 0;
        EXPECT_EQ(ox_tap_new(reader.get(), c.fmt, 1024, path.c_str(), why, sizeof(why)), nullptr);
        EXPECT_EQ(errno, c.res);
        EXPECT_THAT(why, HasSubstr(c.why));
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"dir.wav"});
}

TEST(Tap, RefusesAnUnusableFormatOrNoReader) {
    reader_ptr reader(ox_tap_reader_new());
    ASSERT_TRUE(reader);
    ox_playback_format ok = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2);
    // Four copies of a good format with one defect each, so a refusal can be put down to that
    // defect. The channel limit is 64: 65 is refused here and 64 is accepted in the ring test.
    ox_playback_format bad[4] = {ok, ok, ok, ok};
    bad[0].format = KEL_AUDIO_FORMAT_S20_LE; // no sample size
    bad[1].rate = 0;
    bad[2].channels = 0;
    bad[3].channels = 65;
    for (const auto &fmt : bad) {
        errno = 0;
        EXPECT_EQ(ox_tap_new(reader.get(), &fmt, 1024, nullptr, nullptr, 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    // A cycle of no frames gives the ring nothing to be sized by, and a missing format is refused
    // like a bad one.
    EXPECT_EQ(ox_tap_new(reader.get(), &ok, 0, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ox_tap_new(reader.get(), nullptr, 1024, nullptr, nullptr, 0), nullptr);
    errno = 0;
    EXPECT_EQ(ox_tap_new(nullptr, &ok, 1024, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Freeing nothing is allowed for taps and readers alike, and counts as success for a tap.
    EXPECT_EQ(ox_tap_free(nullptr, nullptr), 0);
    ox_tap_reader_free(nullptr);
}

TEST(Tap, TheRingHoldsEightPushesAndHalfASecondWithinItsBound) {
    reader_ptr reader(ox_tap_reader_new());
    ASSERT_TRUE(reader);
    // Either goal can be the larger one. For 48000 Hz and a cycle of 1024 the half second wins,
    // 24000 frames against 8192; with a cycle of 8192 the eight pushes win with 65536. In the last
    // row eight cycles of 512-byte frames would come to 4 GiB, which puts the byte bound to the
    // test.
    const struct {
        uint32_t format, rate, channels, cycle;
    } cases[] = {
        {KEL_AUDIO_FORMAT_S8, 8000, 1, 1},           {KEL_AUDIO_FORMAT_S16_LE, 48000, 2, 1024},
        {KEL_AUDIO_FORMAT_S16_LE, 48000, 2, 8192},   {KEL_AUDIO_FORMAT_F32_LE, 768000, 8, 4096},
        {KEL_AUDIO_FORMAT_F64_LE, 768000, 64, 1024}, {KEL_AUDIO_FORMAT_F64_LE, 48000, 64, 1 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
                     " channels, cycle " + std::to_string(c.cycle));
        ox_playback_format fmt = make_format(c.format, c.rate, c.channels);
        tap_ptr tap(ox_tap_new(reader.get(), &fmt, c.cycle, nullptr, nullptr, 0));
        ASSERT_TRUE(tap);
        const uint64_t frames = ox_tap_capacity(tap.get()), bytes = frames * frame_size(fmt);
        // A power of two shares no bit with the number below it: 32768 and 32767 give 0.
        EXPECT_EQ(frames & (frames - 1), 0u) << frames;
        EXPECT_LE(bytes, OX_TAP_RING_MAX_BYTES);
        // The capacity is a power of two, so if twice the size would still fit the bound, the
        // bound was not what kept it small and both goals must be met.
        if (2 * bytes <= OX_TAP_RING_MAX_BYTES) {
            // Below the bound nothing less than the goal will do.
            EXPECT_GE(frames, 8ull * c.cycle);
            EXPECT_GE(frames, c.rate / 2);
        }
    }
}

TEST_F(TapFiles, ABurstLargerThanTheRingKeepsItsHeadAndCountsTheTail) {
    const ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 8000, 1);
    const std::string path = at("burst.wav");
    tap_ptr tap(ox_tap_new(reader.get(), &fmt, 64, path.c_str(), nullptr, 0));
    ASSERT_TRUE(tap);
    // The goal of half a second is 4000 frames at this rate, so the later 500 fit into the ring
    // once it has been emptied.
    const uint32_t cap = ox_tap_capacity(tap.get()), extra = 300, later = 500;
    std::vector<int16_t> burst(cap + extra), more(later);
    // The products wrap around in 16 bits, but as 7 is odd the values do not repeat within 65536
    // frames. A shifted or lost stretch would therefore show.
    for (size_t i = 0; i < burst.size(); i++)
        burst[i] = int16_t(i * 7);
    for (size_t i = 0; i < more.size(); i++)
        more[i] = int16_t(-1 - int(i));

    // Into an empty ring: exactly its size fits, whatever the reader does.
    ox_tap_push(tap.get(), burst.data(), uint32_t(burst.size()));
    ox_tap_reader_notify(reader.get());
    ox_tap_stats st{};
    ox_tap_get_stats(tap.get(), &st);
    // frames counts the whole burst, including the 300 that found no room, so it stays the sum of
    // what was or will be analysed and what was dropped.
    EXPECT_EQ(st.frames, cap + extra);
    EXPECT_EQ(st.dropped, extra);

    // Once the reader has caught up the ring takes frames again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (st.analysed < cap && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ox_tap_get_stats(tap.get(), &st);
    }
    // The second push needs an empty ring for its outcome to be certain, so there is no point in
    // going on without this.
    ASSERT_EQ(st.analysed, cap);
    ox_tap_push(tap.get(), more.data(), later);
    ASSERT_EQ(ox_tap_free(tap.release(), &st), 0);
    EXPECT_EQ(st.frames, cap + extra + later);
    EXPECT_EQ(st.dropped, extra);
    EXPECT_EQ(st.analysed, cap + later);

    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    std::vector<int16_t> got(size_t(info.frames));
    EXPECT_EQ(sf_readf_short(sf, got.data(), info.frames), info.frames);
    sf_close(sf);
    // The recording closes the gap: the later frames follow directly on the last one that fitted,
    // with no silence in place of those dropped.
    std::vector<int16_t> want(burst.begin(), burst.begin() + cap);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(got, want);
}

TEST(Tap, PeaksAreTheLargestMagnitudePerChannel) {
    // Every value of amplitude * {-1, -1/2, 0, 1/2, 1} is exact in each format,
    // and -1 is full scale even where +1 is one step short of it.
    const double amps[] = {0.5, 0.25, 0.0, 1.0};
    reader_ptr reader(ox_tap_reader_new());
    ASSERT_TRUE(reader);
    for (uint32_t format :
         {KEL_AUDIO_FORMAT_F32_LE, KEL_AUDIO_FORMAT_F32_BE, KEL_AUDIO_FORMAT_F64_BE,
          KEL_AUDIO_FORMAT_S16_LE, KEL_AUDIO_FORMAT_S24_BE, KEL_AUDIO_FORMAT_S24_32_LE,
          KEL_AUDIO_FORMAT_S32_LE, KEL_AUDIO_FORMAT_U8, KEL_AUDIO_FORMAT_U16_LE}) {
        SCOPED_TRACE(format);
        ox_playback_format fmt = make_format(format, 48000, 4);
        const ox_playback_sample_info *info = ox_playback_sample_info_find(format);
        // Three thousand frames in three pushes stay far below half a second, so all of them are
        // measured.
        const uint32_t frames = 3000;
        std::vector<uint8_t> bytes(size_t(frames) * frame_size(fmt));
        // i % 5 - 2 runs through -2 to 2. At amplitude 0.5 that gives -0.5, -0.25, 0, 0.25 and
        // 0.5, so the peak is 0.5, and the third channel checks that pure silence peaks at exactly
        // 0.
        for (uint32_t i = 0; i < frames; i++)
            for (uint32_t c = 0; c < 4; c++)
                info->store(amps[c] * (int(i % 5) - 2) / 2.0,
                            bytes.data() + (size_t(i) * 4 + c) * info->size);

        tap_ptr tap(ox_tap_new(reader.get(), &fmt, 1000, nullptr, nullptr, 0));
        ASSERT_TRUE(tap);
        for (uint32_t at = 0; at < frames; at += 1000)
            ox_tap_push(tap.get(), bytes.data() + size_t(at) * frame_size(fmt), 1000);
        // One notice after the three pushes is enough: the reader takes whatever is in the ring,
        // not one push per notice.
        ox_tap_reader_notify(reader.get());

        // The peaks while running, once the reader has been through it all.
        ox_tap_stats st{};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ox_tap_get_stats(tap.get(), &st);
        } while (st.analysed < frames && std::chrono::steady_clock::now() < deadline);
        // Peaks read before the reader has seen all frames could still be short of the largest
        // value.
        ASSERT_EQ(st.analysed, frames);
        EXPECT_EQ(st.channels, 4u);
        for (uint32_t c = 0; c < 4; c++)
            EXPECT_EQ(st.peak[c], amps[c]) << "channel " << c;

        // The final stats come from the free itself and must still carry the peaks that were there
        // while running.
        ASSERT_EQ(ox_tap_free(tap.release(), &st), 0);
        for (uint32_t c = 0; c < 4; c++)
            EXPECT_EQ(st.peak[c], amps[c]) << "channel " << c;
    }
}

// Frame i, channel c of sink k: amp * {-1, -1/2, 0, 1/2, 1}, exact in every
// format used here, with a per-sink and per-channel amplitude so that frames
// or peaks that went to the wrong tap show.
double shared_sample(uint32_t k, uint32_t c, uint32_t i) {
    // Amplitudes step by 1/64 and no sink has more than 8 channels, so none is used twice: sink 1
    // channel 0 has 9/64, sink 2 channel 5 has 22/64. As 3 and 5 share no factor, five frames in a
    // row pass through all five factors and reach the peak.
    return double(k * 8 + c + 1) / 64.0 * (double(int((i * 3 + k) % 5)) - 2.0) / 2.0;
}

TEST_F(TapFiles, TapsOfOneReaderKeepTheirOwnFramesPeaksAndFiles) {
    // bytes holds the whole recording, made in advance, and pushed counts the frames of it handed
    // over so far, which is where the next push starts.
    struct sink {
        const char *name;
        ox_playback_format fmt;
        uint32_t cycle;
        uint32_t from,
            to; // the rounds it is pushed in: made before the first, freed after the last
        std::vector<uint8_t> bytes;
        uint32_t pushed;
        tap_ptr tap;
    };
    // Every sink's frames fit its ring whole, so none may be dropped; the
    // second goes while the others run and the fourth comes after it.
    sink sinks[] = {
        {"a.wav", make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2), 480, 0, 40, {}, 0, {}},
        {"b.wav", make_format(KEL_AUDIO_FORMAT_F32_LE, 44100, 1), 441, 0, 12, {}, 0, {}},
        {"c.wav", make_format(KEL_AUDIO_FORMAT_S24_LE, 48000, 6), 256, 0, 40, {}, 0, {}},
        {"d.flac", make_format(KEL_AUDIO_FORMAT_S16_LE, 32000, 1), 320, 20, 40, {}, 0, {}},
    };
    for (uint32_t k = 0; k < std::size(sinks); k++) {
        sink &sk = sinks[k];
        const ox_playback_sample_info *info = ox_playback_sample_info_find(sk.fmt.format);
        // From 5292 frames for the second sink to 19200 for the first. Half a second of each sink
        // is more than that, so nothing is dropped even if the reader does not run until the end.
        const uint32_t frames = sk.cycle * (sk.to - sk.from);
        sk.bytes.resize(size_t(frames) * frame_size(sk.fmt));
        for (uint32_t i = 0; i < frames; i++)
            for (uint32_t c = 0; c < sk.fmt.channels; c++)
                info->store(shared_sample(k, c, i),
                            sk.bytes.data() + (size_t(i) * sk.fmt.channels + c) * info->size);
    }

    // Frees one tap and checks it alone, while the others may still be recording. A failed
    // assertion in here leaves the lambda, not the test.
    auto finish = [&](uint32_t k) {
        sink &sk = sinks[k];
        SCOPED_TRACE(sk.name);
        ox_tap_stats st{};
        ASSERT_EQ(ox_tap_free(sk.tap.release(), &st), 0) << st.why;
        const uint32_t frames = uint32_t(sk.bytes.size() / frame_size(sk.fmt));
        EXPECT_EQ(st.frames, frames);
        EXPECT_EQ(st.analysed, frames);
        EXPECT_EQ(st.dropped, 0u);
        ASSERT_EQ(st.channels, sk.fmt.channels);
        // The peak is the full amplitude of this very sink and channel, so a frame credited to
        // another tap would change it.
        for (uint32_t c = 0; c < sk.fmt.channels; c++)
            EXPECT_EQ(st.peak[c], double(k * 8 + c + 1) / 64.0) << "channel " << c;
        readback rb = read_file(at(sk.name));
        EXPECT_EQ(rb.info.channels, int(sk.fmt.channels));
        EXPECT_EQ(rb.info.samplerate, int(sk.fmt.rate));
        EXPECT_EQ(rb.samples, loaded(sk.fmt, sk.bytes));
    };

    // Runs one round past the last push, because a sink is freed in the round numbered to and
    // three of them end at 40.
    for (uint32_t round = 0; round <= 40; round++) {
        for (uint32_t k = 0; k < std::size(sinks); k++) {
            sink &sk = sinks[k];
            if (round == sk.from) {
                char why[160] = "";
                sk.tap.reset(ox_tap_new(reader.get(), &sk.fmt, sk.cycle, at(sk.name).c_str(), why,
                                        sizeof(why)));
                ASSERT_TRUE(sk.tap) << sk.name << ": " << why;
            }
            // Comes before the push, whose range excludes the round to: the tap is gone by then
            // and must not be used again.
            if (round == sk.to) finish(k);
            if (round >= sk.from && round < sk.to) {
                ox_tap_push(sk.tap.get(), sk.bytes.data() + size_t(sk.pushed) * frame_size(sk.fmt),
                            sk.cycle);
                sk.pushed += sk.cycle;
            }
        }
        // One notice serves all the sinks pushed to in this round.
        ox_tap_reader_notify(reader.get());
        // Lets the reader in between the rounds, so frees meet it at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The process's threads, by id.
std::vector<std::string> thread_ids() {
    // Sorted as text, since directory order is arbitrary and the callers compare lists and take
    // set differences, which need both sides in the same order.
    std::vector<std::string> ids;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        ids.push_back(e.path().filename().string());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Waits (boundedly) for the process to have `n` threads; returns how many it has.
size_t await_threads(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_ids().size() != n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted again after the wait, so a timeout shows as a wrong number in the caller's check.
    return thread_ids().size();
}

// How often a thread has gone to sleep and been woken.
uint64_t wakeups(const std::string &id) {
    // The kernel counts a voluntary switch when a thread gives up the processor to wait, so a
    // thread that polls keeps raising it and one that sleeps through leaves it as it is.
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stoull(line.substr(line.find(':') + 1));
    ADD_FAILURE() << "no switch count for thread " << id;
    return 0;
}

TEST(TapReader, RunsOneThreadFromTheFirstTapUntilFreedAndSleepsWithoutTaps) {
    // A sanitizer may start a helper thread of its own along with the
    // process's first one: that happens here, before counting.
    std::atomic<pid_t> first{0};
    std::thread([&] { first = gettid(); }).join();
    const std::string gone = "/proc/self/task/" + std::to_string(first.load());
    // A joined thread can stay listed in /proc for a moment. Counting it in the baseline would
    // make the later counts one too high, so its entry is given about ten seconds to vanish.
    for (int i = 0; i < 10000 && std::filesystem::exists(gone); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<std::string> before = thread_ids();
    reader_ptr reader(ox_tap_reader_new());
    ASSERT_TRUE(reader);
    EXPECT_EQ(thread_ids(), before) << "a thread before any tap";

    const ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2);
    std::vector<uint8_t> bytes = make_frames(fmt, 1024);
    std::vector<tap_ptr> taps;
    // The thread count is taken right after each tap is made: the first one starts the thread and
    // the next two share it.
    for (int i = 0; i < 3; i++) {
        taps.emplace_back(ox_tap_new(reader.get(), &fmt, 1024, nullptr, nullptr, 0));
        ASSERT_TRUE(taps.back());
        ox_tap_push(taps.back().get(), bytes.data(), 1024);
        ox_tap_reader_notify(reader.get());
        EXPECT_EQ(thread_ids().size(), before.size() + 1) << "with " << i + 1 << " taps";
    }
    // The difference to the baseline gives the id of the reader's thread, which is needed to look
    // up its switches.
    std::vector<std::string> now = thread_ids(), added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);

    taps.clear();
    // Compares ids and not just the count, so a thread that stopped and was replaced by a new one
    // would show.
    ASSERT_EQ(thread_ids(), now) << "the thread stays without taps";
    // Past a poll that may have been under way, it sleeps until something comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t idle = wakeups(added[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A reader polling every few milliseconds would pass this in no time. Two switches in 100 ms
    // leave room for one late settling.
    EXPECT_LE(wakeups(added[0]) - idle, 2u);

    // A tap after the others still gets its frames taken.
    tap_ptr late(ox_tap_new(reader.get(), &fmt, 1024, nullptr, nullptr, 0));
    ASSERT_TRUE(late);
    ox_tap_push(late.get(), bytes.data(), 1024);
    ox_tap_reader_notify(reader.get());
    ox_tap_stats st{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ox_tap_get_stats(late.get(), &st);
    } while (st.analysed < 1024 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(st.analysed, 1024u);
    // The tap goes before its reader, the order that the pointers would also follow if the test
    // ended here.
    late.reset();

    reader.reset();
    // Waits because the ended thread can stay listed for a moment after the reader has been freed.
    EXPECT_EQ(await_threads(before.size()), before.size());
}

uint64_t analysed(ox_tap *t) {
    ox_tap_stats st{};
    ox_tap_get_stats(t, &st);
    return st.analysed;
}

// Waits (boundedly) until every tap of `taps` has `want` frames analysed
// and the reader, past its last round, is asleep again: no wake for a while.
void settle_reader(ox_tap_reader *reader, std::initializer_list<ox_tap *> taps, uint64_t want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // True while at least one of the taps is behind. With want at 0 it is false at once and the
    // function just waits for the reader to be quiet.
    auto short_of = [&] {
        for (ox_tap *t : taps)
            if (analysed(t) < want) return true;
        return false;
    };
    while (short_of() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t seen = ox_tap_reader_wakeups(reader);
    // Ends once the count has stood still for 20 ms. On a timeout it returns without a failure, so
    // the callers check the counters themselves.
    do {
        seen = ox_tap_reader_wakeups(reader);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (ox_tap_reader_wakeups(reader) != seen && std::chrono::steady_clock::now() < deadline);
}

// The reader sleeps until a notice follows a push: one wake for what a cycle
// handed it, however many taps, and none for a notice without frames.
TEST(TapReader, WakesOncePerNoticeOfPushedFramesAndNeverOtherwise) {
    reader_ptr reader(ox_tap_reader_new());
    ASSERT_TRUE(reader);
    const ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2);
    std::vector<uint8_t> bytes = make_frames(fmt, 256);
    tap_ptr a(ox_tap_new(reader.get(), &fmt, 256, nullptr, nullptr, 0));
    tap_ptr b(ox_tap_new(reader.get(), &fmt, 256, nullptr, nullptr, 0));
    ASSERT_TRUE(a && b);
    auto settle = [&](uint64_t want) { settle_reader(reader.get(), {a.get(), b.get()}, want); };
    settle(0);

    // Notices without frames, and frames without a notice, wake nothing.
    uint64_t before = ox_tap_reader_wakeups(reader.get());
    for (int i = 0; i < 100; i++)
        ox_tap_reader_notify(reader.get());
    // These 256 frames stay in the ring of the first tap. They are made up for in the loop below,
    // which skips that tap in its first cycle.
    ox_tap_push(a.get(), bytes.data(), 256);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ox_tap_reader_wakeups(reader.get()), before);
    // Shows that the frames really wait: had the reader polled, they would have been analysed
    // within the 50 ms.
    EXPECT_EQ(analysed(a.get()), 0u);

    // Cycles of two taps: at most one wake each, and the frames all taken.
    const int cycles = 40;
    for (int i = 0; i < cycles; i++) {
        // Together with the push above this gives both taps 40 * 256 = 10240 frames, which fit the
        // ring even if the reader is slow.
        if (i > 0) ox_tap_push(a.get(), bytes.data(), 256);
        ox_tap_push(b.get(), bytes.data(), 256);
        ox_tap_reader_notify(reader.get());
        ox_tap_reader_notify(reader.get()); // a second notice in a cycle is free
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    settle(cycles * 256);
    const uint64_t woken = ox_tap_reader_wakeups(reader.get()) - before;
    // Fewer wakes than cycles are fine, since a reader still at work can take the frames of the
    // next cycle along. More would mean that a second tap or a second notice cost a wake.
    EXPECT_LE(woken, uint64_t(cycles));
    EXPECT_GE(woken, 1u);
    EXPECT_EQ(analysed(a.get()), cycles * 256u);
    EXPECT_EQ(analysed(b.get()), cycles * 256u);

    // Idle, it stays asleep.
    const uint64_t idle = ox_tap_reader_wakeups(reader.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ox_tap_reader_wakeups(reader.get()), idle);
}

// Back-to-back cycles notice the reader only once a ring is a quarter full:
// the pushes below that wake nothing, the one that reaches it wakes it for
// all of them, and the plain notice that ends a run hands over the rest.
TEST(TapReader, ANoticeOfFilledRingsWakesOnlyOnceARingIsAQuarterFull) {
    reader_ptr reader(ox_tap_reader_new());
    ASSERT_TRUE(reader);
    const ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2);
    const uint32_t cycle = 256;
    std::vector<uint8_t> bytes = make_frames(fmt, cycle);
    tap_ptr a(ox_tap_new(reader.get(), &fmt, cycle, nullptr, nullptr, 0));
    tap_ptr b(ox_tap_new(reader.get(), &fmt, cycle, nullptr, nullptr, 0));
    ASSERT_TRUE(a && b);
    settle_reader(reader.get(), {a.get(), b.get()}, 0);
    // For a ring of 32768 frames the mark is 8192, or 32 pushes of 256.
    const uint32_t mark = ox_tap_capacity(a.get()) / 4;
    // The mark has to be a whole number of pushes, or the push below would overshoot it and the
    // exact counts would not hold.
    ASSERT_EQ(mark % cycle, 0u);

    // frames into `a` alone: one ring at its mark is enough
    const uint64_t before = ox_tap_reader_wakeups(reader.get());
    // Starts at one cycle and so makes one push fewer than the mark needs, 31 in the example, and
    // leaves the ring a single push short.
    for (uint32_t pushed = cycle; pushed < mark; pushed += cycle) {
        ox_tap_push(a.get(), bytes.data(), cycle);
        ox_tap_reader_notify_filled(reader.get());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ox_tap_reader_wakeups(reader.get()), before);
    EXPECT_EQ(analysed(a.get()), 0u);

    ox_tap_push(a.get(), bytes.data(), cycle);
    ox_tap_reader_notify_filled(reader.get());
    ox_tap_reader_notify_filled(reader.get()); // a second notice is free
    settle_reader(reader.get(), {a.get()}, mark);
    EXPECT_EQ(analysed(a.get()), mark);
    // Exactly one wake for all the pushes up to the mark, and none for the second notice.
    EXPECT_EQ(ox_tap_reader_wakeups(reader.get()) - before, 1u);

    // below the mark again: the end of the run's notice takes the rest
    ox_tap_push(a.get(), bytes.data(), cycle);
    ox_tap_reader_notify_filled(reader.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(analysed(a.get()), mark);
    ox_tap_reader_notify(reader.get());
    settle_reader(reader.get(), {a.get()}, mark + cycle);
    EXPECT_EQ(analysed(a.get()), mark + cycle);
    // The plain notice adds the second wake, and the filled notice before it added none.
    EXPECT_EQ(ox_tap_reader_wakeups(reader.get()) - before, 2u);
}

// Runs in a child of its own: the file size limit is the process's.
[[noreturn]] void record_past_a_file_size_limit(const std::string &dir) {
    // 16384 bytes, while 20000 frames of 4 bytes need 80000, so writing fails partway through and
    // not when the file is opened.
    struct rlimit lim = {16384, 16384};
    // By default the signal for exceeding the limit ends the process. Ignored, the write fails
    // with EFBIG instead and the recorder gets to report it.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
    ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2);
    std::vector<uint8_t> bytes = make_frames(fmt, 20000);
    std::string path = dir + "/limited.wav";
    char why[160] = "";
    // Plain pointers, because the function ends in _exit, which runs no destructors: both are
    // freed by hand, the tap first.
    ox_tap_reader *reader = ox_tap_reader_new();
    ox_tap *tap = reader ? ox_tap_new(reader, &fmt, 1000, path.c_str(), why, sizeof(why)) : nullptr;
    if (tap == nullptr) {
        fprintf(stderr, "no tap: %s\n", why);
        _exit(2);
    }
    for (uint32_t at = 0; at < 20000; at += 1000) {
        ox_tap_push(tap, bytes.data() + size_t(at) * 4, 1000);
        ox_tap_reader_notify(reader);
        // Gives the reader time to write in several portions, so the failure can come while pushes
        // are still going on.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ox_tap_stats st{};
    int res = ox_tap_free(tap, &st);
    ox_tap_reader_free(reader);
    // Also done by hand, since _exit skips the fixture's own clean-up in this process.
    std::filesystem::remove_all(dir);
    fprintf(stderr, "res %d error %d analysed %llu why %s\n", res, st.error,
            (unsigned long long)(st.analysed + st.dropped), st.why);
    // A failed file must not stop the counting: the frames after the failure still end up as
    // analysed or dropped, 20000 in sum.
    _exit(res == -EFBIG && st.error == -EFBIG && st.analysed + st.dropped == 20000 ? 0 : 1);
}

TEST_F(TapFiles, AWriteFailureIsReportedWithItsErrno) {
    // In this style the child starts the test program afresh instead of going on from a fork,
    // which matters in a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 27 is EFBIG on Linux. The pattern wants the same errno from the free and in the stats, and a
    // reason that names the file.
    EXPECT_EXIT(record_past_a_file_size_limit(dir), ::testing::ExitedWithCode(0),
                "res -27 error -27 analysed 20000 why .*limited.wav: .*File too large");
}

TEST(Tap, PushAndNotifyAllocateNothingAndTakeNoLock) {
    ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_F32_LE, 48000, 2);
    reader_ptr reader(ox_tap_reader_new());
    ASSERT_TRUE(reader);
    tap_ptr tap(ox_tap_new(reader.get(), &fmt, 256, nullptr, nullptr, 0));
    ASSERT_TRUE(tap);
    // Prepared before the probe is entered, as the vector itself allocates.
    std::vector<uint8_t> bytes = make_frames(fmt, 256);

    alloc_probe_reset();
    alloc_probe_enter();
    // Far more than the ring holds: the full-ring path runs as well.
    for (int i = 0; i < 2000; i++) {
        ox_tap_push(tap.get(), bytes.data(), 256);
        ox_tap_reader_notify(reader.get());
    }
    alloc_probe_leave();
    alloc_probe_counts counts = alloc_probe_get();
    EXPECT_EQ(counts.allocs, 0u);
    EXPECT_EQ(counts.frees, 0u);
    EXPECT_EQ(counts.locks, 0u);

    // The probe does see this thread.
    alloc_probe_reset();
    alloc_probe_enter();
    // The volatile pointer keeps the compiler from removing the malloc and free as a pair without
    // effect. Without this check, zeros from a probe that counts nothing would look like a pass.
    void *volatile p = malloc(16);
    free(p);
    alloc_probe_leave();
    EXPECT_EQ(alloc_probe_get().allocs, 1u);
}

TEST(SampleLoad, IsTheInverseOfStoreForEveryFormat) {
    const double values[] = {-1.0, -0.75, -0.5, -1.0 / 3, -1e-6, 0.0, 1e-6, 0.125, 0.5, 0.999, 1.0};
    // Walks the numbers from the first format to the last. Those without a record, which have no
    // sample size, are skipped.
    for (uint32_t format = KEL_AUDIO_FORMAT_S8; format <= KEL_AUDIO_FORMAT_ALAW; format++) {
        const ox_playback_sample_info *info = ox_playback_sample_info_find(format);
        if (info == nullptr) continue;
        SCOPED_TRACE(format);
        ASSERT_NE(info->load, nullptr);
        for (double v : values) {
            // Eight bytes hold the widest sample, a 64-bit float, and the comparison covers just
            // the bytes the format uses.
            uint8_t a[8] = {}, b[8] = {};
            info->store(v, a);
            // Compares codes and not values: -1.0 / 3 is rounded when stored, but the rounded
            // value must lead back to the same bytes.
            info->store(info->load(a), b);
            EXPECT_EQ(std::memcmp(a, b, info->size), 0) << v;
        }
        // Every one-byte code comes back, but mu-law's negative zero, stored as zero.
        if (info->size == 1)
            for (int code = 0; code < 256; code++) {
                uint8_t a = uint8_t(code), b = 0;
                info->store(info->load(&a), &b);
                if (format == KEL_AUDIO_FORMAT_ULAW && code == 0x7f)
                    EXPECT_EQ(b, 0xff);
                else
                    EXPECT_EQ(b, a) << code;
            }
    }
}

TEST(SampleLoad, GivesFullScaleValues) {
    // The bytes stand in memory order. For S16_LE 00 c0 is 0xc000, or -16384, and divided by 32768
    // that is -0.5. For U8 0xc0 is 192, which is 64 above the zero level of 128, and 64 / 128 is
    // 0.5.
    const struct {
        uint32_t format;
        std::vector<uint8_t> bytes;
        double value;
    } cases[] = {
        {KEL_AUDIO_FORMAT_S8, {0x80}, -1.0},
        {KEL_AUDIO_FORMAT_U8, {0xc0}, 0.5},
        {KEL_AUDIO_FORMAT_S16_LE, {0x00, 0xc0}, -0.5},
        {KEL_AUDIO_FORMAT_S16_BE, {0x7f, 0xff}, 32767.0 / 32768},
        {KEL_AUDIO_FORMAT_U16_LE, {0x00, 0x00}, -1.0},
        {KEL_AUDIO_FORMAT_S24_LE, {0x00, 0x00, 0x80}, -1.0},
        {KEL_AUDIO_FORMAT_U24_LE, {0x00, 0x00, 0xc0}, 0.5},
        // S24_32: the top byte is not part of the sample.
        {KEL_AUDIO_FORMAT_S24_32_LE, {0x00, 0x00, 0x80, 0x00}, -1.0},
        {KEL_AUDIO_FORMAT_S24_32_BE, {0xff, 0x40, 0x00, 0x00}, 0.5},
        {KEL_AUDIO_FORMAT_S32_BE, {0x80, 0x00, 0x00, 0x00}, -1.0},
        {KEL_AUDIO_FORMAT_U32_LE, {0x00, 0x00, 0x00, 0xc0}, 0.5},
        {KEL_AUDIO_FORMAT_F32_LE, {0x00, 0x00, 0xc0, 0x3f}, 1.5}, // out of range, kept
        {KEL_AUDIO_FORMAT_F32_BE, {0xbf, 0x00, 0x00, 0x00}, -0.5},
        {KEL_AUDIO_FORMAT_F64_BE, {0x3f, 0xd0, 0, 0, 0, 0, 0, 0}, 0.25},
        {KEL_AUDIO_FORMAT_ULAW, {0xff}, 0.0},
        {KEL_AUDIO_FORMAT_ULAW, {0x80}, 32124.0 / 32768},
        {KEL_AUDIO_FORMAT_ULAW, {0x00}, -32124.0 / 32768},
        {KEL_AUDIO_FORMAT_ALAW, {0xd5}, 8.0 / 32768},
        {KEL_AUDIO_FORMAT_ALAW, {0xaa}, 32256.0 / 32768},
        {KEL_AUDIO_FORMAT_ALAW, {0x2a}, -32256.0 / 32768},
    };
    for (const auto &c : cases) {
        const ox_playback_sample_info *info = ox_playback_sample_info_find(c.format);
        ASSERT_NE(info, nullptr);
        // Guards the load below, which would read past a row with too few bytes.
        ASSERT_EQ(c.bytes.size(), info->size);
        // Equality is exact because the integer formats divide by a power of two, which a double
        // does without rounding.
        EXPECT_EQ(info->load(c.bytes.data()), c.value) << c.format;
    }
}

} // namespace
