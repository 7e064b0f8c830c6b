// See report.h.
#include "report.h"

#include <cinttypes>
#include <sys/stat.h>

namespace validate {

namespace {

// Two lowercase digits a byte, high nibble first, so byte 0x0a gives "0a" and the output is twice
// as long as the input. The loop variable must be unsigned: a negative char would index before the
// digits table.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

// A word made only of characters the shell leaves alone is returned as it is, to keep commands
// readable. The empty string fails the first test and comes out as '', so it still counts as an
// argument.
std::string shell_quote(const std::string &s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@") == std::string::npos)
        return s;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                // The longest text is a backslash, a u and four digits: 7 bytes with the
                // terminator.
                char b[8];
                snprintf(b, sizeof(b), "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string reproducer(const run_config &cfg, const char *check) {
    std::string cmd = "ombrix-validate --only " + std::string(check) + " --level " +
                      std::to_string(cfg.opts.level) + " --seed " + std::to_string(cfg.opts.seed);
    // An argument file takes the place of the inline arguments; the command never carries both.
    if (!cfg.args_file.empty())
        return cmd + " --args-file " + shell_quote(cfg.args_file) + " " +
               shell_quote(cfg.opts.module_path);
    cmd += " " + shell_quote(cfg.opts.module_path);
    if (!cfg.opts.args.empty()) cmd += " " + shell_quote(cfg.opts.args);
    return cmd;
}

// Gives each input that could be written its file name, then replaces r.reproduce with a command
// built from the first input. Without inputs, or without a temporary directory, r is left as it
// was.
void save_failures(const run_config &cfg, check_result &r) {
    if (r.inputs.empty()) return;
    std::string dir = cfg.save_dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/ombrix-validate-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
    } else {
        // The result is not looked at: an existing directory is the usual case, and if there is
        // none the opens below fail and leave the file names unset.
        mkdir(dir.c_str(), 0777);
    }
    for (auto &in : r.inputs) {
        std::string path = dir + "/" + r.check->name + "-" + std::to_string(in.index) + ".args";
        if (FILE *f = fopen(path.c_str(), "we")) {
            fwrite(in.input.data(), 1, in.input.size(), f);
            if (fclose(f) == 0) in.file = path;
        }
    }
    const failing_input &first = r.inputs[0];
    // The range ends one past the failing input: after 3 and index 7 give --from 3 --to 8. The
    // closing 3>&1 brings what the child writes on descriptor 3 to standard output.
    if (first.after >= 0) {
        // The sequence, in the child mode that runs a range of inputs.
        r.reproduce = "ombrix-validate --run-check " + std::string(r.check->name) + " --level " +
                      std::to_string(cfg.opts.level) + " --seed " + std::to_string(cfg.opts.seed) +
                      " --from " + std::to_string(first.after) + " --to " +
                      std::to_string(first.index + 1) + r.child_options + " " +
                      shell_quote(cfg.opts.module_path) +
                      (cfg.opts.args.empty() ? "" : " " + shell_quote(cfg.opts.args)) + " 3>&1";
    } else if (!first.file.empty()) {
        // One input is enough here, so its saved file is replayed through the init check. If it
        // was not saved, the earlier reproduce text stays.
        r.reproduce = "ombrix-validate --only init --args-file " + shell_quote(first.file) + " " +
                      shell_quote(cfg.opts.module_path);
    }
}

void print_header(const run_config &cfg) {
    printf("module %s, level %d, seed %" PRIu64 "\n", cfg.opts.module_path.c_str(), cfg.opts.level,
           cfg.opts.seed);
    // The columns before the details take 14+1+6+1+9+2 = 33 characters, the indent print_row gives
    // its continuation lines; change them together.
    printf("%-14s %-6s %9s  %s\n", "check", "result", "time", "details");
    fflush(stdout);
}

void print_row(const check_result &r) {
    // The first finding wins, then the summary, then the first info line.
    std::string detail = !r.findings.empty()  ? r.findings[0]
                         : !r.summary.empty() ? r.summary
                         : !r.info.empty()    ? r.info[0]
                                              : "";
    printf("%-14s %-6s %8.2fs  %s\n", r.check->name, r.status.c_str(), r.seconds, detail.c_str());
    for (auto &w : r.warnings)
        printf("%33swarning: %s\n", "", w.c_str());
    if (r.status == "FAIL") {
        // Starts at 1 because the row already shows finding 0; with it, at most ten are printed.
        for (size_t i = 1; i < r.findings.size() && i < 10; i++)
            printf("%33s%s\n", "", r.findings[i].c_str());
        for (size_t i = 0; i < r.info.size(); i++)
            printf("%33s%s\n", "", r.info[i].c_str());
        for (auto &in : r.inputs)
            if (!in.file.empty()) printf("%33ssaved: %s\n", "", in.file.c_str());
        if (!r.log.empty()) {
            printf("%33slast log lines:\n", "");
            for (auto &l : r.log)
                printf("%35s%s\n", "", l.c_str());
        }
        printf("%33sreproduce: %s\n", "", r.reproduce.c_str());
    }
    fflush(stdout);
}

// Takes over f and closes it on every path, so the caller must not use it again. The overall
// result comes from the caller, not from the rows.
bool write_json(FILE *f, const run_config &cfg, const std::vector<check_result> &results,
                bool failed) {
    fprintf(f, "{\"format\": \"ombrix-validate-report\", \"version\": 1,\n");
    fprintf(f, " \"module\": %s, \"args\": %s, \"level\": %d, \"seed\": %" PRIu64 ",\n",
            json_string(cfg.opts.module_path).c_str(), json_string(cfg.opts.args).c_str(),
            cfg.opts.level, cfg.opts.seed);
    fprintf(f, " \"result\": \"%s\",\n \"checks\": [\n", failed ? "FAIL" : "PASS");
    for (size_t i = 0; i < results.size(); i++) {
        const check_result &r = results[i];
        auto list = [&](const std::vector<std::string> &v) {
            std::string s = "[";
            for (size_t j = 0; j < v.size(); j++)
                s += (j ? ", " : "") + json_string(v[j]);
            return s + "]";
        };
        std::string inputs = "[";
        for (size_t j = 0; j < r.inputs.size(); j++) {
            const failing_input &in = r.inputs[j];
            inputs += std::string(j ? ", " : "") + "{\"index\": " + std::to_string(in.index) +
                      ", \"hex\": \"" + hex(in.input) +
                      "\", \"reason\": " + json_string(in.reason) +
                      ", \"file\": " + json_string(in.file) +
                      ", \"after\": " + (in.after >= 0 ? std::to_string(in.after) : "null") +
                      ", \"sweep\": " + (in.what.empty() ? "null" : json_string(in.what)) + "}";
        }
        inputs += "]";
        // A skipped check says why among its info.
        std::vector<std::string> info = r.info;
        // The summary stands in only when there is no info, and goes into the copy, since r is
        // const.
        if (r.status == "SKIP" && !r.summary.empty() && info.empty()) info.push_back(r.summary);
        // The check's name and status are written without escaping, so they must hold no quotes,
        // backslashes or control characters.
        fprintf(f,
                "  {\"name\": \"%s\", \"status\": \"%s\", \"seconds\": %.3f, \"findings\": %s, "
                "\"info\": %s, \"signal\": %s, \"sanitizer\": %s, \"reproduce\": %s, \"log\": %s, "
                "\"failing_inputs\": %s, \"warnings\": %s}%s\n",
                r.check->name, r.status.c_str(), r.seconds, list(r.findings).c_str(),
                list(info).c_str(), r.signal.empty() ? "null" : json_string(r.signal).c_str(),
                r.sanitizer ? "true" : "false", json_string(r.reproduce).c_str(),
                list(r.log).c_str(), inputs.c_str(), list(r.warnings).c_str(),
                i + 1 < results.size() ? "," : "");
    }
    fprintf(f, " ]}\n");
    // Read before fclose, which ends the stream; fclose itself can still fail on the last flush,
    // so both must succeed.
    bool ok = !ferror(f);
    return fclose(f) == 0 && ok;
}

} // namespace validate
