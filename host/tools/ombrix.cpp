// ombrix: loads modules into one context and runs its graph until
// interrupted, for a given duration, until a played file ends, or until the
// last module has gone. Its exit status tells scripts how the run went.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "handed-socket.h"
#include "node-lines.h"
#include "number-text.h"
#include "ombrix/daemon.h"
#include "ombrix/log.h"
#include "option-parser.h"
#include "verbosity.h"
#include "words.h"

namespace {

using namespace ombrix;

// Limits of the numbers the command takes; each sizes time or memory.
constexpr double max_duration_s = 366.0 * 24 * 3600;

enum opt_id {
    OPT_HELP,
    OPT_VERSION,
    OPT_PLAY,
    OPT_RECORD,
    OPT_TONE,
    OPT_QUANTUM,
    OPT_RATE,
    OPT_NO_CORE,
    OPT_VERBOSE,
    OPT_QUIET,
    OPT_DURATION,
    OPT_NAME,
    OPT_REMOTE
};

using ox_tool::option_row;
using ox_tool::usage_error;

// "32 to 8192": the graph's range of QUANTUM or RATE, as the library has it.
#define RANGE(what) OX_GRAPH_STR(OX_GRAPH_##what##_MIN) " to " OX_GRAPH_STR(OX_GRAPH_##what##_MAX)
#define RANGE_DEFAULT(what) RANGE(what) " (default " OX_GRAPH_STR(OX_GRAPH_##what##_DEFAULT) ")"

const option_row options[] = {
    {OPT_HELP, "help", 'h', nullptr, "show this help and exit"},
    {OPT_VERSION, "version", 'V', nullptr, "show the version and exit"},
    {OPT_PLAY, "play", 0, "FILE", "play a sound file instead of the test tone; ends with it"},
    {OPT_RECORD, "record", 0, "FILE",
     "record what each sink receives (wav, flac, ... from the extension)"},
    {OPT_TONE, "tone", 0, "HZ", "frequency of the test tone, below half the rate (default 440)"},
    {OPT_QUANTUM, "quantum", 0, "N", "frames per graph cycle, " RANGE_DEFAULT(QUANTUM)},
    {OPT_RATE, "rate", 0, "HZ", "sample rate of the graph, " RANGE_DEFAULT(RATE)},
    {OPT_NO_CORE, "no-core", 0, nullptr, "start the context without a core of its own"},
    {OPT_VERBOSE, "verbose", 'v', nullptr, "log more (repeatable: -vv)"},
    {OPT_QUIET, "quiet", 'q', nullptr, "log less (repeatable: -qq)"},
    {OPT_DURATION, "duration", 0, "SECONDS",
     "stop after this many seconds (at most 31622400); with --play, whichever ends first"},
    {OPT_NAME, "name", 0, "NAME",
     "serve: the name to serve under (default $OMBRIX_REMOTE or ombrix-0)"},
    {OPT_REMOTE, "remote", 0, "NAME",
     "run the modules as clients of the daemon serving NAME, with no graph of their own"},
};

int run_daemon(int argc, char *argv[]);
int run_validator(int argc, char *argv[]);
int run_graph(int argc, char *argv[], bool serve);
// The words, in the order the help lists them. A word's command is in a file
// of its own (declared in words.h); its row here is all the dispatch needs.
const word words[] = {
    {"serve", run_daemon, "[--name NAME] [OPTIONS] [MODULE [ARGS]]...",
     "runs the graph as a daemon that clients (ombrix --remote NAME MODULE)\n"
     "reach, until SIGINT, SIGTERM, SIGHUP or --duration; its sinks get silence\n"
     "unless --tone or --play is given, and each node's summary line is printed\n"
     "when the node leaves; started by a service manager (LISTEN_FDS=1), it\n"
     "serves the socket it is handed and leaves it in place"},
    {"play", run_play, "[--remote NAME] [--target NODE] [--duration S] FILE|--tone HZ",
     "plays a sound file or a tone into a sink of the daemon, as a client stream in\n"
     "the sink's format (see ombrix play --help)"},
    {"record", run_record, "[--remote NAME] [--every SECONDS] --monitor NODE FILE",
     "records what the daemon hands its sink NODE, from a monitor of the sink, as\n"
     "the daemon's --record writes it (see ombrix record --help)"},
    {"ls", run_ls, "[--remote NAME] [--json|--dot]",
     "lists a running daemon's nodes and links (see ombrix ls --help)"},
    {"top", run_top, "[--remote NAME]",
     "shows a running daemon's load and what each node's process costs, each\n"
     "second (see ombrix top --help)"},
    {"validate", run_validator, "[OPTIONS] MODULE [ARGS]",
     "checks a module for what authors get wrong (see ombrix validate --help)"},
};

void usage(FILE *out, const char *prog) {
    fprintf(out,
            "Usage: %s [OPTIONS] MODULE [ARGS] [MODULE [ARGS]]...\n"
            "Loads each MODULE (a name such as ostrel-sink, or a path) into one context and\n"
            "runs the graph. The word after a MODULE is its argument string when it is\n"
            "empty or holds '=', ':', '{' or a blank; otherwise it names the next module.\n"
            "Options go before the first module. Runs until interrupted, --duration ends,\n"
            "a --play file ends, or every module has gone, then prints one summary line\n"
            "per node.\n\n"
            "Options:\n",
            prog);
    ox_tool::print_options(out, options, std::size(options), 26);
    fprintf(out,
            "\nWords: the first word may name a command of its own, which then takes the\n"
            "place of a module of that name (load such a module by its path, or after an\n"
            "option or \"--\": %s -- serve):\n",
            prog);
    for (const auto &w : words) {
        fprintf(out, "\n  %s %s %s\n", prog, w.name, w.synopsis);
        // the help's lines, each indented
        for (const char *line = w.help; *line != '\0';) {
            const char *end = strchr(line, '\n');
            size_t len = end ? size_t(end - line) : strlen(line);
            fprintf(out, "      %.*s\n", int(len), line);
            line += len + (end ? 1 : 0);
        }
    }
    fprintf(out, "\nExit status:\n"
                 "  0  every module initialised and every stream ran to the end without error\n"
                 "  1  a failure during the run: a stream in error, the playback source or the\n"
                 "     recording failing, an allocation failure; or the host could not start\n"
                 "  2  a usage error: an unknown option, a bad value, no module\n"
                 "  3  a module could not be loaded or initialised\n"
                 "\nEnvironment: OMBRIX_DEBUG (level 0-5 or N/E/W/I/D/T, and topic:level\n"
                 "patterns such as mod.*:4), OMBRIX_MODULE_DIR (directories, colon-separated,\n"
                 "searched for module names before the installed ones).\n");
}

// Tells an argument string from the next module's name: "rate=44100" is arguments, "ostrel-sink"
// is a module. The empty word needs its own test because strpbrk finds nothing in it.
bool looks_like_args(const char *word) {
    return *word == '\0' || strpbrk(word, "=:{ \t\n") != nullptr;
}

// What the command line asked for.
struct settings {
    const char *play = nullptr;
    const char *record = nullptr;
    double tone = 0, quantum = 0, rate = 0, duration = 0;
    bool no_core = false;
    int verbosity = 0;
    bool serve = false;         // `ombrix serve`: a daemon
    const char *name = nullptr; // the name it serves under
    const char *remote = nullptr;
};

struct module_arg {
    const char *name;
    // Null when no argument string followed the name, which differs from an empty string given on
    // purpose.
    const char *args;
};

// The run as the context's events tell it.
struct run_state {
    ox_main_loop *loop = nullptr;
    ox_context *context = nullptr;
    const settings *set = nullptr;
    size_t alive = 0;            // modules still loaded
    bool failed = false;         // a node failed
    bool progress = false;       // a progress line is on the terminal
    std::vector<uint32_t> nodes; // linked now
    bool any_linked = false;     // a node was linked at some time
    // Collected as nodes unlink and printed by main once the context is gone.
    std::vector<std::string> summaries;
};

// Returns to the start of the line and erases it, so that the next output doesn't run on from the
// progress text. The flag keeps these escape codes out of output that never had a progress line,
// such as a pipe. With no newline printed, the flush is needed to make it show.
void clear_progress(run_state *run) {
    if (!run->progress) return;
    printf("\r\033[K");
    fflush(stdout);
    run->progress = false;
}

void on_node_linked(void *data, const ox_node_info *info) {
    auto *run = static_cast<run_state *>(data);
    clear_progress(run);
    put_line(node_linked_line(info));
    run->nodes.push_back(info->id);
    run->any_linked = true;
}

// The host has logged the reason with the node's name and id already. A
// client's node failing in a daemon is the client's failure, not the daemon's;
// any other failure ends a run (a full disk, say), though not a daemon: its
// status is 1 whatever follows.
void on_node_failed(void *data, const ox_node_info *info, const char *) {
    if (info->client_pid != 0) return;
    auto *run = static_cast<run_state *>(data);
    run->failed = true;
    if (!run->set->serve) ox_main_loop_quit(run->loop);
}

void on_node_unlinked(void *data, const ox_node_info *info, const ox_node_stats *st) {
    auto *run = static_cast<run_state *>(data);
    for (auto it = run->nodes.begin(); it != run->nodes.end(); ++it) {
        if (*it == info->id) {
            run->nodes.erase(it);
            break;
        }
    }
    std::string line = node_summary_line(info, st);
    if (run->set->serve) {
        // a daemon runs long: each node's line as it leaves
        clear_progress(run);
        printf("%s\n", line.c_str());
        fflush(stdout);
        return;
    }
    run->summaries.push_back(line);
}

// Ends the run: at the end of a played file, or when --duration is over.
void end_run(void *data) {
    // Only asks the loop to stop; the teardown is left to main, after ox_main_loop_run returns.
    ox_main_loop_quit(static_cast<run_state *>(data)->loop);
}

// A daemon plays its file to every sink that comes, and does not end with
// it; with --duration it ends once every sink has had its frames.
void on_playback_end(void *data) {
    auto *run = static_cast<run_state *>(data);
    if (!run->set->serve || run->set->duration > 0) end_run(data);
}

// A client's run ends when the daemon has handed each of its sinks the
// duration's frames; one that has linked no node by then has nothing to
// wait for.
void end_run_unless_linked(void *data) {
    if (!static_cast<run_state *>(data)->any_linked) end_run(data);
}

const ox_context_events context_events = {
    .version = OX_VERSION_CONTEXT_EVENTS,
    .node_linked = on_node_linked,
    .node_failed = on_node_failed,
    .node_unlinked = on_node_unlinked,
    .playback_end = on_playback_end,
};

// SIGHUP ends a daemon as SIGINT and SIGTERM do.
ox_main_loop *hangup_loop = nullptr;
void on_hangup(int) {
    if (hangup_loop != nullptr) ox_main_loop_quit(hangup_loop);
}

// Minutes and seconds with one decimal: 83.5 has 83 whole seconds, which give 1 minute and 23,
// plus the 0.5 left over, so "1:23.5". The width of 4 pads 5 seconds to "05.0". Minutes aren't
// folded into hours: 3600 gives "60:00.0". The argument must not be negative.
std::string clock_text(double seconds) {
    char buf[32];
    auto whole = uint64_t(seconds);
    snprintf(buf, sizeof(buf), "%" PRIu64 ":%04.1f", whole / 60,
             double(whole % 60) + (seconds - double(whole)));
    return buf;
}

// On a terminal, the position in the played file, rewritten in place.
void show_progress(void *data) {
    auto *run = static_cast<run_state *>(data);
    ox_node_stats st;
    for (uint32_t id : run->nodes) {
        // Passes over nodes without statistics and those with no length or rate, which have no
        // position to show and would divide by zero. The first node left is the one displayed.
        if (ox_context_get_node_stats(run->context, id, &st) < 0 || st.length == 0 || st.rate == 0)
            continue;
        std::string line = "\r\033[K" + std::string(run->set->play) + ": " +
                           clock_text(double(st.position) / st.rate) + " / " +
                           clock_text(double(st.length) / st.rate);
        fputs(line.c_str(), stdout);
        fflush(stdout);
        run->progress = true;
        break;
    }
    // Each call schedules the next in 100 ms, even when no node qualified, so the line appears
    // once one does.
    ox_main_loop_add_timer(run->loop, 100, show_progress, run);
}

// Follows the loaded modules: when the last one has gone on its own (its
// stream failed, its core broke), nothing is left to run and the loop ends.
struct module_watch {
    // The module's listener list refers to this hook by address, so a watch must not move once it
    // has been added.
    kel_hook hook{};
    run_state *run = nullptr;
};

void module_gone(void *data) {
    auto *w = static_cast<module_watch *>(data);
    kel_hook_remove(&w->hook);
    if (--w->run->alive == 0 && !w->run->set->serve) ox_main_loop_quit(w->run->loop);
}

const ox_impl_module_events module_watch_events = {
    .version = OX_VERSION_IMPL_MODULE_EVENTS,
    .destroy = nullptr,
    .free = module_gone,
    .initialized = nullptr,
    .registered = nullptr,
};

// Takes one option and its value. Returns -1 to go on, else the exit status.
int take_option(const char *prog, const option_row *o, const char *value, settings *set) {
    double num = 0;
    bool numeric =
        o->id == OPT_TONE || o->id == OPT_QUANTUM || o->id == OPT_RATE || o->id == OPT_DURATION;
    switch (numeric ? parse_number(value, &num) : NUMBER_OK) {
    case NUMBER_OK: break;
    case NOT_A_NUMBER:
        return usage_error(prog, "--%s wants a number, not \"%s\"", o->long_name, value);
    case NUMBER_TOO_LARGE:
        return usage_error(prog, "--%s %s is too large to be held as a number", o->long_name,
                           value);
    case NUMBER_TOO_SMALL:
        return usage_error(prog, "--%s %s is too close to 0 to be held as a number", o->long_name,
                           value);
    }
    auto whole_in = [&](double lo, double hi) {
        return num >= lo && num <= hi && num == std::floor(num);
    };
    switch (o->id) {
    case OPT_HELP: usage(stdout, prog); return EXIT_OK;
    case OPT_VERSION:
        printf("%s %s (library %s)\n", prog, OMBRIX_VERSION, ox_get_library_version());
        return EXIT_OK;
    case OPT_PLAY:
    case OPT_RECORD: {
        const char *&slot = o->id == OPT_PLAY ? set->play : set->record;
        if (slot != nullptr) return usage_error(prog, "--%s is given twice", o->long_name);
        if (*value == '\0') return usage_error(prog, "--%s wants a file name", o->long_name);
        slot = value;
        break;
    }
    case OPT_TONE:
        if (!(num > 0)) return usage_error(prog, "--tone wants a frequency above 0 Hz");
        set->tone = num;
        break;
    case OPT_QUANTUM:
        if (!whole_in(OX_GRAPH_QUANTUM_MIN, OX_GRAPH_QUANTUM_MAX))
            return usage_error(prog, "--quantum wants a whole number from " RANGE(QUANTUM));
        set->quantum = num;
        break;
    case OPT_RATE:
        if (!whole_in(OX_GRAPH_RATE_MIN, OX_GRAPH_RATE_MAX))
            return usage_error(prog, "--rate wants a whole number of Hz from " RANGE(RATE));
        set->rate = num;
        break;
    case OPT_DURATION:
        if (!(num > 0) || num > max_duration_s)
            return usage_error(prog, "--duration wants seconds above 0 and at most %.0f",
                               max_duration_s);
        set->duration = num;
        break;
    case OPT_NO_CORE: set->no_core = true; break;
    case OPT_NAME:
    case OPT_REMOTE: {
        char why[256];
        if (ox_remote_check_name(value, why, sizeof(why)) < 0)
            return usage_error(prog, "--%s: %s", o->long_name, why);
        (o->id == OPT_NAME ? set->name : set->remote) = value;
        break;
    }
    case OPT_VERBOSE: set->verbosity++; break;
    case OPT_QUIET: set->verbosity--; break;
    }
    return -1;
}

int take_ombrix_option(void *data, const option_row &o, const char *value) {
    return take_option("ombrix", &o, value, static_cast<settings *>(data));
}

// Before anything is loaded or opened for writing: nothing the run reads may
// be a file that would block it, and no recording may land on a file the run
// reads (the played file, a module's own file), whatever name it is given.
// Returns -1 to go on, else the exit status.
int check_files(const char *prog, const settings *set, const std::vector<module_arg> &mods) {
    if (set->play == nullptr && set->record == nullptr) return -1;
    std::vector<std::string> files;
    for (const auto &m : mods) {
        char path[4096];
        // one that is not found fails its load, which says so
        if (ox_find_module(m.name, nullptr, path, sizeof(path)) == 0) files.emplace_back(path);
    }
    std::vector<const char *> reads;
    for (const auto &f : files)
        reads.push_back(f.c_str());
    char why[8192];
    if (ox_check_run_files(set->play, nullptr, nullptr, 0, why, sizeof(why)) < 0)
        return usage_error(prog, "--play %s", why);
    if (ox_check_run_files(set->play, set->record, reads.data(), reads.size(), why, sizeof(why)) <
        0)
        return usage_error(prog, "--record %s", why);
    return -1;
}

// Reads the options and the modules. Returns -1 to run, else the exit status.
int parse_command_line(int argc, char *argv[], settings *set, std::vector<module_arg> &mods) {
    const char *prog = "ombrix";
    const ox_tool::option_parser parser{prog, options, std::size(options), take_ombrix_option, set};
    int i = 0;
    if (int r = ox_tool::parse_options(parser, argc, argv, &i); r >= 0) return r;
    while (i < argc) {
        const char *name = argv[i++];
        if (*name == '\0') return usage_error(prog, "empty module name");
        if (name[0] == '-' && !mods.empty())
            return usage_error(prog, "%s comes after a module: options go before the first module",
                               name);
        // reached after "--" or as "-": where a module is due
        if (name[0] == '-')
            return usage_error(prog,
                               "%s is not a module name: a module name does not begin with '-' "
                               "(to load a file of that name, give its path: ./%s)",
                               name, name);
        module_arg m{name, nullptr};
        if (i < argc && looks_like_args(argv[i])) m.args = argv[i++];
        mods.push_back(m);
    }
    if (mods.empty() && !set->serve) return usage_error(prog, "no module given");
    if (set->name != nullptr && !set->serve) return usage_error(prog, "--name is for serve");
    if (set->remote != nullptr) {
        if (set->serve) return usage_error(prog, "--remote is for clients, not for serve");
        const char *graph_option = set->play          ? "--play"
                                   : set->tone > 0    ? "--tone"
                                   : set->rate > 0    ? "--rate"
                                   : set->quantum > 0 ? "--quantum"
                                   : set->record      ? "--record"
                                                      : nullptr;
        if (graph_option != nullptr)
            return usage_error(prog, "%s sets the daemon's graph: it does not go with --remote",
                               graph_option);
    }
    double rate = set->rate > 0 ? set->rate : OX_GRAPH_RATE_DEFAULT;
    if (set->tone > 0 && !(set->tone < rate / 2))
        return usage_error(prog, "--tone %g Hz is not below half the graph's rate (%g Hz)",
                           set->tone, rate / 2);
    if (set->record != nullptr) {
        char why[256];
        if (ox_check_record_file(set->record, why, sizeof(why)) < 0)
            return usage_error(prog, "--record %s", why);
    }
    return check_files(prog, set, mods);
}

// `ombrix validate ...` is the module validator, a program of its own beside
// this one: it drives the host through the test controls, which the command
// itself never links.
int run_validator(int, char *argv[]) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        fprintf(stderr, "ombrix: can't find where ombrix runs from: %s\n", strerror(errno));
        return EXIT_RUN;
    }
    self[n] = '\0';
    std::string path = self;
    path = path.substr(0, path.rfind('/') + 1) + "ombrix-validate";
    argv[0] = path.data();
    execv(path.c_str(), argv);
    fprintf(stderr, "ombrix: can't run %s: %s\n", path.c_str(), strerror(errno));
    return EXIT_RUN;
}

