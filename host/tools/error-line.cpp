/*
 * Builds the whole message line in memory, then hands it to the stderr descriptor, going on after
 * a short or interrupted write; error_line is the variadic front to verror_line, with an empty
 * suffix.
 */
#include "error-line.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace ox_tool {

void verror_line(const char *prog, const char *suffix, const char *fmt, va_list args) {
    std::string line = std::string(prog) + ": ";
    va_list again;
    // The first vsnprintf uses up args, so a message that doesn't fit is formatted again from this
    // copy: 255 characters fit in small, 256 don't.
    va_copy(again, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, args);
    if (n >= int(sizeof small)) {
        std::string big(size_t(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, again);
        big.resize(size_t(n));
        line += big;
    } else if (n > 0) {
        line += small;
    }
    va_end(again);
    line += suffix;
    line += '\n';
    // stderr is unbuffered: nothing of it waits in stdio ahead of this
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = write(STDERR_FILENO, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; // stderr gone: nobody to tell
        p += w;
        left -= size_t(w);
    }
}

void error_line(const char *prog, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    verror_line(prog, "", fmt, args);
    va_end(args);
}

} // namespace ox_tool
