// Where module names are found: the module search path.
#pragma once

#include <string>
#include <vector>

namespace ox {

// [any] The directories searched for module names, in order: those of `dirs`
// (colon-separated, empty elements ignored), or of OMBRIX_MODULE_DIR when
// `dirs` is null or empty, then the installed module directory.
std::vector<std::string> module_search_path(const char *dirs);

// [any] The file of module `name`: a name holding '/' is a path, taken as it
// is; any other is libombrix-module-NAME.so in the first directory of `path`
// that has it. Empty when none has.
std::string find_module(const std::vector<std::string> &path, const char *name);

// [any] The directories of `path` joined by ':', for messages.
std::string search_path_text(const std::vector<std::string> &path);

} // namespace ox
