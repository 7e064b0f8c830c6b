// See option-parser.h.
#include "option-parser.h"

#include <cstdarg>
#include <cstring>

#include "error-line.h"

namespace ox_tool {

namespace {

// The length is compared before the text, so the name need not end where the match ends: in
// "--rate=48" only the 4 characters of "rate" count, and a shorter "--rat" does not match a row
// called "rate".
const option_row *find_long(const option_parser &p, const char *name, size_t len) {
    for (size_t i = 0; i < p.n_rows; i++)
        if (strlen(p.rows[i].long_name) == len && strncmp(p.rows[i].long_name, name, len) == 0)
            return &p.rows[i];
    return nullptr;
}

// Rows whose short_name is 0 have no short form and are passed over.
const option_row *find_short(const option_parser &p, char c) {
    for (size_t i = 0; i < p.n_rows; i++)
        if (p.rows[i].short_name != 0 && p.rows[i].short_name == c) return &p.rows[i];
    return nullptr;
}

} // namespace

int usage_error(const char *prog, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    verror_line(prog, " (see --help)", fmt, args);
    va_end(args);
    return exit_usage;
}

int parse_options(const option_parser &p, int argc, char *const argv[], int *index) {
    int i = *index > 0 ? *index : 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            // Steps over "--" itself, so that *index ends on the first word after it, even if that
            // word begins with "-".
            i++;
            break;
        }
        // A lone "-" counts as an ordinary word, not as an option, and ends the options like any
        // other word.
        if (arg[0] != '-' || arg[1] == '\0') break;
        if (arg[1] == '-') {
            const char *name = arg + 2;
            const char *eq = strchr(name, '=');
            const option_row *o = find_long(p, name, eq ? size_t(eq - name) : strlen(name));
            if (o == nullptr) return usage_error(p.prog, "unknown option %s", arg);
            // "--name=" gives an empty string, not null, so it counts as having a value.
            const char *value = eq ? eq + 1 : nullptr;
            if (o->arg == nullptr && value != nullptr)
                return usage_error(p.prog, "option --%s takes no value", o->long_name);
            if (o->arg != nullptr && value == nullptr) {
                if (i + 1 >= argc)
                    return usage_error(p.prog, "option --%s needs %s", o->long_name, o->arg);
                // The next word is taken whatever it looks like, even one that starts with "-".
                value = argv[++i];
            }
            // Zero ends the parsing too: an option that prints something and stops can return 0 as
            // its exit status.
            if (int r = p.take(p.data, *o, value); r >= 0) return r;
            continue;
        }
        for (const char *c = arg + 1; *c != '\0'; c++) {
            const option_row *o = find_short(p, *c);
            if (o == nullptr) return usage_error(p.prog, "unknown option -%c in %s", *c, arg);
            const char *value = nullptr;
            if (o->arg != nullptr) {
                // only the last of a cluster takes a value, the next word
                if (c[1] != '\0' || i + 1 >= argc)
                    return usage_error(p.prog, "option -%c needs %s", *c, o->arg);
                value = argv[++i];
            }
            if (int r = p.take(p.data, *o, value); r >= 0) return r;
            if (value != nullptr) break;
        }
    }
    *index = i;
    // Only this path has stored *index; every earlier return leaves the caller's value as it was.
    return -1;
}

void print_options(FILE *out, const option_row *rows, size_t n_rows, int width) {
    for (size_t i = 0; i < n_rows; i++) {
        const option_row &o = rows[i];
        char left[96];
        if (o.short_name != 0)
            snprintf(left, sizeof(left), "-%c, --%s%s%s", o.short_name, o.long_name,
                     o.arg ? " " : "", o.arg ? o.arg : "");
        else
            snprintf(left, sizeof(left), "    --%s%s%s", o.long_name, o.arg ? " " : "",
                     o.arg ? o.arg : "");
        // The width pads but never cuts: a longer left part pushes the help text to the right.
        fprintf(out, "  %-*s %s\n", width, left, o.help);
    }
}

} // namespace ox_tool
