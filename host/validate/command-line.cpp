// See command-line.h.
#include "command-line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ombrix/daemon.h"
#include "option-parser.h"

#ifndef OMBRIX_VALIDATE_MODULE_DIR
// The fallback when no module directory lies beside the host library; a build can define its own.
#define OMBRIX_VALIDATE_MODULE_DIR "/usr/lib/ombrix-0.3"
#endif

namespace validate {

namespace {

const char *const prog = "ombrix-validate";

// These ids tie a row of option_table to its case in take_option(). A new option needs all three:
// id, row and case.
enum opt_id {
    OPT_HELP,
    OPT_LIST,
    OPT_ONLY,
    OPT_LEVEL,
    OPT_SEED,
    OPT_JSON,
    OPT_SAVE,
    OPT_ARGS_FILE
};

using ox_tool::option_row;
using ox_tool::usage_error;

// A null fourth field marks an option that takes no value. take_option() relies on it before it
// looks at the value.
const option_row option_table[] = {
    {OPT_HELP, "help", 'h', nullptr, "show this help and exit"},
    {OPT_LIST, "list", 0, nullptr, "each check's name and what it catches, and exit"},
    {OPT_ONLY, "only", 0, "NAME[,NAME...]", "run only these checks (repeatable)"},
    {OPT_LEVEL, "level", 0, "1|2|3", "repetitions and duration: 1 quick (default), 3 thorough"},
    {OPT_SEED, "seed", 0, "N", "seed of the argument mutations (default 1)"},
    {OPT_JSON, "json", 0, "FILE", "write a machine-readable report to FILE"},
    {OPT_SAVE, "save-failures", 0, "DIR", "save the argument strings that broke a check in DIR"},
    {OPT_ARGS_FILE, "args-file", 0, "FILE",
     "take the argument string from FILE (at most " OX_PROPERTIES_TEXT_MAX_NAME ")"},
};

// An installed host library keeps its modules in ombrix-0.3/ beside itself,
// as the host itself looks for them; empty in the build tree.
std::string installed_module_dir() {
    // The address of a host function leads to the file it was loaded from, wherever that was
    // installed.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ox_context_new), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string lib = info.dli_fname;
    // "/usr/lib/libombrix.so" gives "/usr/lib/ombrix-0.3". With no slash, rfind() returns npos,
    // which plus 1 wraps to 0, so the name stays relative to the current directory.
    std::string dir = lib.substr(0, lib.rfind('/') + 1) + "ombrix-0.3";
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : std::string();
}

std::string default_module_dir() {
    std::string dir = installed_module_dir();
    return dir.empty() ? OMBRIX_VALIDATE_MODULE_DIR : dir;
}

void usage(FILE *out) {
    fprintf(out,
            "Usage: %s [OPTIONS] MODULE [ARGS...]\n"
            "Runs a module through checks, each in a child process of its own.\n"
            "MODULE is a path to the object or a module name, looked up in each directory\n"
            "of OMBRIX_MODULE_DIR (colon-separated), then in %s.\n"
            "ARGS, joined by spaces, is its argument string. Options go before MODULE.\n\n"
            "Options:\n",
            prog, default_module_dir().c_str());
    ox_tool::print_options(out, option_table, std::size(option_table), 30);
    fprintf(out, "\nExit status: 0 every check passed (or was skipped), 1 a check failed,\n"
                 "2 a usage error (an unknown option, a bad value, no module, an unwritable\n"
                 "report).\n");
}

// strtoull() takes a sign and would turn "-1" into 18446744073709551615, so a leading sign is
// refused first. *out is left as it was on failure, so a default held there survives.
bool parse_number(const char *s, uint64_t *out) {
    if (s == nullptr || *s == '\0' || *s == '-' || *s == '+') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    // errno catches a number too large for 64 bits; the end pointer catches "12x", where it stops
    // at the x, and text with no digits.
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool regular_file(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The module's absolute path, or empty with `why` said. A name is looked up
// as the host looks it up, on the same search path; a FIFO or a device would
// block the checks that read it, so only a regular file is a module.
std::string resolve_module(const std::string &arg, std::string *why) {
    char path[PATH_MAX];
    if (int res = ox_find_module(arg.c_str(), nullptr, path, sizeof(path)); res < 0) {
        // The message lists the directories in the order they are searched: those of the
        // environment, if any, then the default.
        const char *env = getenv("OMBRIX_MODULE_DIR");
        *why = "libombrix-module-" + arg + ".so is in none of " +
               (env != nullptr && *env != '\0' ? std::string(env) + ":" : "") +
               default_module_dir();
        return {};
    }
    char buf[PATH_MAX];
    // Symbolic links and relative parts are resolved here, because the child mode expects an
    // absolute path.
    if (realpath(path, buf) == nullptr) {
        *why = strerror(errno);
        return {};
    }
    if (!regular_file(buf)) {
        *why = std::string(path) + " is not a regular file";
        return {};
    }
    return buf;
}

// Reads the argument string from `path`: a regular file of at most the cap,
// without NUL bytes (the module gets a C string). 0, or the usage error.
int read_args_file(const std::string &path, std::string *out) {
    // Not blocking: a FIFO must not hang the validator before it is refused.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return usage_error(prog, "can't read --args-file %s: %s", path.c_str(), strerror(errno));
    // The check is on the open descriptor and not on the path, so the file that was checked is the
    // one that is read, even if the name is replaced meanwhile.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return usage_error(prog, "--args-file %s is not a regular file", path.c_str());
    }
    out->clear();
    char buf[65536];
    while (true) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, which the message still needs.
            int err = errno;
            close(fd);
            return usage_error(prog, "can't read --args-file %s: %s", path.c_str(), strerror(err));
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        // Checking after each chunk bounds the memory used: a huge file is given up at most one 64
        // KiB buffer past the cap.
        if (out->size() > OX_PROPERTIES_TEXT_MAX) {
            close(fd);
            return ox_tool::usage_error(
                prog, "--args-file %s is longer than the %s cap on argument strings", path.c_str(),
                OX_PROPERTIES_TEXT_MAX_NAME);
        }
    }
    close(fd);
    // A C string would end at the first NUL and the module would silently get a shorter argument
    // string. The offset counts from 0.
    if (size_t nul = out->find('\0'); nul != std::string::npos)
        return usage_error(prog, "--args-file %s holds a NUL byte at offset %zu", path.c_str(),
                           nul);
    return 0;
}

// Takes one option. -1 to go on, else the exit status.
int take_option(void *data, const option_row &o, const char *value) {
    auto *out = static_cast<command_line *>(data);
    run_config &cfg = out->cfg;
    // Only the options that name a file or directory are refused here; the other three have their
    // own messages below. The test of o.arg comes first, so the value of an option without one
    // isn't read.
    if (o.arg != nullptr && *value == '\0' && o.id != OPT_ONLY && o.id != OPT_LEVEL &&
        o.id != OPT_SEED)
        return usage_error(prog, "--%s wants a %s name, not an empty one", o.long_name,
                           o.id == OPT_SAVE ? "directory" : "file");
    uint64_t n = 0;
    switch (o.id) {
    // exit_pass is 0, which still stops the parse: only a negative result goes on.
    case OPT_HELP: usage(stdout); return exit_pass;
    case OPT_LIST:
        for (const check_info *c = checks; c->name != nullptr; c++)
            printf("%-14s %s\n", c->name, c->what);
        return exit_pass;
    case OPT_ONLY: {
        std::string names = value;
        // The bound is <= so that the name after a last comma is looked up too, even when empty.
        // For "a,b" (size 3), pos goes 0, 2, then 4, which ends the loop.
        for (size_t pos = 0; pos <= names.size();) {
            size_t comma = names.find(',', pos);
            std::string name = names.substr(pos, comma == std::string::npos ? comma : comma - pos);
            const check_info *c = find_check(name.c_str());
            if (c == nullptr)
                return usage_error(prog, "no check named \"%s\" (see --list)", name.c_str());
            // Names add up over repeated --only options in the order given, and one named twice is
            // there twice.
            out->selected.push_back(c);
            pos = comma == std::string::npos ? names.size() + 1 : comma + 1;
        }
        break;
    }
    case OPT_LEVEL:
        // The range is checked on the 64-bit value, before the cast to int could cut it.
        if (!parse_number(value, &n) || n < 1 || n > 3)
            return usage_error(prog, "--level takes 1, 2 or 3, not \"%s\"", value);
        cfg.opts.level = static_cast<int>(n);
        break;
    case OPT_SEED:
        if (!parse_number(value, &cfg.opts.seed))
            return usage_error(prog, "--seed takes a whole number from 0, not \"%s\"", value);
        break;
    // These three only note the name. The files are opened once the whole line has been read.
    case OPT_JSON: cfg.json_file = value; break;
    case OPT_SAVE: cfg.save_dir = value; break;
    case OPT_ARGS_FILE: cfg.args_file = value; break;
    }
    return -1;
}

} // namespace

// Steps run from the cheapest to the one with a lasting effect: options, module name, argument
// string, module lookup, and last the report file, which is created or emptied. An error in an
// earlier step leaves an old report as it was.
int parse_command_line(int argc, char **argv, command_line *out) {
    run_config &cfg = out->cfg;
    const ox_tool::option_parser parser{prog, option_table, std::size(option_table), take_option,
                                        out};
    // parse_options() moves i to the first word that isn't an option, which is the module.
    int i = 0;
    if (int r = ox_tool::parse_options(parser, argc, argv, &i); r >= 0) return r;
    if (i >= argc) return usage_error(prog, "no module given");
    cfg.module_arg = argv[i++];
    if (cfg.module_arg.empty()) return usage_error(prog, "empty module name");
    for (; i < argc; i++) {
        // An argument word that starts with a dash can still be given through --args-file, where
        // this isn't tested.
        if (argv[i][0] == '-')
            return usage_error(prog, "%s comes after the module: options go before it", argv[i]);
        // The 1 is for the joining space. The test comes before the append, so the string doesn't
        // grow past the cap.
        if (cfg.opts.args.size() + strlen(argv[i]) + 1 > OX_PROPERTIES_TEXT_MAX)
            return usage_error(prog, "the argument string is longer than the %s cap",
                               OX_PROPERTIES_TEXT_MAX_NAME);
        cfg.opts.args += (cfg.opts.args.empty() ? "" : " ") + std::string(argv[i]);
    }
    if (!cfg.args_file.empty()) {
        // ARGS made only of empty words leave the string empty, and so count as not given.
        if (!cfg.opts.args.empty())
            return usage_error(prog, "both ARGS and --args-file give the argument string");
        // Here 0 means go on, unlike take_option(), where -1 does.
        if (int r = read_args_file(cfg.args_file, &cfg.opts.args); r != 0) return r;
    }
    std::string why;
    cfg.opts.module_path = resolve_module(cfg.module_arg, &why);
    if (cfg.opts.module_path.empty()) {
        fprintf(stderr, "%s: no module %s: %s\n", prog, cfg.module_arg.c_str(), why.c_str());
        return exit_usage;
    }
    if (!cfg.json_file.empty()) {
        // "e" makes the descriptor close-on-exec, so a program started later doesn't inherit the
        // report.
        out->json = fopen(cfg.json_file.c_str(), "we");
        if (out->json == nullptr) {
            fprintf(stderr, "%s: can't write the report %s: %s\n", prog, cfg.json_file.c_str(),
                    strerror(errno));
            return exit_usage;
        }
    }
    // The table of checks ends at a null name. Filling the list here means that a caller needn't
    // treat "none named" as a case of its own.
    if (out->selected.empty())
        for (const check_info *c = checks; c->name != nullptr; c++)
            out->selected.push_back(c);
    return -1;
}

} // namespace validate
