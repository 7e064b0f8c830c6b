// Reading the real-time sanitizer's report out of a child's stderr, for the
// realtime check's second run (rtsan-run.cpp).
#pragma once

#include <string>
#include <vector>

namespace validate {

struct rtsan_report {
    std::string call;   // the intercepted function, "malloc"
    std::string caller; // the innermost function of the module on the stack, or empty
    // The report's first lines: its header, then the frames from the
    // runtime's interceptor (its own frames above it left out) down to the
    // module's outermost one there, each named from its object's own symbol
    // table ("#3 on_process() (libombrix-module-x.so+0x3859)"), "; "-joined.
    std::string text;
};

// [main] Finds the report among `lines`, the frames of `module_path` marking
// where the module's part of the stack lies. False when there is none.
bool find_rtsan_report(const std::vector<std::string> &lines, const std::string &module_path,
                       rtsan_report *out);

} // namespace validate
