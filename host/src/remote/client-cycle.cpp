// [data] A client's data thread: it sleeps until a daemon wakes one of its
// nodes (or the main thread sends a command), then runs that node's cycle:
// the buffers the daemon handed over go to the stream, process runs, what it
// queued goes back, and the daemon gets its answer whether or not a buffer
// was queued. Nothing here allocates or locks; its system calls are the one
// wait, the eventfd reads and writes and at most one wake of the logger.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "node.h"
#include "remote/shm.h"
#include "rt-span.h"

namespace ox::remote {

namespace {

// Nodes one client context runs on its data thread.
constexpr int max_client_nodes = 64;

void answer(const remote_stream *rs) {
    uint64_t one = 1;
    (void)!write(rs->answer_fd, &one, sizeof(one));
}

// A monitor's buffer of `frames` frames: where it lies among the sink's
// frames and how far behind the sink it came. A gap since the last one is
// frames lost; a buffer that goes back is the daemon's nonsense, ignored.
void count_monitor(remote_stream *rs, const shm_buffer &sb, uint64_t frames) {
    uint64_t n = rs->buffers.load(std::memory_order_relaxed);
    uint64_t next = rs->next.load(std::memory_order_relaxed);
    if (n == 0) {
        rs->first.store(sb.position, std::memory_order_relaxed);
    } else if (sb.position < next) {
        return;
    } else if (sb.position > next) {
        rs->lost.fetch_add(sb.position - next, std::memory_order_relaxed);
    }
    next = sb.position + frames;
    rs->next.store(next, std::memory_order_relaxed);
    uint64_t delay = sb.handed > next ? sb.handed - next : 0;
    if (n == 0 || delay < rs->delay_min.load(std::memory_order_relaxed))
        rs->delay_min.store(delay, std::memory_order_relaxed);
    if (n == 0 || delay > rs->delay_max.load(std::memory_order_relaxed))
        rs->delay_max.store(delay, std::memory_order_relaxed);
    rs->buffers.store(n + 1, std::memory_order_release);
}

// Takes the buffers the daemon handed over: records and counts what they
// hold and, with `hand_on`, hands them to the stream (or straight back when
// it has no room). Whether anything went to the tap.
bool take_handed(ox_stream *s, bool hand_on) {
    remote_stream *rs = s->remote;
    shm_header *h = rs->shm;
    uint32_t id;
    bool pushed = false;
    for (uint32_t k = 0; k < shm_max_buffers && h->to_client.pop(id); k++) {
        if (id >= s->n_buffers) continue; // not a buffer of ours
        stream_buffer *b = &s->buffers[id];
        // read once: the daemon's memory may change under us
        const shm_buffer sb = h->buffers[id];
        b->ob.size = sb.size;
        b->ob.requested = sb.requested;
        b->ob.time = sb.time;
        if (s->direction == KEL_DIRECTION_INPUT) {
            uint64_t end = uint64_t(sb.chunk.offset) + sb.chunk.size;
            if (end > b->data.maxsize || sb.chunk.size % s->frame_size != 0) {
                rs->bad_chunks.fetch_add(1, std::memory_order_relaxed);
            } else if (sb.chunk.size > 0) {
                uint32_t frames = sb.chunk.size / s->frame_size;
                if (s->tap != nullptr) {
                    ox_tap_push(s->tap, static_cast<uint8_t *>(b->data.data) + sb.chunk.offset,
                                frames);
                    pushed = true;
                }
                if (rs->monitor) count_monitor(rs, sb, frames);
            }
        }
        if (hand_on && !s->ready.push(b)) h->to_daemon.push(id); // no room: straight back
    }
    return pushed;
}

// The cycle up to the answer: false when the stream went (on the main loop).
bool run_cycle(ox_stream *s, bool on_main) {
    remote_stream *rs = s->remote;
    uint64_t v;
    (void)!read(rs->wake_fd, &v, sizeof(v));
    shm_header *h = rs->shm;
    bool pushed = take_handed(s, true);
    // one wake of the taps' reader for what this cycle handed it
    if (pushed) ox_tap_reader_notify(s->context->taps);
    if (on_main) {
        // process on the main loop, whose listeners may destroy the stream
        bool alive = true;
        under_test_probe([s, &alive] {
            alive = emit_stream(s, [](const ox_stream_events *ev, void *d) {
                if (ev->process) ev->process(d);
            });
        });
        if (!alive || s->remote != rs || !s->linked) return false;
    } else {
        rt_span_enter();
        under_test_probe([s] {
            for (uint32_t i = 0; i < s->n_calls; i++)
                s->calls[i].process(s->calls[i].data);
        });
        rt_span_leave();
    }
    stream_buffer *b;
    while (s->queued.pop(b))
        h->to_daemon.push(uint32_t(b - s->buffers));
    return true;
}

} // namespace

void client_take_rest(ox_stream *s) {
    if (s->remote != nullptr && s->remote->shm != nullptr) take_handed(s, false);
}

void client_cycle(ox_stream *s, bool on_main) {
    if (run_cycle(s, on_main)) answer(s->remote);
}

void client_data_thread(graph *g) {
    sched_param sp{};
    sp.sched_priority = 20;
    int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (err != 0)
        ox_log_info(&log_graph,
                    "data thread: no real-time priority (%s); running at normal priority",
                    strerror(err));
    pollfd pfd[1 + max_client_nodes];
    ox_stream *who[1 + max_client_nodes];
    while (!g->stop.load(std::memory_order_acquire)) {
        int n = 0;
        pfd[n++] = {g->cmd_fd, POLLIN, 0};
        for (ox_stream *s = g->nodes; s != nullptr && n < 1 + max_client_nodes; s = s->next_node) {
            if (!s->active.load(std::memory_order_acquire)) continue;
            pfd[n] = {s->remote->wake_fd, POLLIN, 0};
            who[n++] = s;
        }
        int r = poll(pfd, nfds_t(n), -1);
        if (r < 0) continue; // EINTR
        if (pfd[0].revents != 0) {
            uint64_t v;
            (void)!read(g->cmd_fd, &v, sizeof(v));
            graph_take_commands(g);
            continue; // the nodes may have changed
        }
        // every woken node runs before any answers, so that the daemon,
        // which woke them together, wakes once for them all
        int woken = 0;
        for (int k = 1; k < n; k++)
            if (pfd[k].revents & POLLIN) {
                run_cycle(who[k], false);
                who[1 + woken++] = who[k];
            }
        for (int k = 0; k < woken; k++)
            answer(who[1 + k]->remote);
        log_writer_cycle_end(); // the one wake of the logger, for what process logged
    }
    graph_take_commands(g);
}

} // namespace ox::remote
