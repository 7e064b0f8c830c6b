// See elf-symbols.h. The file is mapped read-only and every offset is checked
// against its size before it is followed: the object is the module author's,
// not ours, and may be cut or damaged.
#include "elf-symbols.h"

#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ombrix/impl-module.h"

namespace validate {

namespace {

// Reads symbol tables out of a 64-bit ELF file without loading the object. mapped_file maps the
// whole file, find_table checks the headers and fills a symbol_table with pointers into that
// mapping, and the two public readers walk its entries. Those pointers, and the names reached
// through them, end with the mapped_file, so both readers copy names into std::string before they
// return. One reader sorts the exported symbols into the entry point and the rest; the other looks
// for the function that covers an address.
struct mapped_file {
    const uint8_t *data = nullptr;
    size_t size = 0;
    explicit mapped_file(const char *path) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        // mmap refuses a length of zero, so an empty file leaves data null, just as a failed open
        // does.
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data = static_cast<const uint8_t *>(p);
                size = static_cast<size_t>(st.st_size);
            }
        }
        // The mapping stays valid after its descriptor is closed.
        close(fd);
    }
    ~mapped_file() {
        if (data != nullptr) munmap(const_cast<uint8_t *>(data), size);
    }
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;

    // Written as a subtraction because off + len could wrap round. With size 100, off 90 and len
    // 20, the test 20 <= 10 fails. The first comparison keeps size - off from wrapping in its
    // turn.
    bool holds(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
};

struct symbol_table {
    const Elf64_Sym *syms = nullptr;
    size_t count = 0;
    const char *strs = nullptr;
    size_t strs_size = 0;

    const char *name(const Elf64_Sym &s) const {
        if (s.st_name >= strs_size) return "";
        const char *n = strs + s.st_name;
        // The terminator must lie inside the table, or a later strcmp would read past its end.
        return memchr(n, 0, strs_size - s.st_name) != nullptr ? n : "";
    }
};

// The table of section type `type` (SHT_DYNSYM or SHT_SYMTAB), or false.
bool find_table(const mapped_file &f, uint32_t type, symbol_table *out, std::string *why) {
    if (!f.holds(0, sizeof(Elf64_Ehdr))) {
        if (why) *why = "too short for an ELF header";
        return false;
    }
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(f.data);
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) {
        if (why) *why = "not an ELF object";
        return false;
    }
    if (eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr)) {
        if (why) *why = "not a 64-bit ELF object";
        return false;
    }
    // e_shnum has 16 bits and is widened before the multiplication, so the product can't overflow.
    if (!f.holds(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr))) {
        if (why) *why = "section headers lie outside the file";
        return false;
    }
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(f.data + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != type) continue;
        // sh_link is the index of the section that holds the names; it is checked here because it
        // is followed just below.
        if (sh[i].sh_link >= eh->e_shnum || sh[i].sh_entsize != sizeof(Elf64_Sym) ||
            !f.holds(sh[i].sh_offset, sh[i].sh_size)) {
            if (why) *why = "damaged symbol table";
            return false;
        }
        const Elf64_Shdr &str = sh[sh[i].sh_link];
        if (!f.holds(str.sh_offset, str.sh_size)) {
            if (why) *why = "damaged string table";
            return false;
        }
        out->syms = reinterpret_cast<const Elf64_Sym *>(f.data + sh[i].sh_offset);
        // The division drops a partial entry at the end: 100 bytes hold four entries of 24.
        out->count = sh[i].sh_size / sizeof(Elf64_Sym);
        out->strs = reinterpret_cast<const char *>(f.data + str.sh_offset);
        out->strs_size = str.sh_size;
        return true;
    }
    if (why) *why = "no such symbol table";
    return false;
}

std::string demangle(const char *name) {
    int status = 0;
    // The result comes from malloc and is null on failure; free takes both.
    char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d != nullptr) ? d : name;
    free(d);
    return out;
}

} // namespace

int read_elf_exports(const char *path, elf_exports *out, std::string *why) {
    mapped_file f(path);
    if (f.data == nullptr) {
        // EIO keeps the result negative when errno is zero.
        int err = errno != 0 ? errno : EIO;
        if (why) *why = std::string("can't read ") + path + ": " + strerror(err);
        return -err;
    }
    symbol_table t;
    // *out is cleared only after this succeeds, so a failure leaves the caller's value as it was.
    if (!find_table(f, SHT_DYNSYM, &t, why)) return -ENOEXEC;
    *out = {};
    // Entry 0 of an ELF symbol table is reserved and names nothing.
    for (size_t i = 1; i < t.count; i++) {
        const Elf64_Sym &s = t.syms[i];
        unsigned bind = ELF64_ST_BIND(s.st_info);
        unsigned type = ELF64_ST_TYPE(s.st_info);
        if (s.st_shndx == SHN_UNDEF) continue; // imported, not offered
        if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
        if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT) continue;
        if (type == STT_SECTION || type == STT_FILE) continue;
        // A version node's own name: an absolute, empty object.
        if (s.st_shndx == SHN_ABS && s.st_value == 0 && s.st_size == 0) continue;
        const char *name = t.name(s);
        // A variable that bears the entry's name is not the entry and lands in extra.
        if (strcmp(name, OX_MODULE_ENTRY_NAME) == 0 && type == STT_FUNC)
            out->has_entry = true;
        else
            out->extra.emplace_back(name);
    }
    return 0;
}

std::string elf_function_at(const char *path, uint64_t addr) {
    mapped_file f(path);
    if (f.data == nullptr) return {};
    // .symtab also lists static and hidden functions but may have been stripped; .dynsym is tried
    // when the first is missing or has no match.
    for (uint32_t type : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
        symbol_table t;
        if (!find_table(f, type, &t, nullptr)) continue;
        for (size_t i = 1; i < t.count; i++) {
            const Elf64_Sym &s = t.syms[i];
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
            // The end is exclusive. A size of 0 counts as one byte, so such a function at 0x1000
            // matches 0x1000 but not 0x1001.
            if (addr >= s.st_value && addr < s.st_value + (s.st_size ? s.st_size : 1))
                return demangle(t.name(s));
        }
    }
    return {};
}

} // namespace validate
