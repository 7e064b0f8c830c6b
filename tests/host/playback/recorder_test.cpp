// The recorder alone: lossy containers, the header kept current while the
// file grows, and the check. What the tap hands it (every sample format
// exactly, channel maps, write failures) is tested through the tap.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sndfile.h>

#include "sound_files.h"
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kel/param/audio/raw.h"
#include "playback/convert.h"
#include "playback/recorder.h"
#include "source_helpers.h"

namespace {

using playbacktest::make_format;
using ::testing::HasSubstr;

// An integer channel count picks this overload and a braced list of positions picks the shared
// one, since a vector's size constructor is explicit. A list of a single position would land here,
// read as a count. The positions are all unknown and has_position is false, so such a sink has no
// layout to reorder by.
ox_playback_format make_format(uint32_t format, uint32_t rate, uint32_t channels) {
    return make_format(format, rate, std::vector<uint32_t>(channels, KEL_AUDIO_CHANNEL_UNKNOWN),
                       false);
}

// Bytes of one interleaved frame, such as 4 for S16 stereo, which is the factor the growing-file
// test writes out by hand.
uint32_t frame_size(const ox_playback_format &fmt) {
    return ox_playback_sample_size(fmt.format) * fmt.channels;
}

// A 440 Hz sine of amplitude 0.5 in every channel (a phase of its own each),
// in the sink format.
std::vector<uint8_t> sine(const ox_playback_format &fmt, uint32_t frames) {
    // The samples go through the sink format's own store, so one generator serves integer, float
    // and either byte order, and load on the same record turns them back for comparison.
    const ox_playback_sample_info *info = ox_playback_sample_info_find(fmt.format);
    std::vector<uint8_t> out(size_t(frames) * frame_size(fmt));
    // The phase is the channel number in radians. Neighbouring channels are therefore far enough
    // apart for the channel order test to tell them from each other after lossy encoding.
    for (uint32_t i = 0; i < frames; i++)
        for (uint32_t c = 0; c < fmt.channels; c++)
            info->store(0.5 * std::sin(2 * M_PI * 440.0 * i / fmt.rate + c),
                        out.data() + (size_t(i) * fmt.channels + c) * info->size);
    return out;
}

// Covers the ways out of a test through a failed assertion, where the result of the close no
// longer matters. Where it does matter the test releases the pointer and closes by hand.
struct recorder_deleter {
    void operator()(ox_recorder *r) const { ox_recorder_close(r, false, nullptr, 0); }
};
using recorder_ptr = std::unique_ptr<ox_recorder, recorder_deleter>;

using RecorderFiles = soundtest::ScratchDir;
using soundtest::read_sound;
using soundtest::sound;

// Lossy files are not bit-exact: what comes back is the same sound (its
// length, rate and channels, and samples within the encoder's error).
TEST_F(RecorderFiles, LossyContainersTakeEverySampleFormat) {
    // Each rate and channel count is one the encoder takes, so a failure here is about the sample
    // format. The formats mix integers, floats and both byte orders because the encoder has to be
    // fed converted samples whatever the sink holds.
    const struct {
        const char *name;
        ox_playback_format fmt;
        int major, subtype;
        double tolerance; // RMS difference from the sine, full scale 1
    } cases[] = {
        {"a.ogg", make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2), SF_FORMAT_OGG, SF_FORMAT_VORBIS,
         0.02},
        {"b.oga", make_format(KEL_AUDIO_FORMAT_F64_BE, 44100, 3), SF_FORMAT_OGG, SF_FORMAT_VORBIS,
         0.02},
        {"c.opus", make_format(KEL_AUDIO_FORMAT_F32_LE, 48000, 2), SF_FORMAT_OGG, SF_FORMAT_OPUS,
         0.05},
        {"d.opus", make_format(KEL_AUDIO_FORMAT_S24_32_LE, 16000, 1), SF_FORMAT_OGG, SF_FORMAT_OPUS,
         0.05},
        {"e.mp3", make_format(KEL_AUDIO_FORMAT_S16_LE, 44100, 2), SF_FORMAT_MPEG,
         SF_FORMAT_MPEG_LAYER_III, 0.05},
        {"f.mp3", make_format(KEL_AUDIO_FORMAT_U8, 8000, 1), SF_FORMAT_MPEG,
         SF_FORMAT_MPEG_LAYER_III, 0.05},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t frames = c.fmt.rate; // a second
        std::vector<uint8_t> bytes = sine(c.fmt, frames);
        // Starts out empty so that a failed open that gave no reason prints nothing instead of
        // stray bytes.
        char why[OX_RECORDER_WHY_MAX] = "";
        ox_recorder *rec = ox_recorder_open(at(c.name).c_str(), &c.fmt, why, sizeof(why));
        ASSERT_NE(rec, nullptr) << why;
        // Writes of 1000 frames, the last one cut to what is left: 44100 frames make 44 full
        // writes and one of 100, so the encoder also sees a length that is no multiple of the
        // rest.
        for (uint32_t done = 0; done < frames; done += 1000)
            ASSERT_EQ(ox_recorder_write(rec, bytes.data() + size_t(done) * frame_size(c.fmt),
                                        std::min(1000u, frames - done)),
                      0);
        // The file is read only after this, because the exact length checked below needs the
        // encoder's last block written out.
        ASSERT_EQ(ox_recorder_close(rec, false, why, sizeof(why)), 0) << why;

        sound s = read_sound(at(c.name));
        EXPECT_EQ(s.info.format & SF_FORMAT_TYPEMASK, c.major);
        EXPECT_EQ(s.info.format & SF_FORMAT_SUBMASK, c.subtype);
        EXPECT_EQ(s.info.samplerate, int(c.fmt.rate));
        ASSERT_EQ(s.info.channels, int(c.fmt.channels));
        // The length has to be exact even though the samples are not: a second of 48000 Hz stereo
        // is 96000 samples, without padding from the encoder at either end.
        ASSERT_EQ(s.samples.size(), size_t(frames) * c.fmt.channels);
        // Away from the ends, where encoders fade in and out.
        const ox_playback_sample_info *info = ox_playback_sample_info_find(c.fmt.format);
        double sum = 0;
        size_t n = 0;
        // Takes the middle eight tenths. For 48000 frames of stereo, i runs from 9600 to 86400 and
        // n ends at 76800. Dividing before multiplying by the channels keeps the start on a frame
        // boundary.
        for (size_t i = frames / 10 * c.fmt.channels; i < size_t(frames) * 9 / 10 * c.fmt.channels;
             i++, n++) {
            // The reference is loaded back from the sink's bytes rather than computed again, so
            // the rounding of a coarse format such as U8 is not counted as encoder error.
            double d = s.samples[i] - info->load(bytes.data() + i * info->size);
            sum += d * d;
        }
        EXPECT_LT(std::sqrt(sum / double(n)), c.tolerance);
    }
}