// Runs the graph with the modules of the command line, or, for `serve`
// (argv[0]), as a daemon.
int run_graph(int argc, char *argv[], bool serve) {
    // A reader of stdout or stderr that goes away (`ombrix ... | head`) must
    // not end the run: the recording is finished and the status is the run's.
    signal(SIGPIPE, SIG_IGN);
    ox_init(&argc, &argv);
    const char *prog = "ombrix";
    settings set;
    std::vector<module_arg> mods;
    set.serve = serve;
    if (int r = parse_command_line(argc, argv, &set, mods); r >= 0) return r;
    // A socket a service manager handed the daemon, taken before any thread
    // runs (the variables are unset for the children).
    int handed_fd = 0;
    if (set.serve) {
        std::string why;
        handed_fd = take_handed_socket(&why);
        if (handed_fd < 0) {
            fprintf(stderr, "%s: can't serve: %s\n", prog, why.c_str());
            return EXIT_RUN;
        }
    }
    ox_tool::apply_verbosity(set.verbosity);

    ox_main_loop *loop = ox_main_loop_new();
    if (loop == nullptr) {
        fprintf(stderr, "%s: can't create the main loop: %s\n", prog, strerror(errno));
        return EXIT_RUN;
    }
    ox_properties *props = ox_properties_new(nullptr, nullptr);
    if (props == nullptr) {
        fprintf(stderr, "%s: can't create the context's properties: %s\n", prog, strerror(errno));
        ox_main_loop_destroy(loop);
        return EXIT_RUN;
    }
    if (set.play) ox_properties_set(props, "playback.file", set.play);
    if (set.record) ox_properties_set(props, "record.file", set.record);
    if (set.tone > 0) ox_properties_setf(props, "playback.tone", "%.17g", set.tone);
    if (set.quantum > 0) ox_properties_setf(props, "graph.quantum", "%u", unsigned(set.quantum));
    if (set.rate > 0) ox_properties_setf(props, "graph.rate", "%u", unsigned(set.rate));
    // the data thread ends the run once each sink has had its frames (a
    // daemon's data thread, for a client's sinks: the client's duration
    // goes with each of its nodes)
    if (set.duration > 0) ox_properties_setf(props, "graph.duration", "%.17g", set.duration);
    if (set.no_core) ox_properties_set(props, "context.core", "false");
    std::string serve_name;
    if (set.serve) {
        serve_name = set.name ? set.name
                              : (getenv("OMBRIX_REMOTE") && *getenv("OMBRIX_REMOTE")
                                     ? getenv("OMBRIX_REMOTE")
                                     : "ombrix-0");
        ox_properties_set(props, "core.name", serve_name.c_str());
        if (set.tone == 0 && set.play == nullptr)
            ox_properties_set(props, "playback.silence", "true");
    }
    if (set.remote) {
        ox_properties_set(props, "context.graph", "false");
        ox_properties_set(props, "remote.name", set.remote);
    }
    ox_context *context = ox_context_new(loop, props, 0);
    if (context == nullptr) {
        fprintf(stderr, "%s: can't create the context: %s\n", prog, strerror(errno));
        ox_main_loop_destroy(loop);
        return EXIT_RUN;
    }
    run_state run;
    run.loop = loop;
    run.context = context;
    run.set = &set;
    kel_hook context_hook{};
    ox_context_add_listener(context, &context_hook, &context_events, &run);
    ox_server *server = nullptr;
    if (set.serve) {
        char why[512];
        server = handed_fd > 0 ? ox_context_serve_socket(context, serve_name.c_str(), handed_fd,
                                                         why, sizeof(why))
                               : ox_context_serve(context, serve_name.c_str(), why, sizeof(why));
        if (server == nullptr) {
            fprintf(stderr, "%s: can't serve %s: %s\n", prog, serve_name.c_str(), why);
            ox_context_destroy(context);
            ox_main_loop_destroy(loop);
            return EXIT_RUN;
        }
        hangup_loop = loop;
        signal(SIGHUP, on_hangup);
    }

    int status = EXIT_OK;
    std::vector<module_watch> watches(mods.size());
    for (size_t i = 0; i < mods.size(); i++) {
        // the loader's own line says why
        ox_impl_module *module =
            ox_context_load_module(context, mods[i].name, mods[i].args, nullptr);
        if (module == nullptr) {
            status = EXIT_MODULE;
            break;
        }
        watches[i].run = &run;
        run.alive++;
        ox_impl_module_add_listener(module, &watches[i].hook, &module_watch_events, &watches[i]);
    }
    if (status == EXIT_OK) {
        if (set.duration > 0 && set.remote != nullptr)
            ox_main_loop_add_timer(loop, uint64_t(set.duration * 1000.0), end_run_unless_linked,
                                   &run);
        if (set.play != nullptr && set.verbosity >= 0 && isatty(STDOUT_FILENO))
            ox_main_loop_add_timer(loop, 100, show_progress, &run);
        // a module that failed at once leaves nothing to run
        if (run.alive > 0 || set.serve) ox_main_loop_run(loop);
    }
    const char *lost = ox_context_get_lost_remote(context);
    std::string lost_name = lost ? lost : "";
    if (server != nullptr) ox_server_destroy(server);
    ox_context_destroy(context);
    clear_progress(&run);
    if (set.verbosity >= 0)
        for (const auto &line : run.summaries)
            put_line(line);
    ox_main_loop_destroy(loop);
    ox_deinit();
    if (!lost_name.empty()) {
        fprintf(stderr, "%s: connection to %s lost\n", prog, lost_name.c_str());
        if (status == EXIT_OK) status = EXIT_RUN;
    }
    if (status == EXIT_OK && run.failed) status = EXIT_RUN;
    return status;
}

int run_daemon(int argc, char *argv[]) {
    return run_graph(argc, argv, true);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc > 1)
        for (const auto &w : words)
            if (strcmp(argv[1], w.name) == 0) return w.run(argc - 1, argv + 1);
    return run_graph(argc, argv, false);
}
