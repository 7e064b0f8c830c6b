// ombrix play: an output stream ("Stream/Output/Audio") of a client of the
// daemon, which links it to a sink and gives it that sink's format (sample
// format, rate, channels and positions). The audio is made here, in the
// client: the file is decoded, mapped by channel position and resampled to
// the sink's rate by the host's playback source on its feeder thread, and
// the data thread only copies its frames into the buffer the daemon asks to
// be filled each cycle. The daemon copies or sums what players give it into
// the sink in the same cycle. The run ends at the end of the file, after
// --duration, on SIGINT, SIGTERM or SIGHUP, or when the daemon or the sink
// goes away.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "error-line.h"
#include "kel/param/audio/raw-utils.h"
#include "kel/pod/builder.h"
#include "node-lines.h"
#include "number-text.h"
#include "ombrix/daemon.h"
#include "ombrix/log.h"
#include "ombrix/stream.h"
#include "option-parser.h"
#include "playback/source.h"
#include "verbosity.h"
#include "words.h"

namespace {

using namespace ombrix;
using ox_tool::usage_error;

constexpr const char *prog = "ombrix play";
constexpr double max_duration_s = 366.0 * 24 * 3600;
// How often the main loop looks whether the data thread has played it all.
constexpr uint64_t end_poll_ms = 10;

struct play_settings {
    const char *remote = nullptr;
    const char *target = nullptr;
    const char *file = nullptr;
    double tone = 0, duration = 0;
    int verbosity = 0;
};

enum play_opt { OPT_HELP, OPT_REMOTE, OPT_TARGET, OPT_TONE, OPT_DURATION, OPT_VERBOSE, OPT_QUIET };

const ox_tool::option_row options[] = {
    {OPT_HELP, "help", 'h', nullptr, "show this help and exit"},
    {OPT_REMOTE, "remote", 0, "NAME",
     "the daemon to play into (default $OMBRIX_REMOTE or ombrix-0)"},
    {OPT_TARGET, "target", 0, "NODE",
     "the sink: its node id or node.name (default: the first sink)"},
    {OPT_TONE, "tone", 0, "HZ", "play a sine of HZ instead of a file, below half the sink's rate"},
    {OPT_DURATION, "duration", 0, "SECONDS",
     "stop after this many seconds of audio (at most 31622400)"},
    {OPT_VERBOSE, "verbose", 'v', nullptr, "log more (repeatable: -vv)"},
    {OPT_QUIET, "quiet", 'q', nullptr, "log less (repeatable: -qq)"},
};

void usage(FILE *out) {
    fprintf(out, "Usage: ombrix play [OPTIONS] FILE\n"
                 "       ombrix play [OPTIONS] --tone HZ\n"
                 "Plays a sound file (any format libsndfile reads) or a test tone into a sink of\n"
                 "the daemon, as a client stream (Stream/Output/Audio) in the sink's format: the\n"
                 "file is decoded, mapped by channel position and resampled here. Several players\n"
                 "of one sink are mixed; while any plays, the daemon's own tone or file does not\n"
                 "reach that sink. Ends at the end of the file, after --duration, or on SIGINT,\n"
                 "SIGTERM or SIGHUP, then prints the node's summary line.\n\n"
                 "Options:\n");
    ox_tool::print_options(out, options, std::size(options), 26);
    fprintf(out, "\nExit status: 0 played to the end; 1 no daemon, no such sink, a file that\n"
                 "can't be played, the daemon or the sink gone; 2 a usage error.\n");
}

// A number option's value: -1 to go on, else the exit status.
int take_number(const char *name, const char *value, double *out) {
    switch (parse_number(value, out)) {
    case NUMBER_OK: return -1;
    case NOT_A_NUMBER: return usage_error(prog, "--%s wants a number, not \"%s\"", name, value);
    case NUMBER_TOO_LARGE:
        return usage_error(prog, "--%s %s is too large to be held as a number", name, value);
    case NUMBER_TOO_SMALL:
        return usage_error(prog, "--%s %s is too close to 0 to be held as a number", name, value);
    }
    return -1;
}

int take_play_option(void *data, const ox_tool::option_row &o, const char *value) {
    auto *set = static_cast<play_settings *>(data);
    switch (play_opt(o.id)) {
    case OPT_HELP: usage(stdout); return EXIT_OK;
    case OPT_REMOTE: {
        char why[256];
        if (ox_remote_check_name(value, why, sizeof(why)) < 0)
            return usage_error(prog, "--remote: %s", why);
        set->remote = value;
        break;
    }
    case OPT_TARGET:
        if (*value == '\0') return usage_error(prog, "--target wants a node id or name");
        set->target = value;
        break;
    case OPT_TONE:
        if (int r = take_number("tone", value, &set->tone); r >= 0) return r;
        if (!(set->tone > 0)) return usage_error(prog, "--tone wants a frequency above 0 Hz");
        break;
    case OPT_DURATION:
        if (int r = take_number("duration", value, &set->duration); r >= 0) return r;
        if (!(set->duration > 0) || set->duration > max_duration_s)
            return usage_error(prog, "--duration wants seconds above 0 and at most %.0f",
                               max_duration_s);
        break;
    case OPT_VERBOSE: set->verbosity++; break;
    case OPT_QUIET: set->verbosity--; break;
    }
    return -1;
}

// Reads the command line (argv[0] is "play"). -1 to run, else the exit status.
int parse(int argc, char *argv[], play_settings *set) {
    const ox_tool::option_parser parser{prog, options, std::size(options), take_play_option, set};
    int i = 0;
    if (int r = ox_tool::parse_options(parser, argc, argv, &i); r >= 0) return r;
    if (i < argc) set->file = argv[i++];
    if (i < argc) return usage_error(prog, "one file at a time (%s)", argv[i]);
    if (set->file != nullptr && *set->file == '\0') return usage_error(prog, "empty file name");
    if (set->file == nullptr && set->tone == 0)
        return usage_error(prog, "no file and no --tone given");
    if (set->file != nullptr && set->tone > 0)
        return usage_error(prog, "a file or --tone, not both");
    if (set->file != nullptr) {
        char why[8192];
        // a FIFO or a device would block the player; only a regular file plays
        if (ox_check_run_files(set->file, nullptr, nullptr, 0, why, sizeof(why)) < 0)
            return usage_error(prog, "%s", why);
    }
    return -1;
}

// The player as its events tell it. The data thread reads `source`, `frame_size`
// and `left`; the main thread sets them before the daemon serves the node.
struct player {
    const play_settings *set = nullptr;
    ox_main_loop *loop = nullptr;
    ox_context *context = nullptr;
    ox_core *core = nullptr; // null once the connection is gone
    ox_stream *stream = nullptr;
    kel_hook proxy_hook{}, stream_hook{}, context_hook{};
    std::string remote;
    std::atomic<ox_playback_source *> source{nullptr};
    uint32_t frame_size = 0;
    std::atomic<uint64_t> left{UINT64_MAX}; // frames still to play with --duration
    std::atomic<bool> done{false};          // everything was handed to the daemon
    bool failed = false;
    bool connected = false; // the stream got as far as linked
    std::vector<std::string> summaries;
};

void fail(player *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(player *p, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ox_tool::verror_line(prog, "", fmt, args);
    va_end(args);
    p->failed = true;
    ox_main_loop_quit(p->loop);
}

// [data] Fills the buffer the daemon asked for with the frames it wants: the
// source's real audio only, so the last buffer of a file is partly filled.
void on_process(void *data) {
    auto *p = static_cast<player *>(data);
    ox_buffer *b = ox_stream_dequeue_buffer(p->stream);
    if (b == nullptr) return;
    kel_data *d = &b->buffer->datas[0];
    d->chunk->offset = 0;
    d->chunk->size = 0;
    b->size = 0;
    // the source, and the frame size and count set before it, once it is made
    ox_playback_source *src = p->source.load(std::memory_order_acquire);
    if (src == nullptr || p->done.load(std::memory_order_relaxed)) {
        ox_stream_queue_buffer(p->stream, b);
        return;
    }
    uint64_t left = p->left.load(std::memory_order_relaxed);
    uint64_t want = std::min({uint64_t(b->requested), uint64_t(d->maxsize / p->frame_size), left});
    uint32_t n = want > 0 ? ox_playback_source_fill(src, d->data, uint32_t(want)) : 0;
    d->chunk->size = n * p->frame_size;
    d->chunk->stride = int32_t(p->frame_size);
    b->size = n;
    ox_stream_queue_buffer(p->stream, b);
    if (left != UINT64_MAX) p->left.store(left - n, std::memory_order_relaxed);
    if (left - n == 0 || ox_playback_source_finished(src))
        p->done.store(true, std::memory_order_release);
}

void on_state(void *data, ox_stream_state, ox_stream_state state, const char *error) {
    auto *p = static_cast<player *>(data);
    if (state == OX_STREAM_STATE_ERROR) {
        fail(p, "%s", error ? error : "the stream failed");
    } else if (state == OX_STREAM_STATE_UNCONNECTED && p->connected) {
        // the connection went: the core's end says which
        ox_main_loop_quit(p->loop);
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

// The daemon linked the stream to its sink, in the sink's format: the source
// is made for that format before the daemon serves the node.
void on_node_linked(void *data, const ox_node_info *info) {
    auto *p = static_cast<player *>(data);
    p->connected = true;
    ox_playback_format fmt{};
    fmt.format = info->format;
    fmt.rate = info->rate;
    fmt.channels = info->channels;
    fmt.has_position = info->position != nullptr && info->n_position == info->channels;
    if (fmt.has_position)
        for (uint32_t c = 0; c < info->n_position && c < ox_playback_max_channels; c++)
            fmt.position[c] = info->position[c];
    p->frame_size = ox_playback_sample_size(fmt.format) * fmt.channels;
    if (p->set->verbosity >= 0) put_line(node_linked_line(info));
    char why[256] = "";
    ox_playback_source *src =
        p->set->file != nullptr ? ox_playback_source_new_file(&fmt, p->set->file, why, sizeof(why))
                                : ox_playback_source_new_tone(&fmt, p->set->tone, why, sizeof(why));
    if (src == nullptr || p->frame_size == 0) {
        ox_playback_source_free(src);
        if (p->set->file != nullptr)
            fail(p, "can't play %s: %s", p->set->file, why);
        else
            fail(p, "can't play a tone of %g Hz at %u Hz: %s", p->set->tone, fmt.rate, why);
        return;
    }
    if (p->set->duration > 0) p->left.store(uint64_t(std::llround(p->set->duration * fmt.rate)));
    p->source.store(src, std::memory_order_release);
}

void on_node_unlinked(void *data, const ox_node_info *info, const ox_node_stats *st) {
    static_cast<player *>(data)->summaries.push_back(node_summary_line(info, st));
}

const ox_context_events context_events = {
    .version = OX_VERSION_CONTEXT_EVENTS,
    .node_linked = on_node_linked,
    .node_failed = nullptr,
    .node_unlinked = on_node_unlinked,
    .playback_end = nullptr,
};

void on_core_destroy(void *data) {
    auto *p = static_cast<player *>(data);
    p->core = nullptr;
    ox_main_loop_quit(p->loop);
}

const ox_proxy_events proxy_events = {
    .version = OX_VERSION_PROXY_EVENTS,
    .destroy = on_core_destroy,
    .bound = nullptr,
    .removed = nullptr,
    .done = nullptr,
    .error = nullptr,
    .bound_props = nullptr,
};

void watch_end(void *data) {
    auto *p = static_cast<player *>(data);
    if (p->done.load(std::memory_order_acquire)) {
        // a file that failed midway played what came before it
        char why[256];
        if (ox_playback_source_failed(p->source.load(), why, sizeof(why)))
            fail(p, "playing %s failed: %s", p->set->file, why);
        ox_main_loop_quit(p->loop);
        return;
    }
    ox_main_loop_add_timer(p->loop, end_poll_ms, watch_end, p);
}

ox_main_loop *hangup_loop = nullptr;
void on_hangup(int) {
    if (hangup_loop != nullptr) ox_main_loop_quit(hangup_loop);
}

// Connects to the daemon and starts the stream. False when that failed (said).
bool start(player *p) {
    const play_settings *set = p->set;
    if (set->file != nullptr && access(set->file, R_OK) != 0) {
        fail(p, "can't play %s: %s", set->file, strerror(errno));
        return false;
    }
    ox_properties *cp = ox_properties_new("remote.name", p->remote.c_str(), nullptr);
    p->core = ox_context_connect(p->context, cp, 0);
    if (p->core == nullptr) {
        int err = errno;
        if (err == ECONNREFUSED || err == ENOENT)
            fail(p, "no daemon serves %s", p->remote.c_str());
        else
            fail(p, "can't connect to %s: %s", p->remote.c_str(), strerror(err));
        return false;
    }
    ox_proxy_add_listener(reinterpret_cast<ox_proxy *>(p->core), &p->proxy_hook, &proxy_events, p);
    ox_properties *sp = ox_properties_new("media.class", "Stream/Output/Audio", nullptr);
    if (sp == nullptr) {
        fail(p, "can't make the stream's properties: %s", strerror(errno));
        return false;
    }
    ox_properties_setf(sp, "node.name", "ombrix-play-%d", int(getpid()));
    if (set->file != nullptr) ox_properties_set(sp, "media.name", set->file);
    uint32_t target = OX_ANY_TARGET;
    if (set->target != nullptr) {
        char *end = nullptr;
        unsigned long id = strtoul(set->target, &end, 10);
        if (*set->target >= '0' && *set->target <= '9' && *end == '\0' && id < OX_ANY_TARGET)
            target = uint32_t(id);
        else
            ox_properties_set(sp, "target.object", set->target);
    }
    p->stream = ox_stream_new(p->core, "ombrix-play", sp);
    if (p->stream == nullptr) {
        fail(p, "can't make the stream: %s", strerror(errno));
        return false;
    }
    ox_stream_add_listener(p->stream, &p->stream_hook, &stream_events, p);
    // the daemon gives the stream its sink's format: the offer is only raw audio
    kel_audio_info_raw info{};
    info.format = KEL_AUDIO_FORMAT_F32;
    uint8_t buffer[1024];
    kel_pod_builder b;
    kel_pod_builder_init(&b, buffer, sizeof(buffer));
    const kel_pod *params[1] = {kel_format_audio_raw_build(&b, KEL_PARAM_EnumFormat, &info)};
    int r = ox_stream_connect(p->stream, KEL_DIRECTION_OUTPUT, target,
                              OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS |
                                  OX_STREAM_FLAG_MAP_BUFFERS,
                              params, 1);
    if (r < 0) {
        fail(p, "can't connect the stream: %s", strerror(-r));
        return false;
    }
    return true;
}

} // namespace

int ombrix::run_play(int argc, char *argv[]) {
    play_settings set;
    if (int r = parse(argc, argv, &set); r >= 0) return r;
    signal(SIGPIPE, SIG_IGN);
    ox_init(&argc, &argv);
    ox_tool::apply_verbosity(set.verbosity);
    player p;
    p.set = &set;
    const char *env = getenv("OMBRIX_REMOTE");
    p.remote = set.remote ? set.remote : env && *env ? env : "ombrix-0";
    p.loop = ox_main_loop_new();
    if (p.loop == nullptr) {
        fprintf(stderr, "%s: can't create the main loop: %s\n", prog, strerror(errno));
        return EXIT_RUN;
    }
    ox_properties *props =
        ox_properties_new("context.graph", "false", "remote.name", p.remote.c_str(), nullptr);
    p.context = props ? ox_context_new(p.loop, props, 0) : nullptr;
    if (p.context == nullptr) {
        fprintf(stderr, "%s: can't create the context: %s\n", prog, strerror(errno));
        ox_main_loop_destroy(p.loop);
        return EXIT_RUN;
    }
    ox_context_add_listener(p.context, &p.context_hook, &context_events, &p);
    hangup_loop = p.loop;
    signal(SIGHUP, on_hangup);
    if (start(&p)) {
        ox_main_loop_add_timer(p.loop, end_poll_ms, watch_end, &p);
        ox_main_loop_run(p.loop);
    }
    // the daemon unlinks the node and sends its counts: the summary line
    if (p.stream != nullptr) ox_stream_destroy(p.stream);
    if (p.core != nullptr) ox_core_disconnect(p.core);
    const char *lost = ox_context_get_lost_remote(p.context);
    std::string lost_name = lost ? lost : "";
    ox_context_destroy(p.context);
    ox_playback_source_free(p.source.load());
    if (set.verbosity >= 0)
        for (const auto &line : p.summaries)
            put_line(line);
    hangup_loop = nullptr;
    ox_main_loop_destroy(p.loop);
    ox_deinit();
    int status = p.failed ? EXIT_RUN : EXIT_OK;
    if (!lost_name.empty()) {
        fprintf(stderr, "%s: connection to %s lost\n", prog, lost_name.c_str());
        status = EXIT_RUN;
    }
    return status;
}