// Players take a Vorbis or Opus file's channels in the Vorbis order: a sink
// of such a layout is put in that order, any other keeps its own.
TEST_F(RecorderFiles, LossyChannelsGoInTheVorbisOrder) {
    constexpr uint32_t FL = KEL_AUDIO_CHANNEL_FL, FR = KEL_AUDIO_CHANNEL_FR,
                       FC = KEL_AUDIO_CHANNEL_FC, LFE = KEL_AUDIO_CHANNEL_LFE,
                       RL = KEL_AUDIO_CHANNEL_RL, RR = KEL_AUDIO_CHANNEL_RR,
                       SL = KEL_AUDIO_CHANNEL_SL, SR = KEL_AUDIO_CHANNEL_SR;
    // In the six-channel rows file channel 1 comes from sink channel 2 and file channel 2 from
    // sink channel 1, the rears or sides move up by one, and the last file channel is the LFE. The
    // sink without positions keeps its order.
    const struct {
        const char *name;
        ox_playback_format fmt;
        std::vector<int> from; // the sink channel in each file channel; -1: LFE, not compared
    } cases[] = {
        {"six.ogg",
         make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, {FL, FR, FC, LFE, RL, RR}),
         {0, 2, 1, 4, 5, -1}},
        {"sides.opus",
         make_format(KEL_AUDIO_FORMAT_F32_LE, 48000, {FL, FR, FC, LFE, SL, SR}),
         {0, 2, 1, 4, 5, -1}},
        {"three.oga", make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, {FL, FR, FC}), {0, 2, 1}},
        {"unknown.ogg", make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 3), {0, 1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t frames = 48000, ch = c.fmt.channels;
        std::vector<uint8_t> bytes = sine(c.fmt, frames);
        char why[OX_RECORDER_WHY_MAX] = "";
        ox_recorder *rec = ox_recorder_open(at(c.name).c_str(), &c.fmt, why, sizeof(why));
        ASSERT_NE(rec, nullptr) << why;
        // The whole second goes in as a single write, so the reordering has to cope with a block
        // far larger than the 1000 frames used above.
        ASSERT_EQ(ox_recorder_write(rec, bytes.data(), frames), 0);
        ASSERT_EQ(ox_recorder_close(rec, false, why, sizeof(why)), 0) << why;
        sound s = read_sound(at(c.name));
        ASSERT_EQ(s.samples.size(), size_t(frames) * ch);
        const ox_playback_sample_info *info = ox_playback_sample_info_find(c.fmt.format);
        for (uint32_t f = 0; f < ch; f++) {
            if (c.from[f] < 0) continue;
            double sum = 0;
            // Frames 4800 up to 43200 are compared, 38400 of them, which is the frames * 0.8 that
            // the sum is divided by below.
            for (uint32_t i = frames / 10; i < frames * 9 / 10; i++) {
                double d =
                    s.samples[size_t(i) * ch + f] -
                    info->load(bytes.data() + (size_t(i) * ch + size_t(c.from[f])) * info->size);
                sum += d * d;
            }
            // Two sines of amplitude 0.5 that are one radian apart differ by about 0.34 RMS, and
            // the larger phase gaps between these channels give more. A wrong channel is thus far
            // above 0.05 and encoder error stays below it.
            EXPECT_LT(std::sqrt(sum / (frames * 0.8)), 0.05) << "file channel " << f;
        }
    }
}

