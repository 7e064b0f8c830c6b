// The module search path: OMBRIX_MODULE_DIR or "module.dir", then the
// installed directory, so that a module of one's own and the shipped ones
// are all found by name.
#include "module-path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

#include "ombrix/daemon.h"

namespace {

// An installed library finds its modules beside itself, in ombrix-0.3/ of its
// own directory; a library in the build tree uses the tree's module directory.
std::string installed_module_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ox_context_new), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            std::string dir = path.substr(0, slash) + "/ombrix-0.3";
            struct stat st {};
            if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
        }
    }
    return OMBRIX_DEFAULT_MODULE_DIR;
}

} // namespace

namespace ox {

std::vector<std::string> module_search_path(const char *dirs) {
    if (dirs == nullptr || *dirs == '\0') dirs = getenv("OMBRIX_MODULE_DIR");
    std::vector<std::string> path;
    for (const char *p = dirs; p != nullptr && *p != '\0';) {
        const char *colon = strchr(p, ':');
        size_t n = colon != nullptr ? size_t(colon - p) : strlen(p);
        if (n > 0) path.emplace_back(p, n);
        p = colon != nullptr ? colon + 1 : nullptr;
    }
    path.push_back(installed_module_dir());
    return path;
}

std::string find_module(const std::vector<std::string> &path, const char *name) {
    if (strchr(name, '/') != nullptr) return name;
    std::string file = std::string("libombrix-module-") + name + ".so";
    for (const std::string &dir : path) {
        std::string candidate = dir + "/" + file;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return {};
}

std::string search_path_text(const std::vector<std::string> &path) {
    std::string text;
    for (const std::string &dir : path)
        text += (text.empty() ? "" : ":") + dir;
    return text;
}

} // namespace ox

OX_API int ox_find_module(const char *name, const char *dirs, char *file, size_t file_size) {
    if (name == nullptr || *name == '\0' || file == nullptr || file_size == 0) return -EINVAL;
    std::string found = ox::find_module(ox::module_search_path(dirs), name);
    if (found.empty()) return -ENOENT;
    if (found.size() >= file_size) return -ENAMETOOLONG;
    memcpy(file, found.c_str(), found.size() + 1);
    return 0;
}
