// A command's error line on stderr: "PROG: MESSAGE[SUFFIX]\n", written with
// one write so that the logger thread's lines never land inside it.
#pragma once

#include <cstdarg>

namespace ox_tool {

void error_line(const char *prog, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void verror_line(const char *prog, const char *suffix, const char *fmt, va_list args);

} // namespace ox_tool
