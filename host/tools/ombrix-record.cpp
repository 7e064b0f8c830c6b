// ombrix record: records what a daemon hands one of its sinks. It connects a
// monitor of the sink to the daemon: an input stream that the daemon hands,
// in each cycle, a copy of the frames it handed the sink in that cycle, in
// the sink's format; this process writes them as the daemon's own --record
// would (the container from the file's extension). It ends when the sink
// leaves the graph, on SIGINT, SIGTERM or SIGHUP, or when the daemon goes.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "error-line.h"
#include "node-lines.h"
#include "number-text.h"
#include "ombrix/core.h"
#include "ombrix/daemon.h"
#include "ombrix/log.h"
#include "ombrix/proxy.h"
#include "ombrix/stream.h"
#include "option-parser.h"
#include "verbosity.h"
#include "words.h"

namespace {

using namespace ombrix;
using ox_tool::error_line;
using ox_tool::usage_error;

constexpr const char *prog = "ombrix record";

struct record_settings {
    const char *remote = nullptr;
    const char *monitor = nullptr;
    const char *file = nullptr;
    uint32_t every = 0; // seconds between the lines of what was taken so far; 0: none
    int verbosity = 0;
};

enum record_opt { OPT_HELP, OPT_REMOTE, OPT_MONITOR, OPT_EVERY, OPT_VERBOSE, OPT_QUIET };

const ox_tool::option_row options[] = {
    {OPT_HELP, "help", 'h', nullptr, "show this help and exit"},
    {OPT_REMOTE, "remote", 0, "NAME", "the daemon to reach (default $OMBRIX_REMOTE or ombrix-0)"},
    {OPT_MONITOR, "monitor", 0, "NODE", "the sink to record: its node id or node.name"},
    {OPT_EVERY, "every", 0, "SECONDS",
     "say what was taken so far every SECONDS (whole, 1 to 86400)"},
    {OPT_VERBOSE, "verbose", 'v', nullptr, "log more (repeatable: -vv)"},
    {OPT_QUIET, "quiet", 'q', nullptr, "log less (repeatable: -qq)"},
};

void usage(FILE *out) {
    fprintf(out,
            "Usage: ombrix record [--remote NAME] [--every SECONDS] --monitor NODE FILE\n"
            "Records to FILE what the daemon hands its sink NODE: in each cycle the frames\n"
            "the sink was handed in that cycle, in the sink's format, as the daemon's own\n"
            "--record writes them (wav, flac, ... from the extension). Ends when the sink\n"
            "leaves the graph, on SIGINT, SIGTERM or SIGHUP (the file is finished either\n"
            "way), or when the daemon goes; then prints the node's summary line and what it\n"
            "took of the sink: from which of its frames, how far behind it, the frames lost.\n\n"
            "Options:\n");
    ox_tool::print_options(out, options, std::size(options), 26);
    fprintf(out, "\nExit status: 0 the sink left or a signal ended it; 1 no daemon, no such\n"
                 "sink, the recording failed or the daemon went; 2 a usage error.\n");
}

int take_record_option(void *data, const ox_tool::option_row &o, const char *value) {
    auto *set = static_cast<record_settings *>(data);
    switch (record_opt(o.id)) {
    case OPT_HELP: usage(stdout); return EXIT_OK;
    case OPT_REMOTE: {
        char why[256];
        if (ox_remote_check_name(value, why, sizeof(why)) < 0)
            return usage_error(prog, "--remote: %s", why);
        set->remote = value;
        break;
    }
    case OPT_MONITOR:
        if (set->monitor != nullptr) return usage_error(prog, "--monitor is given twice");
        if (*value == '\0') return usage_error(prog, "--monitor wants a node id or name");
        set->monitor = value;
        break;
    case OPT_EVERY: {
        double s = 0;
        if (parse_number(value, &s) != NUMBER_OK || s < 1 || s > 86400 || s != double(long(s)))
            return usage_error(prog, "--every wants whole seconds from 1 to 86400, not \"%s\"",
                               value);
        set->every = uint32_t(s);
        break;
    }
    case OPT_VERBOSE: set->verbosity++; break;
    case OPT_QUIET: set->verbosity--; break;
    }
    return -1;
}

// Reads the command line (argv[0] is "record"). -1 to run, else the exit status.
int parse(int argc, char *argv[], record_settings *set) {
    const ox_tool::option_parser parser{prog, options, std::size(options), take_record_option, set};
    int i = 0;
    if (int r = ox_tool::parse_options(parser, argc, argv, &i); r >= 0) return r;
    if (set->monitor == nullptr) return usage_error(prog, "--monitor NODE is missing");
    if (i >= argc) return usage_error(prog, "no FILE to record to");
    if (i + 1 < argc) return usage_error(prog, "one FILE only, not also %s", argv[i + 1]);
    set->file = argv[i];
    if (*set->file == '\0') return usage_error(prog, "empty file name");
    char why[8192];
    if (ox_check_record_file(set->file, why, sizeof(why)) < 0) return usage_error(prog, "%s", why);
    // a FIFO or a device would block the recording; only a regular file or a new one
    if (ox_check_run_files(nullptr, set->file, nullptr, 0, why, sizeof(why)) < 0)
        return usage_error(prog, "%s", why);
    return -1;
}

struct record_run {
    ox_main_loop *loop = nullptr;
    ox_core *core = nullptr;
    ox_stream *stream = nullptr;
    const record_settings *set = nullptr;
    int status = EXIT_OK;
    std::string summary;     // the monitor's, once it has left
    std::string taken;       // what it took of the sink
    std::string sink;        // what it is linked to
    uint64_t reported_s = 0; // seconds of --every lines so far
};

// The data thread hands every buffer straight back: this process's tap of
// the stream has taken its frames already.
void on_process(void *data) {
    auto *run = static_cast<record_run *>(data);
    while (ox_buffer *b = ox_stream_dequeue_buffer(run->stream))
        ox_stream_queue_buffer(run->stream, b);
}

void on_state(void *data, ox_stream_state, ox_stream_state state, const char *error) {
    auto *run = static_cast<record_run *>(data);
    if (state == OX_STREAM_STATE_ERROR) {
        // the host has logged the reason with the node's name
        error_line(prog, "can't record %s: %s", run->set->monitor,
                   error ? error : "the stream failed");
        run->status = EXIT_RUN;
        ox_main_loop_quit(run->loop);
    } else if (state == OX_STREAM_STATE_UNCONNECTED) {
        // the daemon ended the monitor (its sink left), or the connection went
        if (error != nullptr) error_line(prog, "%s; %s is finished", error, run->set->file);
        ox_main_loop_quit(run->loop);
    }
}

const ox_stream_events stream_events = {
    .version = OX_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = on_state,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = on_process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

std::string taken_line(const record_run *run);

// --every: what was taken so far, while it runs.
void report(void *data) {
    auto *run = static_cast<record_run *>(data);
    run->reported_s += run->set->every;
    put_line("after " + std::to_string(run->reported_s) + " s: " + taken_line(run));
    ox_main_loop_add_timer(run->loop, uint64_t(run->set->every) * 1000, report, run);
}

void on_linked(void *data, const ox_node_info *info) {
    auto *run = static_cast<record_run *>(data);
    // "monitor of node 2 \"NAME\"": the sink is what follows
    std::string to = info->linked_to ? info->linked_to : "";
    const std::string prefix = "monitor of ";
    run->sink = to.rfind(prefix, 0) == 0 ? to.substr(prefix.size()) : "its sink";
    if (run->set->verbosity >= 0) put_line(node_linked_line(info));
    if (run->set->every > 0)
        ox_main_loop_add_timer(run->loop, uint64_t(run->set->every) * 1000, report, run);
}

// What the monitor took of its sink, in frames and in the sink's cycles.
std::string taken_line(const record_run *run) {
    ox_monitor_stats ms{};
    if (ox_stream_get_monitor_stats(run->stream, &ms) < 0)
        return "no frames of " + run->sink + " came";
    // a cycle's frames: those of a buffer, one a cycle
    double per_cycle = double(ms.frames) / double(ms.buffers);
    auto cycles = [per_cycle](uint64_t frames) {
        char text[32];
        snprintf(text, sizeof(text), "%.0f", per_cycle > 0 ? double(frames) / per_cycle : 0.0);
        return std::string(text);
    };
    char text[512];
    if (ms.delay_min == ms.delay_max)
        snprintf(text, sizeof(text),
                 "%" PRIu64 " frames of %s from its frame %" PRIu64 ", delay %" PRIu64
                 " frames (%s cycles) in each of %" PRIu64 " cycles, %" PRIu64 " frames lost",
                 ms.frames, run->sink.c_str(), ms.first, ms.delay_min, cycles(ms.delay_min).c_str(),
                 ms.buffers, ms.lost);
    else
        snprintf(text, sizeof(text),
                 "%" PRIu64 " frames of %s from its frame %" PRIu64 ", delay %" PRIu64
                 " to %" PRIu64 " frames (%s to %s cycles) over %" PRIu64 " cycles, %" PRIu64
                 " frames lost",
                 ms.frames, run->sink.c_str(), ms.first, ms.delay_min, ms.delay_max,
                 cycles(ms.delay_min).c_str(), cycles(ms.delay_max).c_str(), ms.buffers, ms.lost);
    return text;
}

void on_unlinked(void *data, const ox_node_info *info, const ox_node_stats *st) {
    auto *run = static_cast<record_run *>(data);
    run->summary = node_summary_line(info, st);
    run->taken = node_label(info) + " took " + taken_line(run);
}

void on_failed(void *data, const ox_node_info *, const char *) {
    auto *run = static_cast<record_run *>(data);
    run->status = EXIT_RUN;
    ox_main_loop_quit(run->loop);
}

const ox_context_events context_events = {
    .version = OX_VERSION_CONTEXT_EVENTS,
    .node_linked = on_linked,
    .node_failed = on_failed,
    .node_unlinked = on_unlinked,
    .playback_end = nullptr,
};

// The core's proxy goes when the connection does (or at its disconnect).
void on_core_gone(void *data) {
    static_cast<record_run *>(data)->core = nullptr;
}

const ox_proxy_events core_proxy_events = {
    .version = OX_VERSION_PROXY_EVENTS,
    .destroy = on_core_gone,
    .bound = nullptr,
    .removed = nullptr,
    .done = nullptr,
    .error = nullptr,
    .bound_props = nullptr,
};

// Connects the monitor; the run goes on in the loop. False when it could not
// even be asked for.
bool start_monitor(ox_context *context, record_run *run, kel_hook *hook, kel_hook *core_hook) {
    ox_properties *core_props =
        run->set->remote ? ox_properties_new("remote.name", run->set->remote, nullptr) : nullptr;
    ox_core *core = ox_context_connect(context, core_props, 0);
    if (core == nullptr) {
        // the host's line says why
        error_line(prog, "can't reach the daemon: %s", strerror(errno));
        return false;
    }
    run->core = core;
    ox_proxy_add_listener(reinterpret_cast<ox_proxy *>(core), core_hook, &core_proxy_events, run);
    ox_properties *props =
        ox_properties_new("media.class", "Stream/Input/Audio", "node.name", "ombrix-record",
                          "stream.monitor", "true", "target.object", run->set->monitor, nullptr);
    run->stream = ox_stream_new(core, "ombrix-record", props);
    if (run->stream == nullptr) {
        error_line(prog, "can't make the stream: %s", strerror(errno));
        return false;
    }
    ox_stream_add_listener(run->stream, hook, &stream_events, run);
    // no format is offered: a monitor takes its sink's
    int r = ox_stream_connect(run->stream, KEL_DIRECTION_INPUT, OX_ID_ANY,
                              OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS |
                                  OX_STREAM_FLAG_RT_PROCESS,
                              nullptr, 0);
    if (r < 0) {
        error_line(prog, "can't connect the stream: %s", strerror(-r));
        return false;
    }
    return true;
}

} // namespace

int ombrix::run_record(int argc, char *argv[]) {
    signal(SIGPIPE, SIG_IGN);
    record_settings set;
    if (int r = parse(argc, argv, &set); r >= 0) return r;
    ox_init(&argc, &argv);
    ox_tool::apply_verbosity(set.verbosity);
    ox_main_loop *loop = ox_main_loop_new();
    if (loop == nullptr) {
        error_line(prog, "can't create the main loop: %s", strerror(errno));
        return EXIT_RUN;
    }
    // no graph of its own: the daemon's cycles drive the stream; what it is
    // handed is recorded in this process
    ox_properties *props =
        ox_properties_new("context.graph", "false", "record.file", set.file,
                          set.remote ? "remote.name" : nullptr, set.remote, nullptr);
    ox_context *context = props ? ox_context_new(loop, props, 0) : nullptr;
    if (context == nullptr) {
        error_line(prog, "can't create the context: %s", strerror(errno));
        ox_main_loop_destroy(loop);
        return EXIT_RUN;
    }
    record_run run;
    run.loop = loop;
    run.set = &set;
    kel_hook context_hook{}, stream_hook{}, core_hook{};
    ox_context_add_listener(context, &context_hook, &context_events, &run);
    if (start_monitor(context, &run, &stream_hook, &core_hook))
        ox_main_loop_run(loop);
    else
        run.status = EXIT_RUN;
    // the stream's end finishes the file and brings its counts
    ox_stream_destroy(run.stream);
    if (run.core != nullptr) ox_core_disconnect(run.core);
    const char *lost = ox_context_get_lost_remote(context);
    std::string lost_name = lost ? lost : "";
    ox_context_destroy(context);
    if (set.verbosity >= 0 && !run.summary.empty()) {
        put_line(run.summary);
        put_line(run.taken);
    }
    ox_main_loop_destroy(loop);
    ox_deinit();
    if (!lost_name.empty()) {
        error_line("ombrix", "connection to %s lost", lost_name.c_str());
        if (run.status == EXIT_OK) run.status = EXIT_RUN;
    }
    return run.status;
}