// Nothing is written between open and close, so these two calls alone have to produce a header and
// an end that a reader accepts.
TEST_F(RecorderFiles, AnEmptyLossyRecordingIsAValidFile) {
    // An Opus stream without audio is malformed to libsndfile's reader.
    for (const char *name : {"empty.ogg", "empty.mp3"}) {
        SCOPED_TRACE(name);
        ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2);
        char why[OX_RECORDER_WHY_MAX] = "";
        ox_recorder *rec = ox_recorder_open(at(name).c_str(), &fmt, why, sizeof(why));
        ASSERT_NE(rec, nullptr) << why;
        ASSERT_EQ(ox_recorder_close(rec, false, why, sizeof(why)), 0) << why;
        sound s = read_sound(at(name));
        EXPECT_EQ(s.info.channels, 2);
        EXPECT_TRUE(s.samples.empty());
    }
}

// What a process killed outright leaves: the file as it is before close,
// read by another handle.
TEST_F(RecorderFiles, TheHeaderFollowsTheFileAsItGrows) {
    const ox_playback_format fmt = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2);
    // How many frames the header may lag behind the frames written: the recorder's limit in
    // milliseconds turned into frames, 48 for each millisecond at this rate.
    const uint32_t lag = 48000 * OX_RECORDER_HEADER_MS / 1000;
    std::vector<uint8_t> bytes = sine(fmt, 48000);
    for (const char *name : {"grow.wav", "grow.w64", "grow.rf64", "grow.aiff", "grow.caf",
                             "grow.au", "grow.sf", "grow.voc"}) {
        SCOPED_TRACE(name);
        char why[OX_RECORDER_WHY_MAX] = "";
        // Owned by a pointer because the assertions in the loop below can leave the test with the
        // recorder still open.
        recorder_ptr rec(ox_recorder_open(at(name).c_str(), &fmt, why, sizeof(why)));
        ASSERT_TRUE(rec) << why;
        uint32_t written = 0;
        // Small steps, one jump of 40000, then 17 and 983, which together make 43000 frames and
        // stay inside the 48000 prepared. The small steps may fall within the allowed lag, while
        // the jump tests the bound after one large write.
        for (uint32_t step : {1000u, 1000u, 40000u, 17u, 983u}) {
            ASSERT_EQ(ox_recorder_write(rec.get(), bytes.data() + size_t(written) * 4, step), 0);
            written += step;
            // libsndfile wants the format field zero when it opens a file for reading, so the
            // record is cleared anew for each step.
            SF_INFO info{};
            SNDFILE *sf = sf_open(at(name).c_str(), SFM_READ, &info);
            ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
            sf_close(sf);
            // A header may not promise frames that were not handed over yet, or a reader of an
            // unfinished file would run past its data.
            EXPECT_LE(info.frames, sf_count_t(written)) << "after " << written;
            // The lag is added on the left because written is unsigned: written - lag would wrap
            // to a huge number while fewer frames than the lag are in the file.
            EXPECT_GE(info.frames + lag, sf_count_t(written)) << "after " << written;
        }
        // Releasing first leaves the close to this line alone, so its result can be checked and
        // the deleter does not close a second time.
        ASSERT_EQ(ox_recorder_close(rec.release(), false, why, sizeof(why)), 0) << why;
        // After the close no lag is allowed: the header has to count all 43000 frames.
        EXPECT_EQ(read_sound(at(name)).info.frames, sf_count_t(written));
    }
}

