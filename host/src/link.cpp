// [main] Streams joining and leaving the graph: the offered format read and
// settled, buffer memory, what feeds an input stream (the playback source)
// and what watches it (its tap), linking and unlinking with the daemon's
// node events, and what the data thread leaves for the main thread.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "node.h"
#include "pod-reader.h"

namespace ox {

void node_info_of(const ox_stream *s, ox_node_info *info) {
    *info = {};
    info->id = s->node_id;
    info->name = node_name(s);
    info->media_class = s->props ? ox_properties_get(s->props, "media.class") : nullptr;
    info->format = s->fmt.format;
    info->rate = s->fmt.rate;
    info->channels = s->fmt.channels;
    info->position = s->fmt.has_position ? s->fmt.position : nullptr;
    info->n_position = s->fmt.has_position ? s->fmt.channels : 0;
    info->linked_to = s->linked ? s->source_text.c_str() : nullptr;
    info->client_pid = s->served != nullptr ? s->served->pid : 0;
}

namespace {

// A listener may destroy the context: its memory stays until the emission
// is over.
template <class F>
void emit_context(ox_context *ctx, F &&f) {
    hold<ox_context> keep(ctx);
    emit<ox_context_events>(&ctx->listeners, 0, f);
}

// What the stream has received so far; `tap` holds the levels, or null.
void stats_of(const ox_stream *s, const ox_tap_stats *tap, ox_node_stats *st) {
    *st = {};
    // Each counter is loaded on its own with relaxed order, so during a running link the figures
    // may be a cycle apart from one another.
    st->cycles = s->cycles.load(std::memory_order_relaxed);
    st->buffers = s->buffers_out.load(std::memory_order_relaxed);
    st->frames = s->frames_out.load(std::memory_order_relaxed);
    st->cycles_no_buffer = s->no_buffer.load(std::memory_order_relaxed);
    st->late_cycles = s->late.load(std::memory_order_relaxed);
    st->rate = s->fmt.rate;
    st->channels = s->fmt.channels;
    // An output stream has no source; its underruns, position and length stay at the zeros set
    // above.
    if (s->source != nullptr) {
        st->underruns = ox_playback_source_underruns(s->source);
        st->position = ox_playback_source_position(s->source);
        st->length = ox_playback_source_length(s->source);
    }
    if (tap != nullptr) {
        st->dropped = tap->dropped;
        // A tap takes no more channels than a node's record holds.
        static_assert(sizeof(st->peak_db) / sizeof(st->peak_db[0]) >= ox_playback_max_channels);
        st->n_peak = tap->channels;
        // Full scale is 0 dB: a peak of 1.0 gives 0 and 0.5 gives about -6.02. A silent channel is
        // set to minus infinity explicitly, without asking for the logarithm of zero.
        for (uint32_t c = 0; c < tap->channels; c++)
            st->peak_db[c] = tap->peak[c] > 0 ? 20.0 * std::log10(tap->peak[c]) : -INFINITY;
    }
}

void free_buffers(ox_stream *s) {
    // The stream lets go of its memory first: a listener that destroys the
    // stream during remove_buffer finds nothing left to free.
    uint32_t n = s->n_buffers;
    void *mem = s->mem;
    size_t mem_size = s->mem_size;
    int memfd = s->memfd;
    s->mem = nullptr;
    s->memfd = -1;
    s->n_buffers = 0;
    s->ready.clear();
    s->queued.clear();
    hold<ox_stream> keep(s);
    for (uint32_t i = 0; i < n && keep.alive(); i++) {
        ox_buffer *b = &s->buffers[i].ob;
        emit<ox_stream_events>(&s->listeners, 0, [&](const ox_stream_events *ev, void *d) {
            if (ev->remove_buffer) ev->remove_buffer(d, b);
        });
    }
    if (n > 0) counts().buffers.fetch_sub(n, std::memory_order_relaxed);
    if (mem != nullptr) {
        if (memfd >= 0)
            munmap(mem, mem_size);
        else
            free(mem);
    }
    if (memfd >= 0) close(memfd);
}

int alloc_buffers(ox_stream *s) {
    uint32_t maxsize = s->max_frames * s->frame_size;
    size_t plane = KEL_ROUND_UP_N(size_t(maxsize), size_t(64));
    s->mem_size = plane * MAX_BUFFERS;
    s->memfd = -1;
    size_t base = 0; // where the planes start in the memory
    if (s->served != nullptr) {
        // a client's node: memory shared with the client, planes after a header
        int r = remote::node_alloc(s, uint32_t(plane), maxsize);
        if (r < 0) return r;
        base = size_t(r);
    } else if (s->flags & OX_STREAM_FLAG_MAP_BUFFERS) {
        s->memfd = memfd_create("ombrix-buffers", MFD_CLOEXEC);
        if (s->memfd < 0) return -errno;
        if (ftruncate(s->memfd, off_t(s->mem_size)) < 0) {
            int err = errno;
            close(s->memfd);
            s->memfd = -1;
            return -err;
        }
        void *mem = mmap(nullptr, s->mem_size, PROT_READ | PROT_WRITE, MAP_SHARED, s->memfd, 0);
        if (mem == MAP_FAILED) {
            int err = errno;
            close(s->memfd);
            s->memfd = -1;
            return -err;
        }
        s->mem = mem;
    } else {
        s->mem = calloc(1, s->mem_size);
        if (s->mem == nullptr) return -ENOMEM;
    }
    for (uint32_t i = 0; i < MAX_BUFFERS; i++) {
        stream_buffer &b = s->buffers[i];
        b.chunk = {0, 0, int32_t(s->frame_size), 0};
        b.data.type = s->memfd >= 0 ? KEL_DATA_MemFd : KEL_DATA_MemPtr;
        b.data.flags = KEL_DATA_FLAG_READWRITE;
        b.data.fd = s->memfd;
        b.data.mapoffset = uint32_t(base + plane * i);
        b.data.maxsize = maxsize;
        b.data.data = static_cast<uint8_t *>(s->mem) + base + plane * i;
        b.data.chunk = &b.chunk;
        b.kb = {0, 1, nullptr, &b.data};
        b.ob = {&b.kb, nullptr, 0, 0, 0};
        b.with_consumer.store(false);
    }
    s->n_buffers = MAX_BUFFERS;
    counts().buffers.fetch_add(MAX_BUFFERS, std::memory_order_relaxed);
    s->ready.clear();
    s->queued.clear();
    for (uint32_t i = 0; i < MAX_BUFFERS; i++) {
        // inputs start with every buffer at the producer, outputs with the stream
        if (s->direction == KEL_DIRECTION_INPUT)
            s->queued.push(&s->buffers[i]);
        else
            s->ready.push(&s->buffers[i]);
    }
    for (uint32_t i = 0; i < MAX_BUFFERS; i++) {
        ox_buffer *b = &s->buffers[i].ob;
        // a listener may destroy the stream, which frees the buffers
        if (!emit_stream(s, [&](const ox_stream_events *ev, void *d) {
                if (ev->add_buffer) ev->add_buffer(d, b);
            }))
            break;
    }
    return 0;
}

// A whole number of at most 9 digits, no sign.
bool parse_count(const char *p, const char **end, uint64_t *out) {
    uint64_t v = 0;
    const char *q = p;
    while (*q >= '0' && *q <= '9' && q - p < 9)
        v = v * 10 + uint64_t(*q++ - '0');
    // Fails on no digits, and also when a tenth digit follows: "1234567890" stops after nine and
    // is refused rather than cut short. On failure neither end nor out is written.
    if (q == p || (*q >= '0' && *q <= '9')) return false;
    *end = q;
    *out = v;
    return true;
}

// "node.latency" as N/D, in frames of the graph's rate; 0 when unset or not
// a positive fraction (said once, and the graph's quantum stays).
uint32_t latency_frames(const ox_stream *s, uint32_t rate) {
    const char *lat = s->props ? ox_properties_get(s->props, "node.latency") : nullptr;
    if (lat == nullptr) return 0;
    uint64_t num = 0, den = 0;
    const char *end = lat;
    // For "1024/48000" the first count stops at the slash and the second must run to the end of
    // the string, so trailing text is refused. A zero denominator must not get past here, as it
    // divides below.
    if (!parse_count(lat, &end, &num) || *end != '/' || !parse_count(end + 1, &end, &den) ||
        *end != '\0' || num == 0 || den == 0) {
        ox_node_log(KEL_LOG_LEVEL_WARN, s,
                    "node.latency \"%s\" is not a positive fraction such as 1024/48000; the "
                    "graph's quantum is used",
                    lat);
        return 0;
    }
    // Multiplying first keeps the precision: 1024/44100 at a graph rate of 48000 is 49152000 /
    // 44100, cut to 1114 frames before clamping. A nine-digit num times a 32-bit rate fits in 64
    // bits.
    return clamp_quantum(num * rate / den);
}

// The sinks a player may play into, and a monitor listen to: the graph's
// linked input streams that are no monitors.
bool is_sink(const ox_stream *s) {
    return s->direction == KEL_DIRECTION_INPUT && s->linked && !s->is_monitor &&
           s->state != OX_STREAM_STATE_ERROR;
}

bool all_digits(const char *p) {
    if (*p == '\0') return false;
    for (; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The sink a player asked for: by node id (its connect's target, or a
// "target.object" of digits), by "node.name" ("target.object"), else the
// first sink. Null, with the reason in `why`, when there is none.
ox_stream *find_target(const ox_stream *s, std::string *why) {
    const char *object = s->props ? ox_properties_get(s->props, "target.object") : nullptr;
    uint32_t id = s->target;
    if (id == OX_ANY_TARGET && object != nullptr && all_digits(object))
        id = uint32_t(strtoul(object, nullptr, 10));
    for (ox_stream *o : s->context->streams) {
        if (o == s || !is_sink(o)) continue;
        if (id != OX_ANY_TARGET ? o->node_id == id
                                : object == nullptr || strcmp(node_name(o), object) == 0)
            return o;
    }
    if (id != OX_ANY_TARGET)
        *why = "no sink is node " + std::to_string(id);
    else if (object != nullptr)
        *why = std::string("no sink is named \"") + object + "\"";
    else
        *why = "there is no sink to play into";
    return nullptr;
}

// A player's target: the sink it was negotiated to, while it is still a sink.
ox_stream *target_of(const ox_stream *s) {
    for (ox_stream *o : s->context->streams)
        if (o->node_id == s->feeds_id && is_sink(o)) return o;
    return nullptr;
}

// [main] The sink leaves: its players are unlinked and fail on a later pass
// (their owners hear of it), since the sink's own unlinking is running.
void orphan_players(ox_stream *sink) {
    for (ox_stream *p : sink->context->streams) {
        if (!is_player(p) || p->feeds_id != sink->node_id || !p->linked) continue;
        uint32_t id = sink->node_id;
        std::string name = node_name(sink);
        loop_defer(p->context->loop, p, [p, id, name] {
            hold<ox_stream> keep(p);
            unlink_stream(p);
            if (keep.alive() && p->state != OX_STREAM_STATE_ERROR)
                fail_stream(p, "its sink, node %u \"%s\", left the graph", id, name.c_str());
        });
    }
}

// Guards the shared quantum: streams already linked sized their buffers from it, so link_stream
// lets a newcomer change it only when this returns false.
bool other_linked(const ox_stream *s) {
    for (const ox_stream *o : s->context->streams)
        if (o != s && o->linked) return true;
    return false;
}

// "stream.monitor" asks for a monitor of the sink a player would play into
// (find_target): it settles the sink's format. False when the stream failed.
bool negotiate_monitor(ox_stream *s) {
    if (s->direction != KEL_DIRECTION_INPUT)
        return fail_stream(s, "a monitor is an input stream"), false;
    std::string why;
    ox_stream *sink = find_target(s, &why);
    if (sink == nullptr) return fail_stream(s, "nothing to monitor: %s", why.c_str()), false;
    s->fmt = sink->fmt;
    s->frame_size = sink->frame_size;
    return true;
}

// [main] A monitor whose sink left the graph: unlinked, and unconnected with
// the reason, which a remote client hears as its node's state.
void end_monitor(ox_stream *m, const std::string &why) {
    if (!m->linked || !m->is_monitor) return;
    ox_node_log(KEL_LOG_LEVEL_INFO, m, "%s", why.c_str());
    hold<ox_stream> keep(m);
    unlink_stream(m);
    if (keep.alive()) set_state(m, OX_STREAM_STATE_UNCONNECTED, why.c_str());
}

} // namespace

// Where an input stream's audio is recorded: the context's "record.file" for
// the first, with "-ID" before the extension for every later one.
std::string record_path_of(ox_stream *s) {
    ox_context *ctx = s->context;
    if (ctx->record_file.empty()) return "";
    std::string path = ctx->record_file;
    // With "take.wav" the first stream records to take.wav and a later one with node id 7 to
    // take-7.wav. The count goes up even if the tap then fails to open.
    if (ctx->records++ > 0) {
        // A dot counts as the start of an extension only after the last slash: "/tmp/a.b/take"
        // becomes "/tmp/a.b/take-7", leaving the directory name alone.
        size_t slash = path.rfind('/');
        size_t dot = path.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            dot = path.size();
        path.insert(dot, "-" + std::to_string(s->node_id));
    }
    return path;
}

namespace {

constexpr uint64_t max_buffer_bytes = OX_GRAPH_BUFFER_MAX_BYTES;
static_assert(max_buffer_bytes ==
              uint64_t(OX_GRAPH_QUANTUM_MAX) * ox_playback_max_channels * 8 * 4);

// [main] Opens what feeds an input stream: the playback source and its tap.
// False when it failed, with the reason in `error`; the caller frees what
// was opened.
bool open_input(ox_stream *s, char *error, size_t size) {
    ox_context *ctx = s->context;
    char why[256] = "";
    if (s->is_monitor) {
        // fed by its sink's cycles; what it hands on is its reader's to keep
        s->source_text = "monitor of node " + std::to_string(s->monitor_of->node_id) + " \"" +
                         node_name(s->monitor_of) + "\"";
        return true;
    }
    if (!ctx->play_file.empty()) {
        s->source = ox_playback_source_new_file(&s->fmt, ctx->play_file.c_str(), why, sizeof(why));
        s->source_text = "playback source (file " + ctx->play_file + ")";
        if (s->source == nullptr) {
            snprintf(error, size, "can't play %s: %s", ctx->play_file.c_str(), why);
            return false;
        }
    } else if (ctx->silence) {
        s->source = ox_playback_source_new_silence(&s->fmt, why, sizeof(why));
        s->source_text = "playback source (silence)";
        if (s->source == nullptr) {
            fail_stream(s, "can't start the playback source (silence): %s", why);
            return false;
        }
    } else {
        s->source = ox_playback_source_new_tone(&s->fmt, ctx->tone_hz, why, sizeof(why));
        char text[64];
        snprintf(text, sizeof(text), "playback source (tone %g Hz)", ctx->tone_hz);
        s->source_text = text;
        if (s->source == nullptr) {
            snprintf(error, size, "can't start the %s: %s", text, why);
            return false;
        }
    }
    std::string record = record_path_of(s);
    s->tap = ox_tap_new(s->context->taps, &s->fmt, s->max_frames,
                        record.empty() ? nullptr : record.c_str(), why, sizeof(why));
    if (s->tap == nullptr) {
        if (record.empty())
            snprintf(error, size, "can't measure its levels: %s", why);
        else
            snprintf(error, size, "can't record: %s", why); // the reason names the file
        return false;
    }
    return true;
}

void link_stream(ox_stream *s) {
    hold<ox_stream> keep(s);
    ox_context *ctx = s->context;
    graph *g = &ctx->graph;
    s->monitor_of = nullptr;
    if (s->is_monitor) {
        // the sink may have gone since the format was settled
        std::string why;
        ox_stream *sink = find_target(s, &why);
        if (sink == nullptr || sink->fmt.format != s->fmt.format || sink->fmt.rate != s->fmt.rate ||
            sink->fmt.channels != s->fmt.channels) {
            fail_stream(s, "nothing to monitor: %s",
                        sink ? "the sink's format changed" : why.c_str());
            return;
        }
        s->monitor_of = sink;
        s->monitor_lost.store(0, std::memory_order_relaxed);
        s->sink_handed = 0;
    }
    uint32_t want = latency_frames(s, g->rate);
    if (want != 0 && !other_linked(s)) g->quantum.store(want, std::memory_order_relaxed);
    s->quantum = g->quantum.load(std::memory_order_relaxed);
    uint64_t most = (uint64_t(s->quantum) * s->fmt.rate + g->rate - 1) / g->rate;
    if (most * s->frame_size > max_buffer_bytes) {
        fail_stream(s,
                    "a cycle of %u frames at %u Hz takes %" PRIu64 " frames at %u Hz, more "
                    "than a buffer holds (%" PRIu64 " MiB); lower its rate or the quantum",
                    s->quantum, g->rate, most, s->fmt.rate, max_buffer_bytes >> 20);
        return;
    }
    s->max_frames = uint32_t(most);
    if (s->monitor_of != nullptr)
        s->max_frames = std::max(s->max_frames, s->monitor_of->max_frames);
    s->carry = 0;
    s->held = nullptr;
    // Each event below may destroy the stream, disconnect it or close its
    // core: the link goes on only while the stream is still paused.
    auto still_paused = [&] { return keep.alive() && s->state == OX_STREAM_STATE_PAUSED; };
    int r = alloc_buffers(s);
    if (!keep.alive()) return; // the stream's destruction freed the buffers
    if (r < 0 || !still_paused()) {
        free_link(s);
        if (r < 0 && still_paused()) fail_stream(s, "can't allocate buffers: %s", strerror(-r));
        return;
    }
    if (s->direction == KEL_DIRECTION_INPUT) {
        char error[512];
        if (!open_input(s, error, sizeof(error))) {
            // everything is freed before the stream's listeners hear of the
            // failure, so that one of them may destroy the stream
            free_link(s);
            if (still_paused()) fail_stream(s, "%s", error);
            return;
        }
    } else if (is_player(s)) {
        ox_stream *sink = target_of(s);
        if (sink == nullptr) {
            free_link(s);
            if (still_paused()) fail_stream(s, "its sink, node %u, left the graph", s->feeds_id);
            return;
        }
        s->feeds = sink; // the data thread's from the ADD below
        s->source_text = "node " + std::to_string(sink->node_id) + " \"" + node_name(sink) + "\"";
    } else {
        s->source_text = "graph output (discarded)";
    }
    snapshot_calls(s);
    // a client's node may bring a duration of its own (its client's run);
    // the shorter one counts
    double duration_s = ctx->duration_s;
    if (s->served != nullptr && s->served->duration_s > 0 &&
        (duration_s == 0 || s->served->duration_s < duration_s))
        duration_s = s->served->duration_s;
    if (s->served != nullptr) s->served->own_duration = duration_s != ctx->duration_s;
    // a monitor follows its sink, whose share of the run's duration ends it
    s->timed = s->direction == KEL_DIRECTION_INPUT && !s->is_monitor && duration_s > 0;
    s->duration_frames = s->timed ? uint64_t(std::llround(duration_s * s->fmt.rate)) : 0;
    s->due = 0;
    s->duration_over.store(false);
    s->finished_seen.store(false);
    s->process_pending.store(false);
    s->process_time.reset();
    s->linked = true;
    g->finished_reported = false;
    bool inactive = (s->flags & OX_STREAM_FLAG_INACTIVE) != 0;
    s->active.store(!inactive, std::memory_order_release);
    graph_send(g, graph_cmd::ADD, s);
    ox_node_info info;
    node_info_of(s, &info);
    emit_context(ctx, [&](const ox_context_events *ev, void *d) {
        if (ev->node_linked) ev->node_linked(d, &info);
    });
    if (!inactive && still_paused() && s->linked) set_state(s, OX_STREAM_STATE_STREAMING, nullptr);
}

} // namespace

// The "node.name" property wins over the name held by the stream. The result is not null, and it
// is borrowed from the stream or its properties.
const char *node_name(const ox_stream *s) {
    const char *name = s->props ? ox_properties_get(s->props, "node.name") : nullptr;
    return name ? name : s->name.c_str();
}

void emit_node_failed(const ox_stream *s, const char *error) {
    ox_node_info info;
    node_info_of(s, &info);
    emit_context(s->context, [&](const ox_context_events *ev, void *d) {
        if (ev->node_failed) ev->node_failed(d, &info, error);
    });
}

// Copies the process callbacks into a fixed array, up to MAX_PROCESS_CALLS. It is a copy: a
// listener added or removed later does not change it until this runs again.
void snapshot_calls(ox_stream *s) {
    s->n_calls = 0;
    kel_list *head = &s->listeners.list;
    for (kel_list *l = head->next; l != head && s->n_calls < MAX_PROCESS_CALLS; l = l->next) {
        kel_hook *h = KEL_CONTAINER_OF(l, kel_hook, link);
        const auto *ev = static_cast<const ox_stream_events *>(h->cb.funcs);
        // Hooks without a process callback are passed over, so each entry in calls can be called
        // without a null check.
        if (ev != nullptr && ev->process != nullptr)
            s->calls[s->n_calls++] = {ev->process, h->cb.data};
    }
}

void unlink_stream(ox_stream *s) {
    if (s->remote != nullptr) {
        remote::client_unlink(s);
        return;
    }
    if (!s->linked) return;
    s->active.store(false, std::memory_order_release);
    graph_send(&s->context->graph, graph_cmd::REMOVE, s);
    if (s->direction == KEL_DIRECTION_INPUT) orphan_players(s);
    // Everything below runs once, whatever a listener destroys meanwhile:
    // the stream's and the context's memory stay until the end.
    hold<ox_stream> keep(s);
    ox_context *ctx = s->context;
    hold<ox_context> keep_context(ctx);
    // the data thread has let go of the sink's monitors: they end on a later
    // pass, out of whatever emission this is
    for (ox_stream *m : ctx->streams) {
        if (m->monitor_of != s) continue;
        m->monitor_of = nullptr;
        std::string why = "the monitored node " + std::to_string(s->node_id) + " \"" +
                          node_name(s) + "\" left the graph";
        loop_defer(ctx->loop, m, [m, why] { end_monitor(m, why); });
    }
    if (s->is_monitor) {
        s->monitor_of = nullptr;
        uint64_t lost = s->monitor_lost.load(std::memory_order_relaxed);
        if (lost > 0)
            ox_node_log(KEL_LOG_LEVEL_WARN, s,
                        "%" PRIu64 " frames of its sink were lost: its reader held every buffer",
                        lost);
    }
    s->process_pending.store(false);
    s->held = nullptr;
    ox_tap_stats tap{};
    bool had_tap = s->tap != nullptr;
    int tap_err = ox_tap_free(s->tap, &tap);
    s->tap = nullptr;
    ox_node_stats st;
    stats_of(s, had_tap ? &tap : nullptr, &st);
    ox_node_info info;
    node_info_of(s, &info);
    std::string linked_to = s->source_text; // the source goes next
    info.linked_to = linked_to.c_str();
    ox_playback_source_free(s->source);
    s->source = nullptr;
    s->linked = false;
    free_buffers(s);
    if (tap_err < 0) {
        char text[256];
        snprintf(text, sizeof(text), "recording failed: %s", tap.why);
        ox_node_log(KEL_LOG_LEVEL_ERROR, s, "%s", text);
        emit_node_failed(s, text);
    } else if (tap.dropped > 0) {
        ox_node_log(KEL_LOG_LEVEL_WARN, s,
                    "%" PRIu64 " frames came faster than they could be metered and recorded, "
                    "and are missing from both",
                    tap.dropped);
    }
    // the node left the graph even when its stream went meanwhile: the
    // daemon still hears of it, from what was gathered above
    emit_context(ctx, [&](const ox_context_events *ev, void *d) {
        if (ev->node_unlinked) ev->node_unlinked(d, &info, &st);
    });
}

void free_link(ox_stream *s) {
    ox_tap_free(s->tap, nullptr);
    s->tap = nullptr;
    ox_playback_source_free(s->source);
    s->source = nullptr;
    free_buffers(s);
}

void negotiate(ox_stream *s) {
    if (s->state != OX_STREAM_STATE_CONNECTING) return;
    if (s->core != nullptr && s->core->remote != nullptr) {
        remote::client_negotiate(s); // the daemon negotiates
        return;
    }
    const char *monitor = s->props ? ox_properties_get(s->props, "stream.monitor") : nullptr;
    s->is_monitor = monitor != nullptr && strcmp(monitor, "true") == 0;
    if (s->is_monitor) {
        // a monitor takes its sink's format, whatever it offered
        if (!negotiate_monitor(s)) return;
        if (!set_state(s, OX_STREAM_STATE_PAUSED, nullptr)) return;
        if (s->state != OX_STREAM_STATE_PAUSED) return;
        if (s->flags & OX_STREAM_FLAG_AUTOCONNECT) link_stream(s);
        return;
    }
    if (s->offer.empty()) {
        fail_stream(s, "no EnumFormat parameter was offered");
        return;
    }
    offered_format f;
    const char *why = "unreadable";
    if (read_enum_format(s->offer.data(), s->offer.size(), &f, &why) < 0) {
        fail_stream(s, "can't read the offered format: %s", why);
        return;
    }
    if (f.media_type != 1 || f.media_subtype != 1) {
        fail_stream(s, "only raw audio is served (media type %u, subtype %u offered)", f.media_type,
                    f.media_subtype);
        return;
    }
    if (is_player(s)) {
        // a player plays in its sink's format: the daemon only copies or sums
        std::string why;
        ox_stream *sink = find_target(s, &why);
        if (sink == nullptr) {
            fail_stream(s, "%s", why.c_str());
            return;
        }
        s->fmt = sink->fmt;
        s->frame_size = sink->frame_size;
        s->feeds_id = sink->node_id;
        if (!set_state(s, OX_STREAM_STATE_PAUSED, nullptr)) return;
        if (s->state != OX_STREAM_STATE_PAUSED) return; // a listener moved it on
        if (s->flags & OX_STREAM_FLAG_AUTOCONNECT) link_stream(s);
        return;
    }
    uint32_t ss = ox_playback_sample_size(f.format);
    if (ss == 0) {
        fail_stream(s, "sample format %u is unknown or has no size", f.format);
        return;
    }
    if (f.channels == 0 && f.n_position > 0) f.channels = f.n_position;
    if (f.channels == 0 || f.channels > ox_playback_max_channels) {
        fail_stream(s, "channel count %u is not served (1 to %u)", f.channels,
                    ox_playback_max_channels);
        return;
    }
    if (f.n_position != 0 && f.n_position != f.channels) {
        fail_stream(s, "%u channel positions for %u channels", f.n_position, f.channels);
        return;
    }
    uint32_t rate = f.rate != 0 ? f.rate : s->context->graph.rate;
    if (rate > ox_playback_max_rate) {
        fail_stream(s, "rate %u Hz is not served (%u to %u Hz)", rate, OX_GRAPH_RATE_MIN,
                    ox_playback_max_rate);
        return;
    }
    memset(&s->fmt, 0, sizeof(s->fmt));
    s->fmt.format = f.format;
    s->fmt.rate = rate;
    s->fmt.channels = f.channels;
    s->fmt.has_position = f.n_position != 0;
    memcpy(s->fmt.position, f.position, sizeof(uint32_t) * f.n_position);
    s->frame_size = ss * f.channels;
    if (!set_state(s, OX_STREAM_STATE_PAUSED, nullptr)) return;
    if (s->state != OX_STREAM_STATE_PAUSED) return; // a listener moved it on
    if (s->flags & OX_STREAM_FLAG_AUTOCONNECT) link_stream(s);
}

void graph_on_notify(graph *g) {
    uint64_t v;
    (void)!read(g->notify_fd, &v, sizeof(v));
    ox_context *ctx = g->context;
    // a listener may destroy any stream, or the context: its memory stays
    // until this returns, with no stream left in it
    hold<ox_context> keep(ctx);
    // a client's node that has had its duration's frames: its client hears
    for (ox_stream *s : ctx->streams)
        if (s->served != nullptr && s->linked && s->duration_over.load(std::memory_order_acquire))
            remote::node_finished(s);
    // process of streams served on the main thread
    for_each_live_stream(ctx, [](ox_stream *s) {
        if (s->linked && !(s->flags & OX_STREAM_FLAG_RT_PROCESS) &&
            s->process_pending.exchange(false, std::memory_order_acq_rel)) {
            under_test_probe([s] {
                emit_stream(s, [](const ox_stream_events *ev, void *d) {
                    if (ev->process) ev->process(d);
                });
            });
        }
    });
    // a file that failed midway fails its stream, whose listeners may
    // destroy streams in turn
    for_each_live_stream(ctx, [ctx](ox_stream *s) {
        char why[256];
        if (s->linked && s->source != nullptr && s->state != OX_STREAM_STATE_ERROR &&
            s->finished_seen.load(std::memory_order_acquire) &&
            ox_playback_source_failed(s->source, why, sizeof(why)))
            fail_stream(s, "playing %s failed: %s", ctx->play_file.c_str(), why);
    });
    // a recording that failed (a full disk, say) fails its stream at once;
    // the file keeps what was written
    for_each_live_stream(ctx, [](ox_stream *s) {
        char why[OX_RECORDER_WHY_MAX];
        if (s->linked && s->tap != nullptr && s->state != OX_STREAM_STATE_ERROR &&
            ox_tap_take_failure(s->tap, why, sizeof(why)) < 0)
            fail_stream(s, "recording failed: %s", why);
    });
    // the end of the run: every linked input stream has played its file to
    // the end or had its share of the run's duration; with none linked, the
    // graph's own clock has run the duration, unless a sink of this context
    // is still on its way to the graph: its negotiation is a deferred call
    // of this loop, which a loaded machine may run only after a short
    // duration's clock, and the sink then has its share as well
    if (keep.alive() && !g->finished_reported && (!ctx->play_file.empty() || g->timed)) {
        bool any = false, all = true, connecting = false;
        for (ox_stream *s : ctx->streams) {
            connecting |= !s->linked && s->state == OX_STREAM_STATE_CONNECTING &&
                          s->direction == KEL_DIRECTION_INPUT &&
                          (s->core == nullptr || s->core->remote == nullptr);
            if (!s->linked || s->source == nullptr) continue;
            // a client's node that ends with its client's shorter run does
            // not end this one
            if (s->served != nullptr && s->served->own_duration) continue;
            any = true;
            if (!s->finished_seen.load(std::memory_order_acquire) &&
                !s->duration_over.load(std::memory_order_acquire))
                all = false;
        }
        if (!any && connecting && g->duration_over.load(std::memory_order_acquire)) {
            // look again once the loop has run the negotiation
            uint64_t one = 1;
            (void)!write(g->notify_fd, &one, sizeof(one));
        } else if (any ? all : g->duration_over.load(std::memory_order_acquire)) {
            g->finished_reported = true;
            emit_context(ctx, [](const ox_context_events *ev, void *d) {
                if (ev->playback_end) ev->playback_end(d);
            });
        }
    }
}

} // namespace ox

using namespace ox;

OX_API int ox_context_get_node_stats(ox_context *context, uint32_t id, ox_node_stats *stats) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    if (context == nullptr || stats == nullptr) return -EINVAL;
    for (const ox_stream *s : context->streams) {
        if (s->node_id != id || !s->linked) continue;
        ox_tap_stats tap{};
        if (s->tap != nullptr) ox_tap_get_stats(s->tap, &tap);
        stats_of(s, s->tap != nullptr ? &tap : nullptr, stats);
        return 0;
    }
    return -ENOENT;
}
