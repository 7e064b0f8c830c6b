// The ombrix command and the files and names a user hands it: recordings
// that would land on a file the run reads, files that are not regular, words
// that are not modules, numbers beyond a double, and the module search path.
// Each case runs the real built ombrix in a scratch directory of its own.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "command_runner.h"

namespace {

using run_result = cmdtest::result;

// Runs `argv0 args` in `cwd` with OMBRIX_MODULE_DIR set to `module_dir`
// (unset when null), killing it after `timeout_s`.
run_result run_in(const std::string &cwd, const std::vector<std::string> &args,
                  const char *module_dir, const char *argv0 = OMBRIX_BIN, double timeout_s = 20) {
    cmdtest::command c;
    c.argv = {argv0};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"OMBRIX_DEBUG=2"};
    if (module_dir != nullptr) c.env.push_back(std::string("OMBRIX_MODULE_DIR=") + module_dir);
    c.cwd = cwd;
    c.timeout_s = timeout_s;
    return cmdtest::run(c);
}

std::string contents(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void copy_file(const std::string &from, const std::string &to) {
    std::ofstream(to, std::ios::binary) << contents(from);
}

// A scratch directory holding what the cases name:
//   song.wav        a sound file (0.1 s), the one the runs play
//   link.wav        a symbolic link to it; hard.wav a hard link
//   later-5.wav     a hard link to song.wav, where a second sink recording to
//                   later.wav would write
//   first.wav, first-7.wav  two names of one file
//   fifo.wav, fifo.so  FIFOs, no one at their other end
//   dir/, folder.wav/  directories
//   own/            a module directory: libombrix-module-mine.so (a copy of
//                   the fixture sink), libombrix-module-ostrel-sink.so (one
//                   more copy, under the shipped sink's name),
//                   libombrix-module-pipe.so (a FIFO); mine.wav links to mine
//   mine/           another module directory, holding only
//                   libombrix-module-mine.so
class CommandInputs : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string tmpl = testing::TempDir() + "ombrix-inputs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(write_sound(at("song.wav"), 4800));
        ASSERT_EQ(symlink("song.wav", at("link.wav").c_str()), 0);
        ASSERT_EQ(link(at("song.wav").c_str(), at("hard.wav").c_str()), 0);
        ASSERT_EQ(link(at("song.wav").c_str(), at("later-5.wav").c_str()), 0);
        ASSERT_TRUE(write_sound(at("first.wav"), 10));
        ASSERT_EQ(link(at("first.wav").c_str(), at("first-7.wav").c_str()), 0);
        ASSERT_EQ(mkfifo(at("fifo.wav").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(at("fifo.so").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(at("folder.wav").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(at("own").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(at("mine").c_str(), 0700), 0);
        std::string fixture = std::string(FIXTURE_DIR) + "/libombrix-module-fixture-sink.so";
        copy_file(fixture, at("own/libombrix-module-mine.so"));
        copy_file(fixture, at("own/libombrix-module-ostrel-sink.so"));
        copy_file(fixture, at("mine/libombrix-module-mine.so"));
        ASSERT_EQ(mkfifo(at("own/libombrix-module-pipe.so").c_str(), 0600), 0);
        ASSERT_EQ(symlink("own/libombrix-module-mine.so", at("mine.wav").c_str()), 0);
    }

    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    static std::string at(const std::string &name) { return dir_ + "/" + name; }

    static bool write_sound(const std::string &path, int frames) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        if (sf == nullptr) return false;
        std::vector<short> frame(2);
        for (int i = 0; i < frames; i++) {
            frame[0] = frame[1] = short((i * 37) % 20000 - 10000);
            sf_writef_short(sf, frame.data(), 1);
        }
        return sf_close(sf) == 0;
    }

    static std::string dir_;
};

std::string CommandInputs::dir_;

// What a user types (run in the scratch directory; "@/" stands for its
// absolute path), the module directories, the exit status, what must be said
// and what must not.
struct input_case {
    std::vector<std::string> args;
    int status;
    const char *says;
    const char *not_says = nullptr;
    const char *module_dir = FIXTURE_DIR;
};

TEST_F(CommandInputs, ExitStatusAndMessageForEachInput) {
    const input_case cases[] = {
        // a recording onto the played file, under any name, is refused before
        // anything is opened for writing
        {{"--play", "song.wav", "--record", "song.wav", "fixture-sink"},
         2,
         "--record song.wav would destroy the file the run plays"},
        {{"--play", "song.wav", "--record", "./song.wav", "fixture-sink"},
         2,
         "--record ./song.wav would destroy song.wav, the file the run plays (the same file under "
         "another name)"},
        {{"--play", "@/song.wav", "--record", "dir/../song.wav", "fixture-sink"},
         2,
         "--record dir/../song.wav would destroy @/song.wav, the file the run plays"},
        {{"--play", "song.wav", "--record", "link.wav", "fixture-sink"},
         2,
         "--record link.wav would destroy song.wav, the file the run plays"},
        {{"--play", "link.wav", "--record", "hard.wav", "fixture-sink"},
         2,
         "--record hard.wav would destroy link.wav, the file the run plays"},
        // ... and so is one onto the name a later sink would record to
        {{"--play", "song.wav", "--record", "later.wav", "fixture-sink"},
         2,
         "--record later.wav would destroy song.wav, the file the run plays, through later-5.wav, "
         "where a later sink would record"},
        {{"--record", "first.wav", "fixture-sink"},
         2,
         "--record first.wav would destroy first.wav, the first sink's recording, through "
         "first-7.wav"},
        // a module's own file, found on the search path
        {{"--record", "mine.wav", "mine"},
         2,
         "--record mine.wav would destroy own/libombrix-module-mine.so, a file the run reads",
         nullptr,
         "own"},
        // what is not a regular file is refused at once, nothing waits
        {{"--play", "fifo.wav", "fixture-sink"},
         2,
         "--play fifo.wav is a FIFO, not a regular file"},
        {{"--record", "fifo.wav", "fixture-sink"},
         2,
         "--record fifo.wav is a FIFO, not a regular file or a new name"},
        {{"--play", "/dev/zero", "fixture-sink"}, 2, "/dev/zero is a character device"},
        {{"--play", "dir", "fixture-sink"}, 2, "--play dir is a directory, not a regular file"},
        {{"--record", "folder.wav", "fixture-sink"}, 2, "--record folder.wav"},
        {{"./fifo.so"}, 3, "can't load ./fifo.so: a FIFO, not a regular file"},
        {{"pipe"}, 3, "own/libombrix-module-pipe.so: a FIFO, not a regular file", nullptr, "own"},
        // words where a module is due that cannot be one
        {{"--", "-v"}, 2, "-v is not a module name", "comes after a module"},
        {{"--", "--"}, 2, "-- is not a module name", "comes after a module"},
        {{"-"}, 2, "- is not a module name", "comes after a module"},
        {{"fixture-sink", "-v"}, 2, "-v comes after a module"},
        // numbers beyond what a double holds
        {{"--duration", "1e-320", "fixture-sink"},
         2,
         "--duration 1e-320 is too close to 0 to be held as a number",
         "not a number"},
        {{"--duration", "1e400", "fixture-sink"}, 2, "--duration 1e400 is too large", "not a"},
        {{"--tone", "-1e-400", "fixture-sink"}, 2, "--tone -1e-400 is too close to 0", "not a"},
        {{"--duration", "0x", "fixture-sink"}, 2, "--duration wants a number, not \"0x\""},
        // the search path: one's own directories first, empty elements
        // ignored, the installed directory last
        {{"--duration", "0.1", "mine", "ostrel-sink"}, 0, "\"ostrel-sink-", nullptr, "::mine:"},
        {{"-v", "--duration", "0.1", "mine"},
         0,
         "module mine: loaded from mine/libombrix-module-mine.so",
         nullptr,
         "mine:own"},
        {{"-v", "--duration", "0.1", "mine"},
         0,
         "module mine: loaded from own/libombrix-module-mine.so",
         nullptr,
         "own:mine"},
        {{"--duration", "0.1", "ostrel-sink"}, 0, "\"fixture-sink\"", "\"ostrel-sink-", "own"},
        {{"--duration", "0.1", "ostrel-sink"}, 0, "\"ostrel-sink-", nullptr, nullptr},
        {{"--duration", "0.1", "ostrel-sink"}, 0, "\"ostrel-sink-", nullptr, ":"},
        {{"nothing-here"},
         3,
         "can't find libombrix-module-nothing-here.so in mine:own:/",
         nullptr,
         "mine:own"},
        // runs the checks leave alone
        {{"--play", "song.wav", "--record", "out.wav", "fixture-sink", "", "fixture-sink"},
         0,
         "4800 frames"},
        {{"--play", "hard.wav", "--duration", "0.1", "fixture-sink"}, 0, "linked to"},
    };
    const std::string song = contents(at("song.wav"));
    const std::string mine = contents(at("own/libombrix-module-mine.so"));
    ASSERT_FALSE(song.empty());
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        std::string line;
        for (auto &a : args) {
            if (a.compare(0, 2, "@/") == 0) a = dir_ + a.substr(1);
            line += "'" + a + "' ";
        }
        SCOPED_TRACE(line + "with OMBRIX_MODULE_DIR=" + (c.module_dir ? c.module_dir : "(unset)"));
        std::string says = c.says;
        for (size_t p; (p = says.find("@/")) != std::string::npos;)
            says.replace(p, 1, dir_);
        run_result r = run_in(dir_, args, c.module_dir);
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        EXPECT_TRUE(r.err.find(says) != std::string::npos || r.out.find(says) != std::string::npos)
            << says << "\n--- stderr\n"
            << r.err << "--- stdout\n"
            << r.out;
        if (c.not_says != nullptr) {
            EXPECT_EQ(r.err.find(c.not_says), std::string::npos) << r.err;
        }
        if (c.status == 2) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        // nothing the runs read was touched
        EXPECT_EQ(contents(at("song.wav")), song);
        EXPECT_EQ(contents(at("own/libombrix-module-mine.so")), mine);
        struct stat st {};
        EXPECT_TRUE(stat(at("fifo.wav").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
    // the run that was let through recorded both sinks
    EXPECT_GT(contents(at("out.wav")).size(), 44u);
}

// ombrix validate finds a module by name on the same search path.
TEST_F(CommandInputs, ValidateSearchesTheSamePath) {
    const char *ombrix = OMBRIX_BIN;
    run_result own = run_in(dir_, {"validate", "--only", "exports", "mine"}, ":own:", ombrix);
    EXPECT_EQ(own.status, 0) << own.err << own.out;
    EXPECT_NE(own.out.find(at("own/libombrix-module-mine.so")), std::string::npos) << own.out;
    // the installed directory comes after one's own
    run_result shipped =
        run_in(dir_, {"validate", "--only", "exports", "ostrel-sink"}, "mine", ombrix);
    EXPECT_EQ(shipped.status, 0) << shipped.err << shipped.out;
    EXPECT_NE(shipped.out.find("/libombrix-module-ostrel-sink.so"), std::string::npos)
        << shipped.out;
    run_result none =
        run_in(dir_, {"validate", "--only", "exports", "nothing-here"}, "mine", ombrix);
    EXPECT_EQ(none.status, 2) << none.err << none.out;
    // a FIFO on the path is refused, not read
    run_result fifo = run_in(dir_, {"validate", "--only", "exports", "pipe"}, "own", ombrix);
    EXPECT_EQ(fifo.status, 2) << fifo.err << fifo.out;
    EXPECT_NE(fifo.err.find("no module pipe: own/libombrix-module-pipe.so is not a regular file"),
              std::string::npos)
        << fifo.err;
}

} // namespace