// One call of the check and its outcome. The result is 0 or a negative errno, and why is looked
// for as a substring, so a row can give just the telling part of a message. A null fmt asks about
// the path alone.
struct check_case {
    const char *name; // in the test's directory
    const ox_playback_format *fmt;
    int res;
    const char *why;
};

TEST_F(RecorderFiles, TheCheckRefusesWhatCannotBeRecorded) {
    const ox_playback_format s16 = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 2),
                             f32 = make_format(KEL_AUDIO_FORMAT_F32_LE, 48000, 2),
                             s32 = make_format(KEL_AUDIO_FORMAT_S32_LE, 48000, 2),
                             f64be = make_format(KEL_AUDIO_FORMAT_F64_BE, 96000, 6),
                             u8 = make_format(KEL_AUDIO_FORMAT_U8, 8000, 1),
                             ulaw = make_format(KEL_AUDIO_FORMAT_ULAW, 8000, 1),
                             nine = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 9),
                             none = make_format(KEL_AUDIO_FORMAT_S16_LE, 48000, 0),
                             fast = make_format(KEL_AUDIO_FORMAT_S16_LE, 96000, 2),
                             fast6 = make_format(KEL_AUDIO_FORMAT_S16_LE, 384000, 6);
    // A directory with a good extension: the name and the format pass, so what refuses it is the
    // look at the path itself.
    ASSERT_EQ(mkdir(at("dir.wav").c_str(), 0755), 0);
    // With a null format the extension is still judged, as the rows for .ogg and .xyz show. The
    // upper-case name shows that the case of an extension does not matter. Limits on rate and
    // channels belong to the encoder, so 96000 Hz passes in WAV and fails in Opus and MP3.
    const check_case cases[] = {
        {"out.wav", &s16, 0, ""},
        {"OUT.WAV", &f64be, 0, ""},
        {"out.flac", &s16, 0, ""},
        {"out.aif", &s32, 0, ""},
        {"out.au", &u8, 0, ""},
        {"out.ogg", nullptr, 0, ""},
        {"out.xyz", &s16, -EINVAL, "out.xyz: no container for extension .xyz"},
        {"out.xyz", nullptr, -EINVAL, "no container for extension .xyz"},
        {"noext", &s16, -EINVAL, "noext: no extension"},
        {"out.", &s16, -EINVAL, "no extension"},
        {"out.flac", &f32, -EINVAL, "out.flac: flac can't hold F32 samples"},
        {"out.flac", &s32, -EINVAL, "flac can't hold S32 samples"},
        {"out.flac", &ulaw, -EINVAL, "flac can't hold ULAW samples"},
        {"out.flac", &nine, -EINVAL, "flac can't hold 9 channels"},
        // lossy encoders take every sample format, but not every rate or channel count
        {"out.ogg", &s16, 0, ""},
        {"out.opus", &f64be, -EINVAL,
         "out.opus: Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not 96000 Hz"},
        {"out.mp3", &u8, 0, ""},
        {"out.mp3", &f64be, -EINVAL, "out.mp3: MPEG layer III takes at most 2 channels, not 6"},
        {"out.mp3", &fast, -EINVAL,
         "MPEG layer III takes 8000, 11025, 12000, 16000, 22050, "
         "24000, 32000, 44100 or 48000 Hz, not 96000 Hz"},
        {"out.oga", &fast6, -EINVAL, "out.oga: Vorbis takes 1 to 255999 Hz, not 384000 Hz"},
        {"out.wav", &none, -EINVAL, "unusable"},
        {"dir.wav", &s16, -EISDIR, "dir.wav: Is a directory"},
        {"missing/out.wav", &s16, -ENOENT, "No such file or directory"},
    };
    for (const auto &c : cases) {
        std::string path = at(c.name);
        SCOPED_TRACE(path);
        char why[160] = "";
        EXPECT_EQ(ox_recorder_check(path.c_str(), c.fmt, why, sizeof(why)), c.res);
        EXPECT_THAT(why, HasSubstr(c.why));
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"dir.wav"}); // the check creates nothing

    // A short or absent reason buffer is fine.
    char tiny[8];
    EXPECT_EQ(ox_recorder_check("out.xyz", &s16, tiny, sizeof(tiny)), -EINVAL);
    // The message is cut to fit and still terminated: seven characters of the name and the final
    // zero fill the eight bytes. The bare name is passed, without the test's directory, so that
    // the message begins with it.
    EXPECT_STREQ(tiny, "out.xyz");
    EXPECT_EQ(ox_recorder_check("out.xyz", &s16, nullptr, 0), -EINVAL);
}

