// Points stderr (descriptor 2) into a pipe for a test, which reads it only
// when it chooses: until then the pipe fills and stays full, as a pipe
// nobody reads does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

struct stderr_pipe {
    int saved = -1;
    int read_end = -1;
    std::thread reader;
    std::string text;

    stderr_pipe() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) abort();
        read_end = p[0];
        saved = dup(STDERR_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[1]);
    }
    // From now on the pipe is read, into `text`.
    void start_reading() {
        if (reader.joinable()) return;
        reader = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(read_end, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) text.append(buf, size_t(n));
        });
    }
    // Gives stderr back, which closes the pipe's writing end, and returns all
    // that came through it. Whoever wrote to it must be done.
    const std::string &finish() {
        if (saved < 0) return text;
        start_reading();
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
        reader.join();
        close(read_end);
        return text;
    }
    ~stderr_pipe() { finish(); }
    stderr_pipe(const stderr_pipe &) = delete;
    stderr_pipe &operator=(const stderr_pipe &) = delete;
};

// The lines of `text`, without their newlines.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The count in a "N lines dropped" line, or 0 for any other line.
inline uint64_t dropped_in(const std::string &line) {
    size_t at = line.find(" line dropped");
    if (at == std::string::npos) at = line.find(" lines dropped");
    if (at == std::string::npos) return 0;
    size_t start = line.rfind(' ', at - 1);
    return start == std::string::npos ? 0 : strtoull(line.c_str() + start + 1, nullptr, 10);
}
