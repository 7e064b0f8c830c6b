// The files of a run, checked before it starts: what it plays must be a file
// it can read without waiting, and no name it records to may be a file it
// reads, whatever name that file was given under.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ombrix/daemon.h"
#include "playback/file-open.h"

namespace {

[[gnu::format(printf, 3, 4)]] void set_why(char *why, size_t why_size, const char *fmt, ...) {
    if (why != nullptr && why_size > 0) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, why_size, fmt, ap);
        va_end(ap);
    }
}

// A file the run uses, as it was named, and what it is to the run.
struct used_file {
    std::string name;
    const char *role;
    dev_t dev;
    ino_t ino;
};

const used_file *same_as(const std::vector<used_file> &used, const struct stat &st) {
    for (const used_file &u : used)
        if (u.dev == st.st_dev && u.ino == st.st_ino) return &u;
    return nullptr;
}

// Recording to `record` would write over `u`, through `later` when that is
// the name of a later sink's file rather than `record` itself.
int refuse_overlap(const char *record, const std::string *later, const used_file &u, char *why,
                   size_t why_size) {
    if (later != nullptr)
        set_why(why, why_size,
                "%s would destroy %s, %s, through %s, where a later sink would record (the same "
                "file under another name)",
                record, u.name.c_str(), u.role, later->c_str());
    else if (u.name == record)
        set_why(why, why_size, "%s would destroy %s", record, u.role);
    else
        set_why(why, why_size, "%s would destroy %s, %s (the same file under another name)", record,
                u.name.c_str(), u.role);
    return -EBUSY;
}

// Names the later sinks record to: "STEM-ID.EXT" beside "STEM.EXT", as the
// host makes them.
bool is_later_name(const std::string &entry, const std::string &stem, const std::string &ext) {
    if (entry.size() <= stem.size() + 1 + ext.size()) return false;
    if (entry.compare(0, stem.size(), stem) != 0 || entry[stem.size()] != '-') return false;
    if (entry.compare(entry.size() - ext.size(), ext.size(), ext) != 0) return false;
    size_t first = stem.size() + 1, end = entry.size() - ext.size();
    if (entry[first] == '0') return false;
    for (size_t i = first; i < end; i++)
        if (entry[i] < '0' || entry[i] > '9') return false;
    return true;
}

} // namespace

OX_API int ox_check_run_files(const char *play, const char *record, const char *const *reads,
                              size_t n_reads, char *why, size_t why_size) {
    std::vector<used_file> used;
    struct stat st {};
    // A played file that is missing or unreadable fails the run with the
    // decoder's own words; one that would block is refused here.
    if (play != nullptr && stat(play, &st) == 0) {
        if (const char *kind = ox_file_kind(st.st_mode)) {
            set_why(why, why_size, "%s is %s, not a regular file", play, kind);
            return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
        }
        used.push_back({play, "the file the run plays", st.st_dev, st.st_ino});
    }
    for (size_t i = 0; i < n_reads; i++)
        if (reads[i] != nullptr && stat(reads[i], &st) == 0)
            used.push_back({reads[i], "a file the run reads", st.st_dev, st.st_ino});
    if (record == nullptr) return 0;

    if (stat(record, &st) == 0) {
        if (const char *kind = ox_file_kind(st.st_mode)) {
            set_why(why, why_size, "%s is %s, not a regular file or a new name", record, kind);
            return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
        }
        if (const used_file *u = same_as(used, st))
            return refuse_overlap(record, nullptr, *u, why, why_size);
        used.push_back({record, "the first sink's recording", st.st_dev, st.st_ino});
    } else if (errno != ENOENT) {
        int err = errno;
        set_why(why, why_size, "%s: %s", record, strerror(err));
        return -err;
    }

    std::string path = record;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) dot = base.size();
    std::string stem = base.substr(0, dot), ext = base.substr(dot);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0; // then no later name exists either
    int res = 0;
    while (dirent *e = readdir(d)) {
        if (!is_later_name(e->d_name, stem, ext)) continue;
        std::string later = (slash == std::string::npos ? "" : dir) + e->d_name;
        if (stat(later.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (const used_file *u = same_as(used, st)) {
            res = refuse_overlap(record, &later, *u, why, why_size);
            break;
        }
        used.push_back({later, "where another sink would record", st.st_dev, st.st_ino});
    }
    closedir(d);
    return res;
}
