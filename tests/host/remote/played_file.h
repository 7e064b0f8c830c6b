// A sound file for the tests of a daemon and its clients to play; a
// recording is read back with soundtest::read_sound (tests/host/sound_files.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <sndfile.h>
#include <string>

#include "daemon_process.h"

namespace remotetest {

// A sine in every channel (440 and 660 Hz), S16 at 48000 Hz, in the runtime
// directory.
inline std::string sound_file(const runtime_dir &dir, uint32_t frames) {
    std::string path = dir.path + "/tone.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr) return "";
    for (uint32_t i = 0; i < frames; i++) {
        float frame[2] = {float(0.5 * std::sin(2 * M_PI * 440.0 * i / 48000)),
                          float(0.5 * std::sin(2 * M_PI * 660.0 * i / 48000))};
        sf_writef_float(sf, frame, 1);
    }
    sf_close(sf);
    return path;
}

} // namespace remotetest
