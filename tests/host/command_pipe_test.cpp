// The ombrix command whose stdout or stderr goes away (`ombrix ... | true`):
// the run goes on, the recording is finished, and the exit status is the
// run's own.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

extern char **environ;

namespace {

// Where a stream of the child goes: a pipe whose reader is gone before the
// child starts, or a pipe that is read to its end.
enum class end { gone, read };

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

// Reads `fd` to its end into `text` on a thread of its own.
std::thread drain(int fd, std::string *text) {
    return std::thread([fd, text] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text->append(buf, size_t(n));
        close(fd);
    });
}

run_result run(const std::vector<std::string> &args, end out, end err, const char *debug) {
    run_result r;
    int pipes[2][2];
    if (pipe2(pipes[0], O_CLOEXEC) != 0 || pipe2(pipes[1], O_CLOEXEC) != 0) return r;
    const end ends[2] = {out, err};
    for (int i = 0; i < 2; i++)
        if (ends[i] == end::gone) close(pipes[i][0]); // as `| true` leaves it
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipes[0][1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipes[1][1], 2);
    std::vector<std::string> argv_s = {OMBRIX_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {std::string("OMBRIX_DEBUG=") + debug};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "OMBRIX_", 7) != 0) env_s.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int sp = posix_spawn(&pid, OMBRIX_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipes[0][1]);
    close(pipes[1][1]);
    std::thread readers[2];
    std::string *texts[2] = {&r.out, &r.err};
    for (int i = 0; i < 2; i++)
        if (ends[i] == end::read) readers[i] = drain(pipes[i][0], texts[i]);
    int st = 0;
    if (sp == 0) waitpid(pid, &st, 0);
    for (auto &t : readers)
        if (t.joinable()) t.join();
    if (sp == 0) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string scratch_path(const std::string &name) {
    return testing::TempDir() + "ombrix-pipe-" + std::to_string(getpid()) + "-" + name;
}

// A stereo 16-bit sine at 48000 Hz, the sink's own format.
std::string sound_file(const std::string &name, uint32_t frames) {
    std::string path = scratch_path(name);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) return "";
    std::vector<short> samples(size_t(frames) * 2);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = short(12000 * std::sin(double(i / 2) * 0.0576));
    sf_writef_short(sf, samples.data(), frames);
    sf_close(sf);
    return path;
}

// Frames in the file's header, or -1 when it does not open.
long long frames_in(const std::string &path) {
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) return -1;
    sf_close(sf);
    return info.frames;
}

TEST(CommandPipe, ARunWhoseOutputIsGoneFinishesItsRecordingAndKeepsItsStatus) {
    constexpr uint32_t frames = 24000; // 0.5 s
    std::string in = sound_file("in.wav", frames);
    ASSERT_FALSE(in.empty());
    struct pipe_case {
        const char *what;
        end out, err;
        const char *debug; // at 3 the sink logs a line every cycle
        bool bad_play;     // a run that fails: its status is 1 still
    };
    const pipe_case cases[] = {
        {"stdout gone", end::gone, end::read, "2", false},
        {"stderr gone, a line every cycle", end::read, end::gone, "3", false},
        {"both gone", end::gone, end::gone, "3", false},
        {"both gone, the run fails", end::gone, end::gone, "2", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string rec = scratch_path("rec.wav");
        remove(rec.c_str());
        std::vector<std::string> args = {"--play", c.bad_play ? "/nonexistent.wav" : in, "--record",
                                         rec, OSTREL_SINK_PATH};
        if (c.bad_play) args.insert(args.begin(), {"--duration", "1"});
        run_result r = run(args, c.out, c.err, c.debug);
        EXPECT_EQ(r.status, c.bad_play ? 1 : 0) << r.err;
        if (!c.bad_play) {
            EXPECT_EQ(frames_in(rec), frames);
        }
        if (c.err == end::read) {
            EXPECT_EQ(r.err.find("[ox."), std::string::npos) << r.err;
        }
        // what is still read gets all of it: the node line and the summary
        if (c.out == end::read) {
            EXPECT_NE(r.out.find("linked to playback source"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(std::to_string(frames) + " frames"), std::string::npos) << r.out;
        }
        remove(rec.c_str());
    }
    remove(in.c_str());
}

} // namespace
