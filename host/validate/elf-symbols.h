// Reading a module's ELF symbol tables straight from the file, so that the
// exports check sees what the loader would bind and a stack frame inside
// the module can be named even for hidden functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace validate {

struct elf_exports {
    bool has_entry = false;         // "ombrix__module_init" is defined and exported
    std::vector<std::string> extra; // every other symbol a loader could bind
};

// Parses .dynsym and .dynstr of the 64-bit object at `path`. 0, or a
// negative errno value with the reason in `why` (-ENOEXEC: not such an
// object).
int read_elf_exports(const char *path, elf_exports *out, std::string *why);

// The function of the object at `path` that holds file offset `addr` (an
// address relative to the object's load base), demangled, from .symtab when
// present, else .dynsym. Empty when none holds it.
std::string elf_function_at(const char *path, uint64_t addr);

} // namespace validate
