// ombrix: loads modules into one context and runs its graph until
// interrupted, for a given duration, until a played file ends, or until the
// last module has gone.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/param/audio/raw-types.h"
#include "kel/utils/type.h"
#include "ombrix/daemon.h"
#include "ombrix/log.h"

namespace {

enum opt_id {
    OPT_HELP,
    OPT_VERSION,
    OPT_PLAY,
    OPT_TONE,
    OPT_QUANTUM,
    OPT_RATE,
    OPT_NO_CORE,
    OPT_VERBOSE,
    OPT_QUIET,
    OPT_DURATION
};

struct option_row {
    opt_id id;
    const char *long_name;
    char short_name; // 0: none
    const char *arg; // null: takes no argument
    const char *help;
};

const option_row options[] = {
    {OPT_HELP, "help", 'h', nullptr, "show this help and exit"},
    {OPT_VERSION, "version", 'V', nullptr, "show the version and exit"},
    {OPT_PLAY, "play", 0, "FILE", "play a sound file instead of the test tone; ends with it"},
    {OPT_TONE, "tone", 0, "HZ", "frequency of the test tone (default 440)"},
    {OPT_QUANTUM, "quantum", 0, "N", "frames per graph cycle, 32 to 8192 (default 1024)"},
    {OPT_RATE, "rate", 0, "HZ", "sample rate of the graph (default 48000)"},
    {OPT_NO_CORE, "no-core", 0, nullptr, "start the context without a core of its own"},
    {OPT_VERBOSE, "verbose", 'v', nullptr, "log more (repeatable)"},
    {OPT_QUIET, "quiet", 'q', nullptr, "log less (repeatable)"},
    {OPT_DURATION, "duration", 0, "SECONDS", "stop after this many seconds"},
};

void usage(FILE *out, const char *prog) {
    fprintf(out,
            "Usage: %s [OPTIONS] MODULE [ARGS] [MODULE [ARGS]]...\n"
            "Loads each MODULE (a name such as ostrel-sink, or a path) into one context and\n"
            "runs the graph. The word after a MODULE is its argument string when it is\n"
            "empty or holds '=', ':', '{' or a blank; otherwise it names the next module.\n"
            "Runs until interrupted, --duration ends, a --play file ends, or every module\n"
            "has gone.\n\n"
            "Options:\n",
            prog);
    for (const auto &o : options) {
        char left[64];
        if (o.short_name)
            snprintf(left, sizeof(left), "-%c, --%s%s%s", o.short_name, o.long_name,
                     o.arg ? " " : "", o.arg ? o.arg : "");
        else
            snprintf(left, sizeof(left), "    --%s%s%s", o.long_name, o.arg ? " " : "",
                     o.arg ? o.arg : "");
        fprintf(out, "  %-26s %s\n", left, o.help);
    }
    fprintf(out, "\nEnvironment: OMBRIX_DEBUG (level 0-5 or N/E/W/I/D/T, and topic:level\n"
                 "patterns such as mod.*:4), OMBRIX_MODULE_DIR (where module names are found).\n");
}

const option_row *find_option(const char *arg, const char **value) {
    *value = nullptr;
    if (arg[0] == '-' && arg[1] == '-') {
        const char *name = arg + 2;
        const char *eq = strchr(name, '=');
        size_t len = eq ? size_t(eq - name) : strlen(name);
        for (const auto &o : options) {
            if (strlen(o.long_name) == len && strncmp(o.long_name, name, len) == 0) {
                if (eq) *value = eq + 1;
                return &o;
            }
        }
        return nullptr;
    }
    if (arg[0] == '-' && arg[1] != '\0' && arg[2] == '\0')
        for (const auto &o : options)
            if (o.short_name == arg[1]) return &o;
    return nullptr;
}

bool looks_like_args(const char *word) {
    return *word == '\0' || strpbrk(word, "=:{ \t\n") != nullptr;
}

const char *short_name_of(const kel_type_info *table, uint32_t type, char *buf, size_t size) {
    for (const kel_type_info *t = table; t->name != nullptr; t++)
        if (t->type == type) return kel_type_short_name(t->name);
    snprintf(buf, size, "%u", type);
    return buf;
}

void print_node(void *, const ox_node_info *info) {
    char fbuf[16];
    std::string line = "node " + std::to_string(info->id) + " \"" + (info->name ? info->name : "") +
                       "\" " + (info->media_class ? info->media_class : "-") + " " +
                       short_name_of(kel_type_audio_format, info->format, fbuf, sizeof(fbuf)) +
                       " " + std::to_string(info->rate) + " Hz " + std::to_string(info->channels) +
                       " ch [";
    if (info->position == nullptr || info->n_position == 0) {
        line += " no positions";
    } else {
        for (uint32_t i = 0; i < info->n_position; i++) {
            char cbuf[16];
            line += " ";
            line += short_name_of(kel_type_audio_channel, info->position[i], cbuf, sizeof(cbuf));
        }
    }
    line += " ] linked to ";
    line += info->linked_to ? info->linked_to : "nothing";
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void quit_loop(void *data) {
    ox_main_loop_quit(static_cast<ox_main_loop *>(data));
}

// Follows the loaded modules: when the last one has gone on its own (its
// stream failed, its core broke), nothing is left to run and the loop ends.
struct module_watch {
    kel_hook hook{};
    ox_main_loop *loop = nullptr;
    size_t *alive = nullptr;
};

void module_gone(void *data) {
    auto *w = static_cast<module_watch *>(data);
    kel_hook_remove(&w->hook);
    if (--*w->alive == 0) ox_main_loop_quit(w->loop);
}

const ox_impl_module_events module_watch_events = {
    OX_VERSION_IMPL_MODULE_EVENTS, nullptr, module_gone, nullptr, nullptr,
};

struct module_arg {
    const char *name;
    const char *args;
};

bool parse_number(const char *s, double *out) {
    if (s == nullptr || *s == '\0') return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    ox_init(&argc, &argv);
    const char *prog = "ombrix";
    const char *play = nullptr;
    double tone = 0, quantum = 0, rate = 0, duration = -1;
    bool no_core = false;
    int verbosity = 0;
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0') break;
        const char *value = nullptr;
        const option_row *o = find_option(arg, &value);
        if (o == nullptr) {
            fprintf(stderr, "%s: unknown option %s (see --help)\n", prog, arg);
            return 2;
        }
        if (o->arg != nullptr && value == nullptr) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: option --%s needs %s\n", prog, o->long_name, o->arg);
                return 2;
            }
            value = argv[++i];
        } else if (o->arg == nullptr && value != nullptr) {
            fprintf(stderr, "%s: option --%s takes no argument\n", prog, o->long_name);
            return 2;
        }
        double num = 0;
        bool numeric =
            o->id == OPT_TONE || o->id == OPT_QUANTUM || o->id == OPT_RATE || o->id == OPT_DURATION;
        if (numeric && (!parse_number(value, &num) || num <= 0)) {
            fprintf(stderr, "%s: --%s wants a positive number, not \"%s\"\n", prog, o->long_name,
                    value);
            return 2;
        }
        switch (o->id) {
        case OPT_HELP: usage(stdout, prog); return 0;
        case OPT_VERSION:
            printf("%s 0.3.0 (library %s)\n", prog, ox_get_library_version());
            return 0;
        case OPT_PLAY: play = value; break;
        case OPT_TONE: tone = num; break;
        case OPT_QUANTUM:
            if (num < 32 || num > 8192 || num != std::floor(num)) {
                fprintf(stderr, "%s: --quantum wants a whole number from 32 to 8192\n", prog);
                return 2;
            }
            quantum = num;
            break;
        case OPT_RATE: rate = num; break;
        case OPT_NO_CORE: no_core = true; break;
        case OPT_VERBOSE: verbosity++; break;
        case OPT_QUIET: verbosity--; break;
        case OPT_DURATION: duration = num; break;
        }
    }
    std::vector<module_arg> mods;
    while (i < argc) {
        module_arg m{argv[i++], nullptr};
        if (i < argc && looks_like_args(argv[i])) m.args = argv[i++];
        mods.push_back(m);
    }
    if (mods.empty()) {
        fprintf(stderr, "%s: no module given (see --help)\n", prog);
        return 2;
    }
    if (verbosity != 0) {
        int level = int(ox_log_level) + verbosity;
        level = level < 0 ? 0 : (level > 5 ? 5 : level);
        ox_log_set_level(kel_log_level(level));
    }

    ox_main_loop *loop = ox_main_loop_new();
    if (loop == nullptr) {
        fprintf(stderr, "%s: can't create the main loop: %s\n", prog, strerror(errno));
        return 1;
    }
    ox_properties *props = ox_properties_new(nullptr, nullptr);
    if (props == nullptr) {
        fprintf(stderr, "%s: %s\n", prog, strerror(errno));
        ox_main_loop_destroy(loop);
        return 1;
    }
    if (play) ox_properties_set(props, "playback.file", play);
    if (tone > 0) ox_properties_setf(props, "playback.tone", "%g", tone);
    if (quantum > 0) ox_properties_setf(props, "graph.quantum", "%u", unsigned(quantum));
    if (rate > 0) ox_properties_setf(props, "graph.rate", "%u", unsigned(rate));
    if (no_core) ox_properties_set(props, "context.core", "false");
    ox_context *context = ox_context_new(loop, props, 0);
    if (context == nullptr) {
        fprintf(stderr, "%s: can't create the context: %s\n", prog, strerror(errno));
        ox_main_loop_destroy(loop);
        return 1;
    }
    ox_context_set_node_listener(context, print_node, nullptr);
    int status = 0;
    size_t alive = 0;
    std::vector<module_watch> watches(mods.size());
    for (size_t i = 0; i < mods.size(); i++) {
        // the loader's own line says why
        ox_impl_module *module =
            ox_context_load_module(context, mods[i].name, mods[i].args, nullptr);
        if (module == nullptr) {
            status = 1;
            break;
        }
        watches[i].loop = loop;
        watches[i].alive = &alive;
        alive++;
        ox_impl_module_add_listener(module, &watches[i].hook, &module_watch_events, &watches[i]);
    }
    if (status == 0) {
        if (duration > 0)
            ox_main_loop_add_timer(loop, uint64_t(duration * 1000.0), quit_loop, loop);
        else if (play != nullptr)
            ox_context_set_playback_end(context, quit_loop, loop);
        ox_main_loop_run(loop);
    }
    ox_context_destroy(context);
    ox_main_loop_destroy(loop);
    ox_deinit();
    return status;
}
