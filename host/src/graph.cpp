// The graph's data thread: its loop on the graph's clock (or free-running
// on request), one cycle of every linked stream, the count of a run's
// duration in frames, and the command ring through which the main thread
// adds and removes streams between cycles. The steady-state cycle allocates
// nothing and takes no lock. Starting and stopping the thread and the main
// thread's end of the ring are here too.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "objects.h"
#include "playback/mix.h"
#include "rt-span.h"

namespace ox {

namespace {

void call_process(ox_stream *s) {
    under_test_probe([s] {
        for (uint32_t i = 0; i < s->n_calls; i++)
            s->calls[i].process(s->calls[i].data);
    });
}

// [data] Asks for the main thread: a stream's process is due, a file or a
// duration ended. However many ask in one cycle, the main thread is woken
// once, at the cycle's end (wake_main).
void notify_main(graph *g) {
    g->wake_due = true;
}

void wake_main(graph *g) {
    if (!g->wake_due) return;
    g->wake_due = false;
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

// [data] The frames of this cycle that fall within the stream's share of the
// run's duration: all of them, fewer in its last cycle, none after it. The
// cycle that reaches the end tells the main thread, which ends the run.
uint32_t within_duration(graph *g, ox_stream *s, uint32_t frames) {
    if (!s->timed) return frames;
    frames = uint32_t(std::min<uint64_t>(frames, s->duration_frames - s->due));
    s->due += frames;
    if (s->due == s->duration_frames && !s->duration_over.load(std::memory_order_relaxed)) {
        s->duration_over.store(true, std::memory_order_release);
        notify_main(g);
    }
    return frames;
}

// [data] The sum of what the sink's players answered with this cycle, in
// the sink's format: `frames` frames, silence where none played. Each
// player's buffer goes back to it for a later cycle.
uint32_t mix_players(ox_stream *s, uint8_t *dst, uint32_t frames) {
    const ox_playback_sample_info *info = ox_playback_sample_info_find(s->fmt.format);
    uint32_t channels = s->fmt.channels;
    ox_playback_mix_silence(info, dst, frames * channels);
    bool first = true;
    for (ox_stream *p = s->players; p != nullptr; p = p->mix_next) {
        const uint8_t *src = nullptr;
        uint32_t n = 0;
        stream_buffer *b = remote::player_take(p, &src, &n);
        if (b == nullptr) continue;
        n = std::min(n, frames);
        ox_playback_mix_add(info, dst, src, n * channels, first);
        first = false;
        p->buffers_out.fetch_add(1, std::memory_order_relaxed);
        p->frames_out.fetch_add(n, std::memory_order_relaxed);
        p->ready.push(b);
    }
    return frames;
}

// [data] Hands each monitor of sink `s` a copy of the `frames` frames the
// sink has just been handed, in a free buffer of the monitor's; a monitor
// whose buffers are all still with its reader loses them, and counts them.
void feed_monitors(ox_stream *s, const void *data, uint32_t frames) {
    uint64_t position = s->frames_out.load(std::memory_order_relaxed);
    for (ox_stream *m = s->monitors; m != nullptr; m = m->next_monitor) {
        // whether the monitor runs this cycle, as taken at its start: one
        // switched on since is fed from the next cycle, since a copy fed now
        // would wait for that cycle to go out, a cycle behind its sink
        if (!m->cycle_active) continue;
        stream_buffer *b = nullptr;
        if (!m->queued.pop(b)) {
            m->no_buffer.fetch_add(1, std::memory_order_relaxed);
            m->monitor_lost.fetch_add(frames, std::memory_order_relaxed);
            continue;
        }
        // the monitor took the sink's format: one cycle of it fits
        uint32_t n = std::min(frames, m->max_frames);
        memcpy(b->data.data, data, size_t(n) * m->frame_size);
        b->chunk = {0, n * m->frame_size, int32_t(m->frame_size), KEL_CHUNK_FLAG_NONE};
        b->ob.size = n;
        b->ob.requested = frames;
        b->ob.time = m->cycles.load(std::memory_order_relaxed);
        b->position = position;
        if (n < frames) m->monitor_lost.fetch_add(frames - n, std::memory_order_relaxed);
        m->buffers_out.fetch_add(1, std::memory_order_relaxed);
        m->frames_out.fetch_add(n, std::memory_order_relaxed);
        m->ready.push(b);
    }
}

// [data] Fills one buffer for an input stream from its source (link_stream
// opens the source and the tap before the stream joins the graph), or, while
// players feed it, with their sum. Only the real frames count: the chunk of
// a file's last, partly filled buffer covers just its audio, and a cycle
// that got no audio at all (the file ended or underran) keeps its buffer for
// the next one.
void feed_input(ox_stream *s) {
    uint32_t frames = s->take;
    stream_controls *ctl = s->controls.load(std::memory_order_acquire);
    if (ctl != nullptr) {
        uint32_t starve = ctl->starve.load(std::memory_order_relaxed);
        if (starve > 0) {
            ctl->starve.store(starve - 1, std::memory_order_relaxed);
            s->no_buffer.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (frames == 0) return;
    stream_buffer *b = s->held;
    s->held = nullptr;
    if (b == nullptr && !s->queued.pop(b)) {
        s->no_buffer.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint32_t real = s->players != nullptr
                        ? mix_players(s, static_cast<uint8_t *>(b->data.data), frames)
                        : ox_playback_source_fill(s->source, b->data.data, frames);
    if (real == 0) {
        s->held = b;
        return;
    }
    ox_tap_push(s->tap, b->data.data, real);
    if (s->monitors != nullptr) feed_monitors(s, b->data.data, real);
    b->chunk.offset = 0;
    b->chunk.size = real * s->frame_size;
    b->chunk.stride = int32_t(s->frame_size);
    b->chunk.flags = KEL_CHUNK_FLAG_NONE;
    if (ctl != nullptr) {
        uint32_t ov = ctl->override_count.load(std::memory_order_acquire);
        if (ov > 0) {
            b->chunk.offset = ctl->override_offset.load(std::memory_order_relaxed);
            b->chunk.size = ctl->override_size.load(std::memory_order_relaxed);
            ctl->override_count.store(ov - 1, std::memory_order_relaxed);
        }
    }
    b->ob.size = real;
    b->ob.requested = frames;
    b->ob.time = s->cycles.load(std::memory_order_relaxed);
    s->buffers_out.fetch_add(1, std::memory_order_relaxed);
    s->frames_out.fetch_add(real, std::memory_order_relaxed);
    s->ready.push(b);
}

// [data] One cycle of one stream; `late`: the cycle started more than a
// period late.
void run_stream_cycle(graph *g, ox_stream *s, bool late) {
    if (!s->cycle_active) return;
    s->cycles.fetch_add(1, std::memory_order_relaxed);
    if (late) s->late.fetch_add(1, std::memory_order_relaxed);
    if (s->is_monitor) {
        // filled by its sink's cycle, which came first
        if (s->monitor_attached)
            s->sink_handed = s->monitor_of->frames_out.load(std::memory_order_relaxed);
    } else if (s->direction == KEL_DIRECTION_INPUT) {
        // the stream consumes: fill a returned buffer from the source
        feed_input(s);
        if (!s->finished_seen.load(std::memory_order_relaxed) &&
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
    if (s->served != nullptr) {
        // a client's node: its process runs in the client
        remote::node_signal(s);
        return;
    }
    if (s->flags & OX_STREAM_FLAG_RT_PROCESS) {
        uint64_t start = monotonic_ns();
        rt_span_enter();
        call_process(s);
        rt_span_leave();
        s->process_time.add(monotonic_ns() - start);
    } else if (!s->process_pending.exchange(true, std::memory_order_acq_rel)) {
        notify_main(g);
    }
}

} // namespace

namespace {

// [data] A stream leaving the graph: a monitor leaves its sink's list, and a
// sink lets go of its monitors, which stay in the graph unfed until the main
// thread ends them.
void detach_monitors(ox_stream *s) {
    if (s->monitor_attached) {
        for (ox_stream **pp = &s->monitor_of->monitors; *pp != nullptr; pp = &(*pp)->next_monitor) {
            if (*pp == s) {
                *pp = s->next_monitor;
                break;
            }
        }
        s->monitor_attached = false;
        s->next_monitor = nullptr;
    }
    for (ox_stream *m = s->monitors; m != nullptr;) {
        ox_stream *next = m->next_monitor;
        m->monitor_attached = false;
        m->next_monitor = nullptr;
        m = next;
    }
    s->monitors = nullptr;
}

// [data] Takes the commands of the main thread. The data thread's own loop
// calls this one between cycles: graph_take_commands is exported from the
// shared library, so a call to it could neither be inlined nor skip the PLT.
void take_commands(graph *g) {
    graph_cmd cmd;
    while (g->cmds.pop(cmd)) {
        switch (cmd.type) {
        case graph_cmd::ADD:
            if (cmd.stream->is_monitor && cmd.stream->monitor_of != nullptr &&
                !cmd.stream->monitor_attached) {
                ox_stream *sink = cmd.stream->monitor_of;
                cmd.stream->next_monitor = sink->monitors;
                sink->monitors = cmd.stream;
                cmd.stream->monitor_attached = true;
            }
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
            for (ox_stream **pp = &g->nodes; *pp != nullptr;) {
                if (*pp == cmd.stream) {
                    *pp = cmd.stream->next_node;
                    continue;
                }
                // the players of a sink that leaves play into nothing
                if ((*pp)->feeds == cmd.stream) (*pp)->feeds = nullptr;
                pp = &(*pp)->next_node;
            }
            detach_monitors(cmd.stream);
            sem_post(&g->ack);
            break;
        case graph_cmd::SYNC: sem_post(&g->ack); break;
        }
    }
}

} // namespace

void graph_take_commands(graph *g) {
    take_commands(g);
}

namespace {

// [data] Until when the players of a cycle may answer: half of what is
// left of the cycle, so that the sinks they feed still have the rest.
uint64_t players_deadline(const graph *g) {
    if (g->deadline == 0) return 0; // free-running: no deadline of its own
    uint64_t now = monotonic_ns();
    return now < g->deadline ? now + (g->deadline - now) / 2 : now;
}

// [data] One cycle of every node. Players come first: each input stream's
// frames of this cycle are counted, every player is woken for the frames of
// the sink it feeds, and their answers are collected before any sink is
// filled, so that a sink gets its players' audio of the same cycle. A player
// that misses its deadline contributes nothing this cycle (its answer, when
// it comes, is mixed in a later one).
void run_cycle(graph *g, bool late) {
    bool players = false, served = false, monitors = false;
    for (ox_stream *s = g->nodes; s != nullptr; s = s->next_node) {
        s->players = nullptr;
        s->cycle_active = s->active.load(std::memory_order_acquire);
        monitors |= s->is_monitor;
        // a monitor's frames are its sink's
        if (s->direction != KEL_DIRECTION_INPUT || s->is_monitor) continue;
        if (s->cycle_active) {
            s->take = within_duration(g, s, cycle_frames(g, s));
        } else {
            s->take = 0;
            // the run's time passes for a paused stream too, and for a
            // client's node from when its client has its buffers
            if (s->timed &&
                (s->served == nullptr || s->served->serving.load(std::memory_order_acquire)))
                within_duration(g, s, cycle_frames(g, s));
        }
    }
    for (ox_stream *p = g->nodes; p != nullptr; p = p->next_node) {
        if (!is_player(p) || !p->cycle_active) continue;
        p->cycles.fetch_add(1, std::memory_order_relaxed);
        if (late) p->late.fetch_add(1, std::memory_order_relaxed);
        ox_stream *sink = p->feeds;
        bool feeding = sink != nullptr && sink->cycle_active;
        if (feeding) {
            p->mix_next = sink->players;
            sink->players = p;
        }
        remote::player_signal(p, feeding ? sink->take : 0);
        players = true;
    }
    if (players) remote::collect(g, true, players_deadline(g));
    for (ox_stream *s = g->nodes; s != nullptr; s = s->next_node) {
        if (is_player(s) || s->is_monitor) continue;
        run_stream_cycle(g, s, late);
        served |= s->served != nullptr;
    }
    // monitors after every sink, so that each hands on its sink's frames in
    // the cycle that handed them to the sink
    for (ox_stream *s = g->nodes; monitors && s != nullptr; s = s->next_node) {
        if (!s->is_monitor) continue;
        run_stream_cycle(g, s, late);
        served |= s->served != nullptr;
    }
    // every client's node was woken first; now their answers
    if (served) remote::collect(g, false, g->deadline);
}

uint64_t period_ns(graph *g) {
    return uint64_t(g->quantum.load(std::memory_order_relaxed)) * 1000000000ull / g->rate;
}

// [data] Frames of the graph's rate the next cycle covers: a quantum, or
// what is left of the run's duration when that is less (its last, short
// cycle, which comes that much sooner).
uint64_t next_step(const graph *g) {
    uint64_t q = g->quantum.load(std::memory_order_relaxed);
    if (g->timed && g->elapsed < g->duration_frames)
        return std::min(q, g->duration_frames - g->elapsed);
    return q;
}

// [data] A cycle of `step` frames has run; the one that reaches the end of
// the run's duration tells the main thread.
void advance_clock(graph *g, uint64_t step) {
    g->elapsed += step;
    if (g->timed && g->elapsed >= g->duration_frames &&
        !g->duration_over.load(std::memory_order_relaxed)) {
        g->duration_over.store(true, std::memory_order_release);
        notify_main(g);
    }
}

// [data] A cycle of `step` frames has run; the one that ends a second of
// the graph's clock publishes the second's times. A free-running graph has
// no period to be busy in: only a graph on the clock adds its busy times.
void roll_windows(graph *g, uint64_t step) {
    g->window_frames += step;
    if (g->window_frames < g->rate) return;
    g->window_frames -= g->rate;
    g->busy.publish();
    for (ox_stream *s = g->nodes; s != nullptr; s = s->next_node)
        s->process_time.publish();
}

void data_thread(graph *g) {
    set_thread_role(thread_role::data);
    if (g->driven) {
        remote::client_data_thread(g);
        return;
    }
    if (g->free_running) {
        while (!g->stop.load(std::memory_order_acquire)) {
            while (sem_wait(&g->wake) != 0 && errno == EINTR) {
            }
            take_commands(g);
            uint64_t target = g->cycles_requested.load(std::memory_order_acquire);
            bool ran = false;
            while (g->cycles_done.load(std::memory_order_relaxed) < target &&
                   !g->stop.load(std::memory_order_relaxed)) {
                run_cycle(g, false);
                uint64_t step = next_step(g);
                advance_clock(g, step);
                wake_main(g);
                // Cycles come back to back: the taps' reader is woken once a
                // ring is a quarter full, in a cycle that has not woken the
                // logger already, and at the end of the run.
                if (!log_writer_cycle_end()) ox_tap_reader_notify_filled(g->context->taps);
                roll_windows(g, step);
                g->cycles_done.fetch_add(1, std::memory_order_release);
                ran = true;
                take_commands(g);
            }
            if (ran) {
                ox_tap_reader_notify(g->context->taps);
                notify_main(g);
                wake_main(g);
            }
        }
        take_commands(g);
        log_writer_cycle_end();
        return;
    }
    sched_param sp{};
    sp.sched_priority = 20;
    int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (err != 0)
        ox_log_warn(&log_graph,
                    "data thread: no real-time priority (%s); running at normal priority",
                    strerror(err));
    // `last`: when the previous cycle was due; the next comes `step` frames later
    uint64_t last = monotonic_ns();
    uint64_t step = next_step(g);
    uint64_t next = last + step * 1000000000ull / g->rate;
    while (!g->stop.load(std::memory_order_acquire)) {
        timespec ts{time_t(next / 1000000000ull), long(next % 1000000000ull)};
        int r = sem_clockwait(&g->wake, CLOCK_MONOTONIC, &ts);
        bool timed_out = r != 0 && errno == ETIMEDOUT;
        take_commands(g);
        if (!timed_out) continue;
        uint64_t period = period_ns(g);
        uint64_t start = monotonic_ns();
        g->deadline = next + period;
        bool late = start > next + period;
        if (late) g->late_cycles.fetch_add(1, std::memory_order_relaxed);
        run_cycle(g, late);
        // one wake of the taps' reader for all that this cycle handed it
        ox_tap_reader_notify(g->context->taps);
        advance_clock(g, step);
        wake_main(g);
        log_writer_cycle_end();
        uint64_t now = monotonic_ns();
        g->busy.add(now - start);
        roll_windows(g, step);
        g->cycles_done.fetch_add(1, std::memory_order_release);
        // more than a period behind: start over from now
        last = next + 2 * period < now ? now : next;
        step = next_step(g);
        next = last + step * 1000000000ull / g->rate;
    }
    take_commands(g);
    log_writer_cycle_end();
}

// A driven graph's thread waits on descriptors, not on the semaphore.
void wake_driven(graph *g) {
    if (g->cmd_fd < 0) return;
    uint64_t one = 1;
    (void)!write(g->cmd_fd, &one, sizeof(one));
}

} // namespace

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
    g->timed = context->duration_s > 0;
    g->duration_frames = g->timed ? uint64_t(std::llround(context->duration_s * rate)) : 0;
    g->elapsed = 0;
    g->duration_over.store(false);
    g->wake_due = false;
    g->deadline = 0;
    g->late_cycles.store(0);
    g->busy.reset();
    g->window_frames = 0;
    g->notify_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g->notify_fd < 0) return -errno;
    g->cmd_fd = g->driven ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (g->driven && g->cmd_fd < 0) {
        int err = errno;
        close(g->notify_fd);
        return -err;
    }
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
        wake_driven(g);
        g->thread.join();
        g->running = false;
    }
    loop_remove_fd(g->context->loop, g->notify_fd);
    close(g->notify_fd);
    g->notify_fd = -1;
    if (g->cmd_fd >= 0) close(g->cmd_fd);
    g->cmd_fd = -1;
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
    wake_driven(g);
    if (type == graph_cmd::ADD) return;
    while (sem_wait(&g->ack) != 0 && errno == EINTR) {
    }
}

} // namespace ox
