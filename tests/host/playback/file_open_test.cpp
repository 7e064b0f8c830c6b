// Opening played and recorded files: nothing waits on a FIFO, and a
// recording never empties a file the process has open.
#include "playback/file-open.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class FileOpen : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "ombrix-open-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        write(at("data"), "twelve bytes");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string at(const char *name) const { return dir + "/" + name; }
    static void write(const std::string &path, const char *text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    static off_t size_of(const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::string dir;
};

TEST_F(FileOpen, RefusesWhatIsNotARegularFileWithoutWaiting) {
    struct refused {
        std::string path;
        int err;
        const char *why;
    };
    const refused cases[] = {
        {at("fifo"), -EINVAL, "a FIFO, not a regular file"},
        {"/dev/null", -EINVAL, "a character device, not a regular file"},
        {dir, -EISDIR, "Is a directory"},
        {at("missing"), -ENOENT, "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        char why[128] = "";
        EXPECT_EQ(ox_open_read_file(c.path.c_str(), why, sizeof(why)), c.err);
        EXPECT_STREQ(why, c.why);
        if (c.err == -ENOENT) continue; // a new name to record to
        bool created = true;
        EXPECT_EQ(ox_open_record_file(c.path.c_str(), &created, why, sizeof(why)), c.err);
        EXPECT_STREQ(why, c.why);
        EXPECT_FALSE(created);
    }
    // a FIFO with a reader waiting at its other end is refused all the same
    int reader = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    bool created = false;
    EXPECT_EQ(ox_open_record_file(at("fifo").c_str(), &created, nullptr, 0), -EINVAL);
    close(reader);
}

TEST_F(FileOpen, RecordingCreatesOrEmptiesButNeverAFileInUse) {
    bool created = false;
    int fd = ox_open_record_file(at("new.wav").c_str(), &created, nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(created);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // blocking again for its writer
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);

    fd = ox_open_record_file(at("data").c_str(), &created, nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(created);
    EXPECT_EQ(size_of(at("data")), 0); // an unused file is emptied
    close(fd);

    // the same file open for reading, reached by another name
    write(at("data"), "twelve bytes");
    ASSERT_EQ(link(at("data").c_str(), at("other-name").c_str()), 0);
    int played = ox_open_read_file(at("data").c_str(), nullptr, 0);
    ASSERT_GE(played, 0);
    char why[128] = "";
    EXPECT_EQ(ox_open_record_file(at("other-name").c_str(), &created, why, sizeof(why)), -EBUSY);
    EXPECT_STREQ(why, "a file this run reads or records to already");
    EXPECT_EQ(size_of(at("data")), 12);
    close(played);

    // and a loaded object: the test program itself
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    struct stat st {};
    ASSERT_EQ(stat(self, &st), 0);
    EXPECT_TRUE(ox_process_uses_file(st.st_dev, st.st_ino, -1));
    ASSERT_EQ(stat(at("new.wav").c_str(), &st), 0);
    EXPECT_FALSE(ox_process_uses_file(st.st_dev, st.st_ino, -1));
}

} // namespace
