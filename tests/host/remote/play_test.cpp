// `ombrix play`: real player processes into the ostrel sink of a real daemon
// (loaded in the daemon, or a client of it), over sockets in a runtime
// directory of the test's own; what the sink received is read back from
// the daemon's --record.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "daemon_process.h"

using remotetest::count_of;
using remotetest::number_before;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;

namespace {

struct sound {
    int rate = 0, channels = 0;
    std::vector<double> samples; // interleaved, as the file stores them
    size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

bool write_sound(const std::string &path, const sound &s, int format) {
    SF_INFO info{};
    info.samplerate = s.rate;
    info.channels = s.channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) return false;
    // integers are written as given: no clipping, no normalisation
    sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    sf_writef_double(sf, s.samples.data(), sf_count_t(s.frames()));
    sf_close(sf);
    return true;
}

// Samples as the file stores them: integer codes, or float values.
sound read_sound(const std::string &path) {
    sound s;
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) return s;
    sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_double(sf, s.samples.data(), info.frames);
    sf_close(sf);
    return s;
}

// Noise of S16 codes (or floats within ±0.5), no frame of it silent.
sound noise(int rate, int channels, size_t frames, bool floats, unsigned seed) {
    sound s{rate, channels, {}};
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> code(1, 12000);
    for (size_t i = 0; i < frames * size_t(channels); i++) {
        int v = code(gen) * (gen() & 1 ? 1 : -1);
        s.samples.push_back(floats ? double(float(v / 24000.0)) : v);
    }
    return s;
}

// Where `part` starts in `whole` frame by frame, or -1.
long find_frames(const sound &whole, const sound &part) {
    size_t c = size_t(part.channels);
    if (whole.channels != part.channels || part.frames() == 0) return -1;
    for (size_t f = 0; f + part.frames() <= whole.frames(); f++)
        if (std::equal(part.samples.begin(), part.samples.begin() + long(c),
                       whole.samples.begin() + long(f * c)))
            return long(f);
    return -1;
}

std::vector<std::string> with_sink(std::vector<std::string> v, const std::string &args) {
    v.push_back(OSTREL_SINK_PATH);
    v.push_back(args);
    return v;
}

// A daemon with one ostrel sink of `args` in it (or, with `remote`, in a
// client of it), recording what the sink receives into `rec`.
struct daemon_with_sink {
    process daemon, client;
    bool start(const std::string &rec, const std::string &args, bool remote,
               std::vector<std::string> graph = {}) {
        std::vector<std::string> serve = {"serve", "--record", rec};
        serve.insert(serve.end(), graph.begin(), graph.end());
        if (!daemon.start(remote ? serve : with_sink(serve, args))) return false;
        if (!serving()) return false;
        if (remote && !client.start(with_sink({"--remote", "ombrix-0"}, args))) return false;
        return daemon.wait_text(" Audio/Sink ");
    }
    // Ends the sink and the daemon: the recording is complete.
    void stop() {
        if (client.pid() > 0) {
            client.signal(SIGINT);
            EXPECT_EQ(client.wait_end(), 0) << client.all();
        }
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
    }
};

int play(const std::vector<std::string> &args, process *p) {
    std::vector<std::string> v = {"play"};
    v.insert(v.end(), args.begin(), args.end());
    if (!p->start(v)) return -1;
    return p->wait_end(30);
}

} // namespace

// The file arrives in the sink bit for bit when it is in the sink's format,
// for a sink in the daemon and for one in a client, at the graph's rate and
// at another; the player's summary counts every frame.
TEST(Play, AFileInTheSinksFormatArrivesBitExact) {
    struct row {
        const char *sink;
        bool remote;
        int rate, file_format;
        bool floats;
    } rows[] = {
        {"", false, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
        {"stream.props={ audio.format=F32 audio.rate=44100 }", true, 44100,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.sink);
        runtime_dir dir;
        sound sent = noise(r.rate, 2, size_t(r.rate) + 77, r.floats, 7);
        std::string file = dir.path + "/sent.wav", rec = dir.path + "/received.wav";
        ASSERT_TRUE(write_sound(file, sent, r.file_format));
        daemon_with_sink d;
        ASSERT_TRUE(d.start(rec, r.sink, r.remote)) << d.daemon.all() << d.client.all();
        process player;
        EXPECT_EQ(play({file}, &player), 0) << player.all();
        EXPECT_EQ(count_of(player.out(), "Stream/Output/Audio"), 1u) << player.out();
        EXPECT_EQ(number_before(player.out(), " frames,"), long(sent.frames()));
        d.stop();
        sound got = read_sound(rec);
        long at = find_frames(got, sent);
        ASSERT_GE(at, 0) << "the file's first frame is not in the recording";
        ASSERT_LE(size_t(at) + sent.frames(), got.frames());
        EXPECT_TRUE(
            std::equal(sent.samples.begin(), sent.samples.end(), got.samples.begin() + at * 2));
    }
}
