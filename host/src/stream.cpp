// Streams and the graph: negotiation and buffers on the main thread, the
// cycle on the data thread. The steady-state cycle allocates nothing and
// takes no lock; threads meet only in lock-free rings and atomics.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "objects.h"
#include "pod-reader.h"
#include "rt-span.h"

using namespace ox;

namespace {

// The test probe around process calls.
std::atomic<ox_control_rt_probe> probe_func{nullptr};
std::atomic<void *> probe_data{nullptr};

void call_process(ox_stream *s) {
    ox_control_rt_probe probe = probe_func.load(std::memory_order_acquire);
    void *pdata = probe ? probe_data.load(std::memory_order_acquire) : nullptr;
    if (probe) probe(pdata, 1);
    for (uint32_t i = 0; i < s->n_calls; i++)
        s->calls[i].process(s->calls[i].data);
    if (probe) probe(pdata, 0);
}

void notify_main(graph *g) {
    uint64_t one = 1;
    (void)!write(g->notify_fd, &one, sizeof(one));
}

// [data] Frames of the stream's own rate that this cycle carries: the graph
// runs `quantum` frames of its rate per cycle, so a stream at another rate
// gets rate * quantum / graph rate, with the remainder carried to the next
// cycle. Over any run the frames delivered follow the stream's rate exactly.
uint32_t cycle_frames(const graph *g, ox_stream *s) {
    if (s->fmt.rate == g->rate) return s->quantum;
    s->carry += uint64_t(s->quantum) * s->fmt.rate;
    uint64_t n = s->carry / g->rate;
    s->carry -= n * g->rate;
    return uint32_t(n);
}

// [data] Fills one buffer for an input stream. Only the real frames count:
// the chunk of a file's last, partly filled buffer covers just its audio, and
// a cycle that got no audio at all (the file ended or underran) keeps its
// buffer for the next one.
void feed_input(graph *g, ox_stream *s) {
    uint32_t frames = cycle_frames(g, s);
    uint32_t starve = s->starve.load(std::memory_order_relaxed);
    if (starve > 0) {
        s->starve.store(starve - 1, std::memory_order_relaxed);
        s->no_buffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (frames == 0) return;
    stream_buffer *b = s->held;
    s->held = nullptr;
    if (b == nullptr && !s->queued.pop(b)) {
        s->no_buffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint32_t real = frames;
    if (s->source != nullptr)
        real = ox_playback_source_fill(s->source, b->data.data, frames);
    else
        memset(b->data.data, 0, size_t(frames) * s->frame_size);
    if (real == 0) {
        s->held = b;
        return;
    }
    if (s->tap != nullptr) ox_tap_push(s->tap, b->data.data, real);
    b->chunk.offset = 0;
    b->chunk.size = real * s->frame_size;
    b->chunk.stride = int32_t(s->frame_size);
    b->chunk.flags = KEL_CHUNK_FLAG_NONE;
    uint32_t ov = s->override_count.load(std::memory_order_acquire);
    if (ov > 0) {
        b->chunk.offset = s->override_offset.load(std::memory_order_relaxed);
        b->chunk.size = s->override_size.load(std::memory_order_relaxed);
        s->override_count.store(ov - 1, std::memory_order_relaxed);
    }
    b->ob.size = real;
    b->ob.requested = frames;
    b->ob.time = s->cycles.load(std::memory_order_relaxed);
    s->buffers_out.fetch_add(1, std::memory_order_relaxed);
    s->frames_out.fetch_add(real, std::memory_order_relaxed);
    s->ready.push(b);
}

// [data] One cycle of one stream.
void run_stream_cycle(graph *g, ox_stream *s) {
    if (!s->active.load(std::memory_order_acquire)) return;
    s->cycles.fetch_add(1, std::memory_order_relaxed);
    if (g->late_now) s->late.fetch_add(1, std::memory_order_relaxed);
    if (s->direction == KEL_DIRECTION_INPUT) {
        // the stream consumes: fill a returned buffer from the source
        feed_input(g, s);
        if (s->source != nullptr && !s->finished_seen.load(std::memory_order_relaxed) &&
            ox_playback_source_finished(s->source)) {
            s->finished_seen.store(true, std::memory_order_release);
            notify_main(g);
        }
    } else {
        // the stream produces: take what it queued, hand it back empty
        stream_buffer *b;
        while (s->queued.pop(b)) {
            b->chunk.size = 0;
            s->ready.push(b);
        }
    }
    if (s->flags & OX_STREAM_FLAG_RT_PROCESS) {
        rt_span_enter();
        call_process(s);
        rt_span_leave();
    } else if (!s->process_pending.exchange(true, std::memory_order_acq_rel)) {
        notify_main(g);
    }
}

// [data] Takes the commands of the main thread.
void take_commands(graph *g) {
    graph_cmd cmd;
    while (g->cmds.pop(cmd)) {
        switch (cmd.type) {
        case graph_cmd::ADD:
            cmd.stream->next_node = nullptr;
            if (g->nodes == nullptr) {
                g->nodes = cmd.stream;
            } else {
                ox_stream *n = g->nodes;
                while (n->next_node != nullptr)
                    n = n->next_node;
                n->next_node = cmd.stream;
            }
            break;
        case graph_cmd::REMOVE:
            for (ox_stream **pp = &g->nodes; *pp != nullptr; pp = &(*pp)->next_node) {
                if (*pp == cmd.stream) {
                    *pp = cmd.stream->next_node;
                    break;
                }
            }
            sem_post(&g->ack);
            break;
        case graph_cmd::SYNC: sem_post(&g->ack); break;
        }
    }
}

void run_cycle(graph *g) {
    for (ox_stream *s = g->nodes; s != nullptr; s = s->next_node)
        run_stream_cycle(g, s);
}

uint64_t period_ns(graph *g) {
    return uint64_t(g->quantum.load(std::memory_order_relaxed)) * 1000000000ull / g->rate;
}

void data_thread(graph *g) {
    set_thread_role(thread_role::data);
    if (g->free_running) {
        while (!g->stop.load(std::memory_order_acquire)) {
            while (sem_wait(&g->wake) != 0 && errno == EINTR) {
            }
            take_commands(g);
            uint64_t target = g->cycles_requested.load(std::memory_order_acquire);
            bool ran = false;
            while (g->cycles_done.load(std::memory_order_relaxed) < target &&
                   !g->stop.load(std::memory_order_relaxed)) {
                run_cycle(g);
                g->cycles_done.fetch_add(1, std::memory_order_release);
                ran = true;
                take_commands(g);
            }
            if (ran) notify_main(g);
        }
        take_commands(g);
        return;
    }
    sched_param sp{};
    sp.sched_priority = 20;
    int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (err != 0)
        ox_log_warn(&log_graph,
                    "data thread: no real-time priority (%s); running at normal priority",
                    strerror(err));
    uint64_t next = monotonic_ns() + period_ns(g);
    while (!g->stop.load(std::memory_order_acquire)) {
        timespec ts{time_t(next / 1000000000ull), long(next % 1000000000ull)};
        int r = sem_clockwait(&g->wake, CLOCK_MONOTONIC, &ts);
        bool timed_out = r != 0 && errno == ETIMEDOUT;
        take_commands(g);
        if (!timed_out) continue;
        uint64_t period = period_ns(g);
        uint64_t now = monotonic_ns();
        g->late_now = now > next + period;
        if (g->late_now) g->late_cycles.fetch_add(1, std::memory_order_relaxed);
        run_cycle(g);
        g->cycles_done.fetch_add(1, std::memory_order_release);
        now = monotonic_ns();
        next += period;
        if (next + period < now) // fell behind: start over from now
            next = now + period;
    }
    take_commands(g);
}

uint32_t sample_size(uint32_t format) {
    return ox_playback_sample_size(format);
}

const char *node_name(const ox_stream *s) {
    const char *name = s->props ? ox_properties_get(s->props, "node.name") : nullptr;
    return name ? name : s->name.c_str();
}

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
}

template <class F>
void emit_context(ox_context *ctx, F &&f) {
    emit<ox_context_events>(&ctx->listeners, 0, f);
}

void emit_node_failed(const ox_stream *s, const char *error) {
    ox_node_info info;
    node_info_of(s, &info);
    emit_context(s->context, [&](const ox_context_events *ev, void *d) {
        if (ev->node_failed) ev->node_failed(d, &info, error);
    });
}

// What the stream has received so far; `tap` holds the levels, or null.
void stats_of(const ox_stream *s, const ox_tap_stats *tap, ox_node_stats *st) {
    *st = {};
    st->cycles = s->cycles.load(std::memory_order_relaxed);
    st->buffers = s->buffers_out.load(std::memory_order_relaxed);
    st->frames = s->frames_out.load(std::memory_order_relaxed);
    st->cycles_no_buffer = s->no_buffer.load(std::memory_order_relaxed);
    st->late_cycles = s->late.load(std::memory_order_relaxed);
    st->rate = s->fmt.rate;
    st->channels = s->fmt.channels;
    if (s->source != nullptr) {
        st->underruns = ox_playback_source_underruns(s->source);
        st->position = ox_playback_source_position(s->source);
        st->length = ox_playback_source_length(s->source);
    }
    if (tap != nullptr) {
        st->dropped = tap->dropped;
        st->n_peak = tap->channels;
        for (uint32_t c = 0; c < tap->channels && c < 64; c++)
            st->peak_db[c] = tap->peak[c] > 0 ? 20.0 * std::log10(tap->peak[c]) : -INFINITY;
    }
}

void stream_release(ox_stream *s) {
    ox_properties_free(s->props);
    delete s;
    counts().streams.fetch_sub(1, std::memory_order_relaxed);
}

// Emits to the stream's listeners. False when a listener destroyed the
// stream: the caller must not touch it any more.
template <class F>
bool emit_stream(ox_stream *s, F &&f) {
    s->emitting++;
    emit<ox_stream_events>(&s->listeners, 0, f);
    s->emitting--;
    if (!s->destroying) return true;
    if (s->emitting == 0) stream_release(s);
    return false;
}

bool set_state(ox_stream *s, ox_stream_state state, const char *error) {
    if (s->state == state &&
        ((error == nullptr && s->error.empty()) || (error != nullptr && s->error == error)))
        return true;
    ox_stream_state old = s->state;
    s->state = state;
    s->error = error ? error : "";
    std::string err = s->error; // the stream may go inside the emission
    // the daemon hears of a failure before the stream's owner, who may
    // destroy the stream in its state event
    if (state == OX_STREAM_STATE_ERROR)
        emit_node_failed(s, err.empty() ? "the stream failed" : err.c_str());
    return emit_stream(s, [&](const ox_stream_events *ev, void *data) {
        if (ev->state_changed)
            ev->state_changed(data, old, state, err.empty() ? nullptr : err.c_str());
    });
}

void fail_stream(ox_stream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail_stream(ox_stream *s, const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    ox_log_error(&log_graph, "node %u \"%s\": %s", s->node_id, node_name(s), text);
    set_state(s, OX_STREAM_STATE_ERROR, text);
}

void free_buffers(ox_stream *s) {
    if (s->n_buffers > 0) {
        for (uint32_t i = 0; i < s->n_buffers; i++) {
            ox_buffer *b = &s->buffers[i].ob;
            emit<ox_stream_events>(&s->listeners, 0, [&](const ox_stream_events *ev, void *d) {
                if (ev->remove_buffer) ev->remove_buffer(d, b);
            });
        }
        counts().buffers.fetch_sub(s->n_buffers, std::memory_order_relaxed);
    }
    if (s->mem != nullptr) {
        if (s->memfd >= 0)
            munmap(s->mem, s->mem_size);
        else
            free(s->mem);
    }
    if (s->memfd >= 0) close(s->memfd);
    s->mem = nullptr;
    s->memfd = -1;
    s->n_buffers = 0;
    s->ready.clear();
    s->queued.clear();
}

int alloc_buffers(ox_stream *s) {
    uint32_t maxsize = s->max_frames * s->frame_size;
    size_t plane = KEL_ROUND_UP_N(size_t(maxsize), size_t(64));
    s->mem_size = plane * MAX_BUFFERS;
    s->memfd = -1;
    if (s->flags & OX_STREAM_FLAG_MAP_BUFFERS) {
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
        b.data.mapoffset = uint32_t(plane * i);
        b.data.maxsize = maxsize;
        b.data.data = static_cast<uint8_t *>(s->mem) + plane * i;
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
        emit<ox_stream_events>(&s->listeners, 0, [&](const ox_stream_events *ev, void *d) {
            if (ev->add_buffer) ev->add_buffer(d, b);
        });
    }
    return 0;
}

void snapshot_calls(ox_stream *s) {
    s->n_calls = 0;
    kel_list *head = &s->listeners.list;
    for (kel_list *l = head->next; l != head && s->n_calls < MAX_PROCESS_CALLS; l = l->next) {
        kel_hook *h = KEL_CONTAINER_OF(l, kel_hook, link);
        const auto *ev = static_cast<const ox_stream_events *>(h->cb.funcs);
        if (ev != nullptr && ev->process != nullptr)
            s->calls[s->n_calls++] = {ev->process, h->cb.data};
    }
}

// A whole number of at most 9 digits, no sign.
bool parse_count(const char *p, const char **end, uint64_t *out) {
    uint64_t v = 0;
    const char *q = p;
    while (*q >= '0' && *q <= '9' && q - p < 9)
        v = v * 10 + uint64_t(*q++ - '0');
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
    if (!parse_count(lat, &end, &num) || *end != '/' || !parse_count(end + 1, &end, &den) ||
        *end != '\0' || num == 0 || den == 0) {
        ox_log_warn(&log_graph,
                    "node %u \"%s\": node.latency \"%s\" is not a positive fraction such as "
                    "1024/48000; the graph's quantum is used",
                    s->node_id, node_name(s), lat);
        return 0;
    }
    return clamp_quantum(num * rate / den);
}

bool other_linked(const ox_stream *s) {
    for (const ox_stream *o : s->context->streams)
        if (o != s && o->linked) return true;
    return false;
}

void unlink_stream(ox_stream *s) {
    if (!s->linked) return;
    s->active.store(false, std::memory_order_release);
    graph_send(&s->context->graph, graph_cmd::REMOVE, s);
    s->process_pending.store(false);
    s->held = nullptr;
    free_buffers(s);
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
    if (tap_err < 0) {
        char text[256];
        snprintf(text, sizeof(text), "recording failed: %s", tap.why);
        ox_log_error(&log_graph, "node %u \"%s\": %s", s->node_id, node_name(s), text);
        emit_node_failed(s, text);
    } else if (tap.dropped > 0) {
        ox_log_warn(&log_graph,
                    "node %u \"%s\": %" PRIu64 " frames came faster than they could be "
                    "metered and recorded, and are missing from both",
                    s->node_id, node_name(s), tap.dropped);
    }
    emit_context(s->context, [&](const ox_context_events *ev, void *d) {
        if (ev->node_unlinked) ev->node_unlinked(d, &info, &st);
    });
}

// Where an input stream's audio is recorded: the context's "record.file" for
// the first, with "-ID" before the extension for every later one.
std::string record_path_of(ox_stream *s) {
    ox_context *ctx = s->context;
    if (ctx->record_file.empty()) return "";
    std::string path = ctx->record_file;
    if (ctx->records++ > 0) {
        size_t slash = path.rfind('/');
        size_t dot = path.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            dot = path.size();
        path.insert(dot, "-" + std::to_string(s->node_id));
    }
    return path;
}

// The largest buffer a stream gets: a cycle of 8192 frames of 64 channels of
// 8-byte samples at four times the graph's rate.
constexpr uint64_t max_buffer_bytes = 16ull << 20;

// [main] Opens what feeds an input stream: the playback source and its tap.
// False when it failed (the stream is then in error).
bool open_input(ox_stream *s) {
    ox_context *ctx = s->context;
    char why[256] = "";
    if (!ctx->play_file.empty()) {
        s->source = ox_playback_source_new_file(&s->fmt, ctx->play_file.c_str(), why, sizeof(why));
        s->source_text = "playback source (file " + ctx->play_file + ")";
        if (s->source == nullptr) {
            fail_stream(s, "can't play %s: %s", ctx->play_file.c_str(), why);
            return false;
        }
    } else {
        s->source = ox_playback_source_new_tone(&s->fmt, ctx->tone_hz, why, sizeof(why));
        char text[64];
        snprintf(text, sizeof(text), "playback source (tone %g Hz)", ctx->tone_hz);
        s->source_text = text;
        if (s->source == nullptr) {
            fail_stream(s, "can't start the %s: %s", text, why);
            return false;
        }
    }
    std::string record = record_path_of(s);
    s->tap = ox_tap_new(s->context->taps, &s->fmt, s->max_frames,
                        record.empty() ? nullptr : record.c_str(), why, sizeof(why));
    if (s->tap == nullptr) {
        ox_playback_source_free(s->source);
        s->source = nullptr;
        if (record.empty())
            fail_stream(s, "can't measure its levels: %s", why);
        else
            fail_stream(s, "can't record: %s", why); // the reason names the file
        return false;
    }
    return true;
}

void link_stream(ox_stream *s) {
    ox_context *ctx = s->context;
    graph *g = &ctx->graph;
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
    s->carry = 0;
    s->held = nullptr;
    int r = alloc_buffers(s);
    if (r < 0) {
        fail_stream(s, "can't allocate buffers: %s", strerror(-r));
        return;
    }
    if (s->direction == KEL_DIRECTION_INPUT) {
        if (!open_input(s)) {
            free_buffers(s);
            return;
        }
    } else {
        s->source_text = "graph output (discarded)";
    }
    snapshot_calls(s);
    s->finished_seen.store(false);
    s->process_pending.store(false);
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
    if (!inactive) set_state(s, OX_STREAM_STATE_STREAMING, nullptr);
}

// [main] The deferred half of connect: read the offer, then link.
void negotiate(ox_stream *s) {
    if (s->state != OX_STREAM_STATE_CONNECTING) return;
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
    uint32_t ss = sample_size(f.format);
    if (ss == 0) {
        fail_stream(s, "sample format %u is unknown or has no size", f.format);
        return;
    }
    if (f.channels == 0 && f.n_position > 0) f.channels = f.n_position;
    if (f.channels == 0 || f.channels > 64) {
        fail_stream(s, "channel count %u is not served (1 to 64)", f.channels);
        return;
    }
    if (f.n_position != 0 && f.n_position != f.channels) {
        fail_stream(s, "%u channel positions for %u channels", f.n_position, f.channels);
        return;
    }
    uint32_t rate = f.rate != 0 ? f.rate : s->context->graph.rate;
    if (rate > ox_playback_max_rate) {
        fail_stream(s, "rate %u Hz is not served (1 to %u Hz)", rate, ox_playback_max_rate);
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

} // namespace

namespace ox {

int graph_init(graph *g, ox_context *context, uint32_t rate, uint32_t quantum, bool free_running) {
    g->context = context;
    g->rate = rate;
    g->quantum.store(quantum);
    g->free_running = free_running;
    g->nodes = nullptr;
    g->running = false;
    g->stop.store(false);
    g->cycles_requested.store(0);
    g->cycles_done.store(0);
    g->notify_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g->notify_fd < 0) return -errno;
    sem_init(&g->wake, 0, 0);
    sem_init(&g->ack, 0, 0);
    loop_add_fd(context->loop, g->notify_fd, [g] { graph_on_notify(g); });
    try {
        g->thread = std::thread(data_thread, g);
        g->running = true;
    } catch (...) {
        ox_log_error(&log_graph, "can't start the data thread; streams run without one");
    }
    return 0;
}

void graph_shutdown(graph *g) {
    if (g->running) {
        g->stop.store(true, std::memory_order_release);
        sem_post(&g->wake);
        g->thread.join();
        g->running = false;
    }
    loop_remove_fd(g->context->loop, g->notify_fd);
    close(g->notify_fd);
    g->notify_fd = -1;
    sem_destroy(&g->wake);
    sem_destroy(&g->ack);
}

void graph_send(graph *g, graph_cmd::kind type, ox_stream *stream) {
    if (!g->running) {
        // no data thread: the main thread owns the node list
        g->cmds.push({type, stream});
        take_commands(g);
        if (type != graph_cmd::ADD)
            while (sem_trywait(&g->ack) == 0) {
            }
        return;
    }
    while (!g->cmds.push({type, stream}))
        sched_yield(); // full: the data thread is draining it
    sem_post(&g->wake);
    if (type == graph_cmd::ADD) return;
    while (sem_wait(&g->ack) != 0 && errno == EINTR) {
    }
}

void graph_on_notify(graph *g) {
    uint64_t v;
    (void)!read(g->notify_fd, &v, sizeof(v));
    ox_context *ctx = g->context;
    // process of streams served on the main thread; a callback may destroy
    // any stream, so work from a copy and skip those gone
    std::vector<ox_stream *> streams = ctx->streams;
    for (ox_stream *s : streams) {
        if (std::find(ctx->streams.begin(), ctx->streams.end(), s) == ctx->streams.end()) continue;
        if (s->linked && !(s->flags & OX_STREAM_FLAG_RT_PROCESS) &&
            s->process_pending.exchange(false, std::memory_order_acq_rel)) {
            ox_control_rt_probe probe = probe_func.load(std::memory_order_acquire);
            void *pdata = probe ? probe_data.load(std::memory_order_acquire) : nullptr;
            if (probe) probe(pdata, 1);
            emit_stream(s, [](const ox_stream_events *ev, void *d) {
                if (ev->process) ev->process(d);
            });
            if (probe) probe(pdata, 0);
        }
    }
    // a file that failed midway fails its stream; a listener may destroy
    // streams, so again from a copy
    streams = ctx->streams;
    for (ox_stream *s : streams) {
        if (std::find(ctx->streams.begin(), ctx->streams.end(), s) == ctx->streams.end()) continue;
        char why[256];
        if (s->linked && s->source != nullptr && s->state != OX_STREAM_STATE_ERROR &&
            s->finished_seen.load(std::memory_order_acquire) &&
            ox_playback_source_failed(s->source, why, sizeof(why)))
            fail_stream(s, "playing %s failed: %s", ctx->play_file.c_str(), why);
    }
    // the end of played files
    if (!g->finished_reported && !ctx->play_file.empty()) {
        bool any = false, all = true;
        for (ox_stream *s : ctx->streams) {
            if (!s->linked || s->source == nullptr) continue;
            any = true;
            if (!s->finished_seen.load(std::memory_order_acquire)) all = false;
        }
        if (any && all) {
            g->finished_reported = true;
            emit_context(ctx, [](const ox_context_events *ev, void *d) {
                if (ev->playback_end) ev->playback_end(d);
            });
        }
    }
}

void stream_core_gone(ox_stream *s) {
    unlink_stream(s);
    s->core = nullptr;
    loop_cancel(s->context->loop, s);
    if (s->state != OX_STREAM_STATE_UNCONNECTED && s->state != OX_STREAM_STATE_ERROR)
        set_state(s, OX_STREAM_STATE_UNCONNECTED, "the connection was closed");
}

} // namespace ox

OX_API ox_stream *ox_stream_new(ox_core *core, const char *name, ox_properties *props) {
    OX_CHECK_MAIN();
    if (int err = take_failure(OX_CONTROL_STREAM_NEW)) return fail_taking(props, err);
    if (core == nullptr || name == nullptr || core->destroying) return fail_taking(props, EINVAL);
    if (props == nullptr) {
        props = new_empty_properties();
        if (props == nullptr) return nullptr;
    }
    auto *s = new (std::nothrow) ox_stream();
    if (s == nullptr) return fail_taking(props, ENOMEM);
    s->context = core->context;
    s->core = core;
    s->name = name;
    s->props = props;
    kel_hook_list_init(&s->listeners);
    s->node_id = core->context->next_id++;
    s->state = OX_STREAM_STATE_UNCONNECTED;
    s->memfd = -1;
    core->context->streams.push_back(s);
    counts().streams.fetch_add(1, std::memory_order_relaxed);
    return s;
}

OX_API void ox_stream_destroy(ox_stream *stream) {
    OX_CHECK_MAIN();
    if (stream == nullptr || stream->destroying) return;
    stream->destroying = true;
    // off the data thread first: no process runs from here on
    unlink_stream(stream);
    loop_cancel(stream->context->loop, stream);
    emit<ox_stream_events>(&stream->listeners, 0, [](const ox_stream_events *ev, void *data) {
        if (ev->destroy) ev->destroy(data);
    });
    hook_list_detach_all(&stream->listeners);
    auto &streams = stream->context->streams;
    for (auto it = streams.begin(); it != streams.end(); ++it) {
        if (*it == stream) {
            streams.erase(it);
            break;
        }
    }
    // destroyed from one of its own events: released when that returns
    if (stream->emitting == 0) stream_release(stream);
}

OX_API void ox_stream_add_listener(ox_stream *stream, kel_hook *listener,
                                   const ox_stream_events *events, void *data) {
    OX_CHECK_MAIN();
    if (stream == nullptr || listener == nullptr) return;
    kel_hook_list_append(&stream->listeners, listener, events, data);
    if (stream->linked) {
        // the data thread holds a copy of the process calls: swap it while
        // the stream is off the graph
        graph *g = &stream->context->graph;
        graph_send(g, graph_cmd::REMOVE, stream);
        snapshot_calls(stream);
        graph_send(g, graph_cmd::ADD, stream);
    }
}

OX_API int ox_stream_connect(ox_stream *stream, kel_direction direction, uint32_t target_id,
                             uint32_t flags, const kel_pod **params, uint32_t n_params) {
    OX_CHECK_MAIN();
    if (int err = take_failure(OX_CONTROL_STREAM_CONNECT)) return -err;
    if (stream == nullptr || (n_params > 0 && params == nullptr)) return -EINVAL;
    if (direction != KEL_DIRECTION_INPUT && direction != KEL_DIRECTION_OUTPUT) return -EINVAL;
    if (stream->core == nullptr) return -EPIPE;
    if (stream->state != OX_STREAM_STATE_UNCONNECTED && stream->state != OX_STREAM_STATE_ERROR)
        return -EBUSY;
    std::vector<std::vector<uint8_t>> copies;
    std::vector<uint8_t> offer;
    for (uint32_t i = 0; i < n_params; i++) {
        if (params[i] == nullptr) return -EINVAL;
        uint32_t size;
        memcpy(&size, params[i], sizeof(size));
        if (size > (1u << 20)) return -EINVAL; // no parameter is that large
        const auto *bytes = reinterpret_cast<const uint8_t *>(params[i]);
        copies.emplace_back(bytes, bytes + 8 + size);
        if (offer.empty() && pod_is_enum_format(bytes, 8 + size_t(size))) offer = copies.back();
    }
    stream->direction = direction;
    stream->target = target_id;
    stream->flags = flags;
    stream->params = std::move(copies);
    stream->offer = std::move(offer);
    int forced_result = take_connect_result();
    if (!set_state(stream, OX_STREAM_STATE_CONNECTING, nullptr))
        return forced_result >= 0 ? forced_result : 0;
    loop_defer(stream->context->loop, stream, [stream] { negotiate(stream); });
    return forced_result >= 0 ? forced_result : 0;
}

OX_API int ox_stream_disconnect(ox_stream *stream) {
    OX_CHECK_MAIN();
    if (stream == nullptr) return -EINVAL;
    unlink_stream(stream);
    loop_cancel(stream->context->loop, stream);
    set_state(stream, OX_STREAM_STATE_UNCONNECTED, nullptr);
    return 0;
}

OX_API ox_stream_state ox_stream_get_state(ox_stream *stream, const char **error) {
    if (stream == nullptr) {
        if (error) *error = nullptr;
        return OX_STREAM_STATE_ERROR;
    }
    if (error) *error = stream->error.empty() ? nullptr : stream->error.c_str();
    return stream->state;
}

OX_API const char *ox_stream_state_as_string(ox_stream_state state) {
    switch (state) {
    case OX_STREAM_STATE_ERROR: return "error";
    case OX_STREAM_STATE_UNCONNECTED: return "unconnected";
    case OX_STREAM_STATE_CONNECTING: return "connecting";
    case OX_STREAM_STATE_PAUSED: return "paused";
    case OX_STREAM_STATE_STREAMING: return "streaming";
    }
    return "invalid-state";
}

OX_API const ox_properties *ox_stream_get_properties(ox_stream *stream) {
    return stream ? stream->props : nullptr;
}

OX_API uint32_t ox_stream_get_node_id(ox_stream *stream) {
    return stream ? stream->node_id : OX_ID_ANY;
}

OX_API ox_buffer *ox_stream_dequeue_buffer(ox_stream *stream) {
    stream_buffer *b;
    if (stream == nullptr || !stream->ready.pop(b)) {
        errno = EPIPE;
        return nullptr;
    }
    b->with_consumer.store(true, std::memory_order_relaxed);
    stream->dequeued.fetch_add(1, std::memory_order_relaxed);
    return &b->ob;
}

OX_API int ox_stream_queue_buffer(ox_stream *stream, ox_buffer *buffer) {
    if (stream == nullptr || buffer == nullptr) return -EINVAL;
    stream_buffer *b = nullptr;
    for (uint32_t i = 0; i < stream->n_buffers; i++)
        if (&stream->buffers[i].ob == buffer) b = &stream->buffers[i];
    if (b == nullptr || !b->with_consumer.load(std::memory_order_relaxed)) return -EINVAL;
    b->with_consumer.store(false, std::memory_order_relaxed);
    if (!stream->queued.push(b)) return -ENOSPC; // cannot happen: the ring holds every buffer
    stream->queued_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// ---- control: streams ------------------------------------------------------------

OX_API void ox_control_stream_set_state(ox_stream *stream, ox_stream_state state,
                                        const char *error) {
    OX_CHECK_MAIN();
    if (stream == nullptr) return;
    if (stream->linked)
        stream->active.store(state == OX_STREAM_STATE_STREAMING, std::memory_order_release);
    set_state(stream, state, error);
}

OX_API void ox_control_stream_override_chunk(ox_stream *stream, uint32_t offset, uint32_t size,
                                             uint32_t count) {
    OX_CHECK_MAIN();
    if (stream == nullptr) return;
    stream->override_offset.store(offset, std::memory_order_relaxed);
    stream->override_size.store(size, std::memory_order_relaxed);
    stream->override_count.store(count, std::memory_order_release);
}

OX_API void ox_control_stream_starve(ox_stream *stream, uint32_t count) {
    OX_CHECK_MAIN();
    if (stream != nullptr) stream->starve.store(count, std::memory_order_relaxed);
}

OX_API ox_stream *ox_control_context_get_stream(ox_context *context, uint32_t index) {
    OX_CHECK_MAIN();
    if (context == nullptr || index >= context->streams.size()) return nullptr;
    return context->streams[index];
}

OX_API const kel_pod *ox_control_stream_get_offer(ox_stream *stream) {
    OX_CHECK_MAIN();
    if (stream == nullptr || stream->offer.empty()) return nullptr;
    return reinterpret_cast<const kel_pod *>(stream->offer.data());
}

OX_API void ox_control_stream_get_stats(ox_stream *stream, ox_control_stream_stats *stats) {
    OX_CHECK_MAIN();
    if (stats == nullptr) return;
    *stats = {};
    if (stream == nullptr) return;
    stats->cycles = stream->cycles.load(std::memory_order_acquire);
    stats->dequeued = stream->dequeued.load(std::memory_order_acquire);
    stats->queued = stream->queued_count.load(std::memory_order_acquire);
}

OX_API int ox_control_run_cycles(ox_context *context, uint64_t cycles) {
    OX_CHECK_MAIN();
    if (context == nullptr) return -EINVAL;
    graph *g = &context->graph;
    if (!g->free_running || !g->running) return -EINVAL;
    uint64_t target = g->cycles_requested.fetch_add(cycles) + cycles;
    sem_post(&g->wake);
    uint64_t deadline = monotonic_ns() + 60ull * 1000000000ull;
    while (g->cycles_done.load(std::memory_order_acquire) < target) {
        if (monotonic_ns() > deadline) return -ETIMEDOUT;
        int r = ox_main_loop_iterate(context->loop, 100);
        if (r < 0) return r;
    }
    // what the last cycles left for the main thread
    graph_on_notify(g);
    return 0;
}

OX_API void ox_control_set_rt_probe(ox_control_rt_probe probe, void *data) {
    OX_CHECK_MAIN();
    probe_data.store(data, std::memory_order_release);
    probe_func.store(probe, std::memory_order_release);
}

OX_API int ox_context_get_node_stats(ox_context *context, uint32_t id, ox_node_stats *stats) {
    OX_CHECK_MAIN();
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
