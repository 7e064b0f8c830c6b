// `ombrix play`: real player processes into the ostrel sink of a real daemon
// (loaded in the daemon, or a client of it), over sockets in a runtime
// directory of the test's own; what the sink received is read back from
// the daemon's --record.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "daemon_process.h"

using remotetest::count_of;
using remotetest::number_before;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;
using remotetest::taken;
using remotetest::taken_of;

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

// Noise of S16 codes up to `most` (or floats within ±0.5), no sample of it 0.
sound noise(int rate, int channels, size_t frames, bool floats, unsigned seed, int most = 12000) {
    sound s{rate, channels, {}};
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> code(1, most);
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

// The frames of `s` that are not silence (no sample of noise() is 0), in order.
sound sounding(const sound &s) {
    sound out{s.rate, s.channels, {}};
    size_t c = size_t(s.channels);
    for (size_t f = 0; f < s.frames(); f++) {
        auto frame = s.samples.begin() + long(f * c);
        if (std::any_of(frame, frame + long(c), [](double v) { return v != 0; }))
            out.samples.insert(out.samples.end(), frame, frame + long(c));
    }
    return out;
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

// The client converts: a mono file feeds both channels of a stereo sink
// unchanged, and a file at half the sink's rate comes out twice as long at
// the sink's rate, its tone at the same pitch.
TEST(Play, AFileOfAnotherLayoutOrRateIsConvertedInTheClient) {
    runtime_dir dir;
    std::string rec = dir.path + "/received.wav";
    daemon_with_sink d;
    ASSERT_TRUE(d.start(rec, "", false)) << d.daemon.all();

    sound mono = noise(48000, 1, 24000, false, 3);
    std::string mono_file = dir.path + "/mono.wav";
    ASSERT_TRUE(write_sound(mono_file, mono, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    process first;
    EXPECT_EQ(play({mono_file}, &first), 0) << first.all();

    sound slow{24000, 2, {}};
    for (int i = 0; i < 24000; i++) {
        double v = std::round(12000 * std::sin(2 * M_PI * 1000.0 * i / 24000));
        slow.samples.insert(slow.samples.end(), {v, v});
    }
    std::string slow_file = dir.path + "/slow.wav";
    ASSERT_TRUE(write_sound(slow_file, slow, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    process second;
    EXPECT_EQ(play({slow_file}, &second), 0) << second.all();
    EXPECT_EQ(number_before(second.out(), " frames,"), 48000) << second.out();
    d.stop();

    sound got = read_sound(rec);
    sound both{48000, 2, {}};
    for (double v : mono.samples)
        both.samples.insert(both.samples.end(), {v, v});
    long at = find_frames(got, both);
    ASSERT_GE(at, 0);
    EXPECT_TRUE(std::equal(both.samples.begin(), both.samples.end(), got.samples.begin() + at * 2));
    // the resampled second at 1000 Hz: 500 rising zero crossings of the left
    // channel in its first half second, its peak kept
    size_t from = size_t(at) + mono.frames();
    while (from < got.frames() && got.samples[from * 2] == 0)
        from++;
    ASSERT_LT(from + 24000, got.frames());
    int rising = 0;
    double peak = 0;
    for (size_t f = from; f < from + 24000; f++) {
        rising += got.samples[f * 2] < 0 && got.samples[(f + 1) * 2] >= 0;
        peak = std::max(peak, std::fabs(got.samples[f * 2]));
    }
    EXPECT_NEAR(rising, 500, 1) << second.out() << d.daemon.out();
    EXPECT_NEAR(peak, 12000, 150);
}

// A player and a monitor recorder on one sink, at a rate below the graph's,
// at it and above it: the player's 2 s file reaches the sink whole and bit
// for bit, frame for frame once, and the monitor's file is the daemon's
// --record of that sink from the frame it joined at.
TEST(Play, APlayerAndAMonitorOnOneSinkAtEachRate) {
    for (int rate : {8000, 48000, 96000}) {
        SCOPED_TRACE(rate);
        runtime_dir dir;
        sound sent = noise(rate, 2, size_t(2 * rate), false, unsigned(rate));
        std::string file = dir.path + "/sent.wav", rec = dir.path + "/daemon.wav",
                    mon = dir.path + "/monitor.wav";
        ASSERT_TRUE(write_sound(file, sent, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
        daemon_with_sink d;
        std::string sink = "node.name=snk stream.props={ audio.rate=" + std::to_string(rate) + " }";
        ASSERT_TRUE(d.start(rec, sink, false)) << d.daemon.all();
        process recorder, player;
        ASSERT_TRUE(recorder.start({"record", "--monitor", "snk", mon}));
        ASSERT_TRUE(recorder.wait_text("linked to monitor of node")) << recorder.all();
        EXPECT_EQ(play({file}, &player), 0) << player.all();
        EXPECT_EQ(number_before(player.out(), " frames,"), 2 * rate) << player.out();
        // a few cycles of silence after the file
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        recorder.signal(SIGINT);
        EXPECT_EQ(recorder.wait_end(10), 0) << recorder.all();
        d.stop();

        taken t = taken_of(recorder.out());
        EXPECT_EQ(t.delay, 0) << recorder.out();
        EXPECT_EQ(t.lost, 0) << recorder.out();
        sound all = read_sound(rec), got = read_sound(mon);
        EXPECT_EQ(got.rate, rate);
        EXPECT_EQ(all.rate, rate);
        ASSERT_EQ(got.frames(), size_t(t.frames)) << recorder.out();
        ASSERT_LE(size_t(t.first + t.frames), all.frames());
        EXPECT_TRUE(
            std::equal(got.samples.begin(), got.samples.end(), all.samples.begin() + t.first * 2));
        // the file once, whole and in order: a cycle the player was late
        // for (a loaded machine) is silence between its frames, not a loss
        EXPECT_TRUE(sounding(got).samples == sent.samples) << player.out();
    }
}

// Two players of one S16 sink are summed sample by sample, saturating at
// full scale: one holds +20000 left and -20000 right, the other plays
// noise over it.
TEST(Play, TwoPlayersAreSummedSaturating) {
    runtime_dir dir;
    std::string rec = dir.path + "/received.wav";
    daemon_with_sink d;
    ASSERT_TRUE(d.start(rec, "", false)) << d.daemon.all();
    sound held{48000, 2, {}};
    for (int i = 0; i < 4 * 48000; i++)
        held.samples.insert(held.samples.end(), {20000, -20000});
    sound over = noise(48000, 2, 48000, false, 11, 20000);
    std::string held_file = dir.path + "/held.wav", over_file = dir.path + "/over.wav";
    ASSERT_TRUE(write_sound(held_file, held, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ASSERT_TRUE(write_sound(over_file, over, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    process first, second;
    ASSERT_TRUE(first.start({"play", held_file}));
    ASSERT_TRUE(first.wait_text(" linked to ")) << first.all();
    // the first plays once its source has filled, after its line
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(play({over_file}, &second), 0) << second.all();
    EXPECT_EQ(first.wait_end(30), 0) << first.all();
    d.stop();

    sound got = read_sound(rec);
    auto sum = [&](size_t i) {
        return std::clamp((i % 2 == 0 ? 20000 : -20000) + over.samples[i], -32768.0, 32767.0);
    };
    // where the second starts: its first frames summed with the first's
    size_t start = 0;
    auto starts_at = [&](size_t f) {
        for (size_t i = 0; i < 16; i++)
            if (got.samples[f * 2 + i] != sum(i)) return false;
        return true;
    };
    while (start + over.frames() <= got.frames() && !starts_at(start))
        start++;
    ASSERT_LE(start + over.frames(), got.frames()) << second.out() << d.daemon.out();
    size_t wrong = 0, saturated = 0;
    for (size_t i = 0; i < over.samples.size(); i++) {
        saturated += sum(i) == 32767 || sum(i) == -32768;
        wrong += got.samples[start * 2 + i] != sum(i);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(saturated, 1000u);
    // and the first alone again after the second
    EXPECT_EQ(got.samples[(start + over.frames()) * 2], 20000);
}

// While a player plays, the daemon's tone does not reach the sink; it comes
// back when the player leaves.
TEST(Play, TheDaemonsToneResumesWhenThePlayerLeaves) {
    runtime_dir dir;
    std::string rec = dir.path + "/received.wav";
    daemon_with_sink d;
    ASSERT_TRUE(d.start(rec, "", false, {"--tone", "440"})) << d.daemon.all();
    sound flat{48000, 2, {}};
    flat.samples.assign(2 * 24000, 1000);
    std::string file = dir.path + "/flat.wav";
    ASSERT_TRUE(write_sound(file, flat, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    process player;
    ASSERT_TRUE(player.start({"play", file}));
    std::string left = "\"ombrix-play-" + std::to_string(player.pid()) + "\": ";
    EXPECT_EQ(player.wait_end(30), 0) << player.all();
    // the daemon's summary line of the player's node (it has left), then
    // enough cycles of the tone after it
    ASSERT_TRUE(d.daemon.wait_text(left)) << d.daemon.all();
    ASSERT_TRUE(remotetest::wait_cycles(8)) << d.daemon.all();
    d.stop();

    sound got = read_sound(rec);
    long at = find_frames(got, flat);
    ASSERT_GT(at, 0);
    auto flat_at = [&](size_t f) {
        return got.samples[f * 2] == 1000 && got.samples[f * 2 + 1] == 1000;
    };
    auto silent_at = [&](size_t f) {
        return got.samples[f * 2] == 0 && got.samples[f * 2 + 1] == 0;
    };
    // exactly the player's frames, with the tone on both sides; between
    // them, only silence: the cycles the player answered with nothing (it
    // was late on a loaded machine, or had ended and not yet left)
    size_t played = 0, f = size_t(at);
    for (; f < got.frames() && (flat_at(f) || silent_at(f)); f++)
        played += flat_at(f);
    EXPECT_EQ(played, flat.frames());
    size_t resumed = f;
    ASSERT_LT(resumed + 4800, got.frames());
    auto tone_peak = [&](size_t from, size_t to) {
        double peak = 0;
        for (size_t k = from; k < to; k++)
            peak = std::max(peak, std::fabs(got.samples[k * 2]));
        return peak;
    };
    EXPECT_NEAR(tone_peak(0, size_t(at)), 8192, 10);
    EXPECT_NEAR(tone_peak(resumed, resumed + 4800), 8192, 10);
    EXPECT_EQ(std::count(got.samples.begin() + long(resumed * 2), got.samples.end(), 1000), 0);
}

// --target picks the sink by node id or by node.name; a tone plays for
// exactly --duration.
TEST(Play, TheTargetIsASinkByIdOrName) {
    runtime_dir dir;
    process daemon;
    ASSERT_TRUE(daemon.start(
        {"serve", OSTREL_SINK_PATH, "node.name=alpha", OSTREL_SINK_PATH, "node.name=beta"}));
    ASSERT_TRUE(serving());
    ASSERT_TRUE(daemon.wait_text(" Audio/Sink ", 10, 2)) << daemon.all();
    long long alpha = number_before(daemon.out(), " \"alpha\"");
    ASSERT_GT(alpha, 0) << daemon.out();
    struct row {
        std::string target, linked;
    } rows[] = {
        {"beta", "\"beta\""},
        {std::to_string(alpha), "\"alpha\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        process player;
        EXPECT_EQ(play({"--target", r.target, "--tone", "1000", "--duration", "0.25"}, &player), 0)
            << player.all();
        EXPECT_EQ(count_of(player.out(), " linked to node "), 1u) << player.out();
        EXPECT_NE(player.out().find("linked to node " + std::to_string(alpha)) != std::string::npos,
                  r.linked == "\"beta\"")
            << player.out();
        EXPECT_NE(player.out().find(r.linked), std::string::npos) << player.out();
        EXPECT_EQ(number_before(player.out(), " frames,"), 12000) << player.out();
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0);
}

// What goes wrong is said in one line of the player's own, with status 1
// (2 for the command line).
TEST(Play, ErrorsEndThePlayerWithALine) {
    runtime_dir dir;
    std::string file = dir.path + "/sent.wav";
    ASSERT_TRUE(
        write_sound(file, noise(48000, 2, 4800, false, 1), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    struct row {
        std::vector<std::string> args;
        int status;
        std::string line;
        bool daemon;
    } rows[] = {
        {{file}, 1, "ombrix play: no daemon serves ombrix-0\n", false},
        {{"--remote", "studio", file}, 1, "ombrix play: no daemon serves studio\n", true},
        {{"--target", "nosuch", file}, 1, "ombrix play: no sink is named \"nosuch\"\n", true},
        {{"--target", "999", file}, 1, "ombrix play: no sink is node 999\n", true},
        {{dir.path + "/missing.wav"},
         1,
         "ombrix play: can't play " + dir.path + "/missing.wav: No such file or directory\n",
         true},
        {{"--tone", "30000"}, 1, "ombrix play: can't play a tone of 30000 Hz at 48000 Hz", true},
        {{}, 2, "ombrix play: no file and no --tone given", true},
        {{"--tone", "440", file}, 2, "ombrix play: a file or --tone, not both", true},
    };
    process daemon;
    ASSERT_TRUE(daemon.start({"serve", OSTREL_SINK_PATH, ""}));
    ASSERT_TRUE(serving());
    ASSERT_TRUE(daemon.wait_text(" Audio/Sink ")) << daemon.all();
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        if (!r.daemon) setenv("XDG_RUNTIME_DIR", (dir.path + "/none").c_str(), 1);
        process player;
        EXPECT_EQ(play(r.args, &player), r.status) << player.all();
        EXPECT_EQ(count_of(player.err(), r.line), 1u) << player.err();
        setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    }
    // the daemon and its sink went on through all of it
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
}

// Whichever side goes away mid-stream, the others go on or end with a line:
// a killed player leaves the daemon and the sink running, a sink that
// leaves ends its player, and a killed daemon ends the player with status 1.
TEST(Play, ASideThatGoesAwayMidStream) {
    runtime_dir dir;
    process daemon, sink;
    ASSERT_TRUE(daemon.start({"serve", "--tone", "440"}, "3"));
    ASSERT_TRUE(serving());
    ASSERT_TRUE(sink.start(with_sink({"--remote", "ombrix-0"}, "node.name=far")));
    ASSERT_TRUE(sink.wait_text(" linked to ")) << sink.all();

    process victim;
    ASSERT_TRUE(victim.start({"play", "--tone", "1000"}));
    ASSERT_TRUE(victim.wait_text(" linked to node ")) << victim.all();
    pid_t pid = victim.pid();
    victim.signal(SIGKILL);
    victim.wait_end();
    ASSERT_TRUE(daemon.wait_text("client pid " + std::to_string(pid) + " gone", 5)) << daemon.all();

    process orphan;
    ASSERT_TRUE(orphan.start({"play", "--target", "far", "--tone", "1000"}));
    ASSERT_TRUE(orphan.wait_text(" linked to node ")) << orphan.all();
    sink.signal(SIGINT);
    EXPECT_EQ(sink.wait_end(), 0) << sink.all();
    EXPECT_EQ(orphan.wait_end(10), 1) << orphan.all();
    EXPECT_EQ(count_of(orphan.err(), "ombrix play: its sink, node "), 1u) << orphan.err();
    EXPECT_NE(orphan.err().find("\"far\", left the graph\n"), std::string::npos) << orphan.err();

    process lost;
    ASSERT_TRUE(sink.start(with_sink({"--remote", "ombrix-0"}, "")));
    ASSERT_TRUE(sink.wait_text(" linked to ")) << sink.all();
    ASSERT_TRUE(lost.start({"play", "--tone", "1000"}));
    ASSERT_TRUE(lost.wait_text(" linked to node ")) << lost.all();
    daemon.signal(SIGKILL);
    daemon.wait_end();
    EXPECT_EQ(lost.wait_end(10), 1) << lost.all();
    EXPECT_EQ(count_of(lost.err(), "ombrix play: connection to ombrix-0 lost\n"), 1u) << lost.err();
    EXPECT_EQ(sink.wait_end(10), 1);
}

// A player killed mid-stream: its sink goes on, handed what the player
// played up to then, bit for bit, and silence after it (no stale buffer of
// the dead player's again), and ends with its summary.
TEST(Play, AKilledPlayersSinkGoesOnInSilence) {
    runtime_dir dir;
    std::string rec = dir.path + "/received.wav", file = dir.path + "/sent.wav";
    sound sent = noise(48000, 2, 4 * 48000, false, 5);
    ASSERT_TRUE(write_sound(file, sent, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    daemon_with_sink d;
    ASSERT_TRUE(d.start(rec, "", false)) << d.daemon.all();
    process player;
    ASSERT_TRUE(player.start({"play", file}));
    ASSERT_TRUE(player.wait_text(" linked to node ")) << player.all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pid_t pid = player.pid();
    player.signal(SIGKILL);
    player.wait_end();
    // the player's node has left once the daemon prints its summary
    ASSERT_TRUE(d.daemon.wait_text("\"ombrix-play-" + std::to_string(pid) + "\": ", 5))
        << d.daemon.all();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    pid_t daemon = d.daemon.pid();
    d.stop();
    std::string summary = remotetest::summary_of(d.daemon.out(), daemon);
    EXPECT_NE(summary.find(" 0 cycles without a buffer"), std::string::npos) << d.daemon.out();

    sound got = read_sound(rec);
    // what it played before, in order (a late cycle of its is silence in
    // between), and silence for the daemon's 0.4 s and more after it
    sound heard = sounding(got);
    EXPECT_GT(heard.frames(), 4800u) << d.daemon.out();
    EXPECT_LT(heard.frames(), sent.frames() / 2);
    EXPECT_TRUE(std::equal(heard.samples.begin(), heard.samples.end(), sent.samples.begin()));
    size_t quiet = 0;
    while (quiet < got.frames() && got.samples[(got.frames() - 1 - quiet) * 2] == 0)
        quiet++;
    EXPECT_GT(quiet, 19200u);
}

// A player that does not answer (stopped) holds nothing up: the sink's
// cycles go on on time, it gets silence (not the daemon's tone)
// meanwhile, and the player's summary counts its late cycles.
TEST(Play, AStoppedPlayerHoldsNothingUp) {
    runtime_dir dir;
    std::string rec = dir.path + "/received.wav";
    daemon_with_sink d;
    ASSERT_TRUE(d.start(rec, "", false, {"--tone", "440"})) << d.daemon.all();
    process player;
    ASSERT_TRUE(player.start({"play", "--tone", "1000"}));
    ASSERT_TRUE(player.wait_text(" linked to node ")) << player.all();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    player.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    player.signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    player.signal(SIGINT);
    EXPECT_EQ(player.wait_end(), 0) << player.all();
    EXPECT_GT(number_before(player.out(), " late cycles"), 0) << player.out();
    d.stop();
    // waiting for it would have made some 18 cycles late; a busy machine may make one
    EXPECT_LT(number_before(d.daemon.out(), " late cycles, peak"), 3) << d.daemon.out();

    sound got = read_sound(rec);
    size_t run = 0, longest = 0;
    for (size_t f = 0; f < got.frames(); f++) {
        run = got.samples[f * 2] == 0 && got.samples[f * 2 + 1] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_GT(longest, 9600u); // most of the 0.4 s
}