TEST_F(RecorderFiles, OpeningWhatTheCheckRefusesCreatesNothing) {
    const ox_playback_format s16 = make_format(KEL_AUDIO_FORMAT_S16_LE, 44100, 2),
                             flac_fast = make_format(KEL_AUDIO_FORMAT_S16_LE, 768000, 2);
    // err is a positive errno, since open returns null and leaves the reason in errno, while the
    // check returns the negative value itself. A null format, which the check accepts, is refused
    // here.
    const struct {
        const char *name;
        const ox_playback_format *fmt;
        int err;
        const char *why;
    } cases[] = {
        {"out.opus", &s16, EINVAL, "Opus takes"},
        {"out.wav", nullptr, EINVAL, "unusable"},
        {"missing/out.wav", &s16, ENOENT, "No such file or directory"},
        // Passes the check, but libsndfile refuses the rate when it opens the
        // file: the file made for it is removed again.
        {"fast.flac", &flac_fast, EINVAL, "fast.flac: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char why[OX_RECORDER_WHY_MAX] = "";
        // Cleared for each row, because neighbouring rows expect the same EINVAL and a value left
        // by the row before would pass for a new one.
        errno = 0;
        EXPECT_EQ(ox_recorder_open(at(c.name).c_str(), c.fmt, why, sizeof(why)), nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_THAT(why, HasSubstr(c.why));
    }
    // Covers the row that fails late as well, after its file had been made.
    EXPECT_TRUE(listing().empty());
    // Closing nothing counts as success, so a caller can close whatever an open returned without
    // testing it first.
    EXPECT_EQ(ox_recorder_close(nullptr, false, nullptr, 0), 0);
}

} // namespace
