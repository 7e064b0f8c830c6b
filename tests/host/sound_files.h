// Sound files in the host's tests: a directory of the test's own to write
// them in, and a file read back with libsndfile.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

namespace soundtest {

// A fixture whose files go into a fresh directory under the test's temporary
// one, removed with everything in it at the end.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "ombrix-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::string at(const std::string &name) const { return dir + "/" + name; }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::string dir;
};

struct sound {
    SF_INFO info{};
    std::vector<double> samples; // normalised to full scale, as libsndfile reads them
};

// Every sample of the file at `path`; a stream container of unknown length
// gives what is there. `raw`: the file has no header and holds what `raw`
// says (format, rate and channels).
inline sound read_sound(const std::string &path, const SF_INFO *raw = nullptr) {
    sound s;
    if (raw != nullptr) s.info = *raw;
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &s.info);
    EXPECT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    if (sf == nullptr) return s;
    const sf_count_t frames = s.info.frames > (sf_count_t(1) << 30) ? 1 << 22 : s.info.frames;
    s.samples.resize(size_t(frames) * size_t(s.info.channels));
    const sf_count_t n = sf_readf_double(sf, s.samples.data(), frames);
    s.samples.resize(size_t(n) * size_t(s.info.channels));
    sf_close(sf);
    return s;
}

} // namespace soundtest
