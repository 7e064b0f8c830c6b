// See rtsan-report.h. The runtime writes its header ("... call to real-time
// unsafe function `malloc` in real-time context! ..."), then one frame a line,
// "#3 0x7f6e49a99859  (/abs/libombrix-module-x.so+0x3859) (BuildId: ...)",
// unsymbolized because the validator starts it without a symbolizer; the
// offsets are those of the calls themselves, not of the return addresses.
#include "rtsan-report.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "elf-symbols.h"

namespace validate {

namespace {

constexpr size_t max_frames_shown = 16;

struct frame {
    std::string object; // absolute path, or empty when the line names none
    std::string name;   // the function, from the object's symbol table, or empty
    std::string text;   // the line as named for the report
};

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "#N 0xPC  (OBJECT+0xOFF) (BuildId: ...)"; a frame the runtime did name
// ("#N 0xPC in f() file.cpp:12") is kept as written.
frame parse_frame(const std::string &line) {
    frame f;
    std::string number = line.substr(0, line.find(' '));
    for (size_t open = line.find('('); open != std::string::npos; open = line.find('(', open + 1)) {
        size_t close = line.find(')', open);
        if (close == std::string::npos) break;
        std::string group = line.substr(open + 1, close - open - 1);
        size_t plus = group.rfind("+0x");
        if (group.rfind("BuildId", 0) == 0 || plus == std::string::npos) continue;
        f.object = group.substr(0, plus);
        uint64_t offset = strtoull(group.c_str() + plus + 3, nullptr, 16);
        f.name = elf_function_at(f.object.c_str(), offset);
        char off[32];
        snprintf(off, sizeof(off), "+0x%" PRIx64, offset);
        f.text =
            number + " " + (f.name.empty() ? "?" : f.name) + " (" + base_name(f.object) + off + ")";
        return f;
    }
    size_t build_id = line.find(" (BuildId:");
    f.text = trim(build_id == std::string::npos ? line : line.substr(0, build_id));
    return f;
}

} // namespace

bool find_rtsan_report(const std::vector<std::string> &lines, const std::string &module_path,
                       rtsan_report *out) {
    size_t head = 0;
    for (; head < lines.size(); head++)
        if (lines[head].find("in real-time context") != std::string::npos &&
            lines[head].find('`') != std::string::npos)
            break;
    if (head == lines.size()) return false;
    *out = {};
    std::string header = trim(lines[head]);
    size_t open = header.find('`'), close = header.find('`', open + 1);
    if (close != std::string::npos) out->call = header.substr(open + 1, close - open - 1);
    // It ends by announcing the frames, which follow on lines of their own.
    if (size_t st = header.find(" Stack trace:"); st != std::string::npos) header.resize(st);
    out->text = header;

    std::vector<frame> frames;
    for (size_t i = head + 1; i < lines.size(); i++) {
        std::string l = trim(lines[i]);
        if (l.empty() || l.find("==WARNING:") != std::string::npos) continue;
        if (l[0] != '#') {
            if (!frames.empty()) break;
            continue;
        }
        frames.push_back(parse_frame(l));
    }
    // From the interceptor, the last of the runtime's own frames on top...
    size_t first = 0;
    while (first + 1 < frames.size() && !frames[0].object.empty() &&
           frames[first + 1].object == frames[0].object)
        first++;
    // ...down to the module's outermost frame of its first stretch below.
    size_t shown =
        frames.size() < first + max_frames_shown ? frames.size() : first + max_frames_shown;
    for (size_t i = first; i < frames.size(); i++) {
        if (frames[i].object != module_path) continue;
        out->caller = frames[i].name.empty() ? "?" : frames[i].name;
        while (i + 1 < frames.size() && frames[i + 1].object == module_path)
            i++;
        shown = i + 1;
        break;
    }
    for (size_t i = first; i < shown; i++)
        out->text += "; " + frames[i].text;
    return true;
}

} // namespace validate
