// [data] The daemon's data thread and its clients' nodes: after a node's
// cycle its filled buffers go to the client through the shared ring; once
// every node of the cycle is filled, the clients are woken in one burst and
// their answers collected until the cycle's deadline. Waking them together
// lets a client with several nodes run them all on one wake-up instead of
// one wake-up (and one of ours) a node. No allocation, no lock: eventfd
// writes and reads and one bounded wait.
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "objects.h"
#include "remote/shm.h"

namespace ox::remote {

namespace {

// Nodes the collection of one cycle waits for: the most a daemon serves.
constexpr int max_waited = 256;
// A free-running graph has no deadline of its own.
constexpr uint64_t free_running_wait_ns = 1000000000ull;

// Marks the client for collect's wake this cycle, unless it still works on
// an earlier one (collect then waits for it again).
void wake(served_node *n) {
    if (n->pending) return;
    n->pending = true;
    n->wake_due = true;
}

// Takes what a client handed back, seen at `now`. An id that is no buffer of
// the node, or not one the client holds, is counted and ignored.
void take_answer(ox_stream *s, uint64_t now) {
    served_node *n = s->served;
    uint64_t v;
    (void)!read(n->answer_fd, &v, sizeof(v));
    n->pending = false;
    s->process_time.add(now - n->woken_ns);
    uint32_t id;
    for (uint32_t k = 0; k < shm_max_buffers && n->shm->to_daemon.pop(id); k++) {
        if (id >= s->n_buffers || !(n->out_mask & (1u << id))) {
            n->faults.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        n->out_mask &= ~(1u << id);
        s->queued.push(&s->buffers[id]);
    }
}

} // namespace

void node_signal(ox_stream *s) {
    served_node *n = s->served;
    shm_header *h = n->shm;
    stream_buffer *b;
    while (s->ready.pop(b)) {
        uint32_t id = uint32_t(b - s->buffers);
        h->buffers[id] = {b->chunk,   b->ob.size,  b->ob.requested,
                          b->ob.time, b->position, s->sink_handed};
        if (!h->to_client.push(id)) {
            // the client's ring is jammed: the buffer stays here
            s->queued.push(b);
            continue;
        }
        n->out_mask |= 1u << id;
    }
    wake(n);
}

void player_signal(ox_stream *s, uint32_t frames) {
    served_node *n = s->served;
    shm_header *h = n->shm;
    // buffers no sink took (its sink paused or gone) go back to the player
    stream_buffer *b;
    while (s->queued.pop(b))
        s->ready.push(b);
    if (n->pending) return; // still on an earlier cycle; collect waits for it again
    // one empty buffer a cycle, asking for the frames its sink takes
    if (s->ready.pop(b)) {
        uint32_t id = uint32_t(b - s->buffers);
        h->buffers[id] = {{0, 0, int32_t(s->frame_size), 0},         0, frames,
                          s->cycles.load(std::memory_order_relaxed), 0, 0};
        if (h->to_client.push(id))
            n->out_mask |= 1u << id;
        else
            s->ready.push(b); // the client's ring is jammed: the buffer stays here
    }
    wake(n);
}

stream_buffer *player_take(ox_stream *s, const uint8_t **data, uint32_t *frames) {
    stream_buffer *b = nullptr, *older;
    // one buffer a cycle: any older one was late, and goes back unplayed
    while (s->queued.pop(older)) {
        if (b != nullptr) s->ready.push(b);
        b = older;
    }
    if (b == nullptr) return nullptr;
    // the chunk lives in memory the client writes: read once, checked
    uint32_t id = uint32_t(b - s->buffers);
    kel_chunk c = s->served->shm->buffers[id].chunk;
    uint32_t max = b->data.maxsize;
    if (c.offset > max || c.size > max - c.offset) {
        s->served->faults.fetch_add(1, std::memory_order_relaxed);
        c.offset = c.size = 0;
    }
    *data = static_cast<const uint8_t *>(b->data.data) + c.offset;
    *frames = c.size / s->frame_size;
    return b;
}

void collect(graph *g, bool players, uint64_t until) {
    pollfd pfd[max_waited];
    ox_stream *who[max_waited];
    int n = 0;
    uint64_t woken = 0; // one clock read for the burst of wakes
    for (ox_stream *s = g->nodes; s != nullptr && n < max_waited; s = s->next_node) {
        served_node *sn = s->served;
        if (sn == nullptr || !sn->pending || !s->cycle_active ||
            (s->direction == KEL_DIRECTION_OUTPUT) != players)
            continue;
        if (sn->wake_due) {
            sn->wake_due = false;
            if (woken == 0) woken = monotonic_ns();
            sn->woken_ns = woken;
            uint64_t one = 1;
            (void)!write(sn->wake_fd, &one, sizeof(one));
        }
        pfd[n] = {sn->answer_fd, POLLIN, 0};
        who[n++] = s;
    }
    uint64_t deadline = until != 0 ? until : monotonic_ns() + free_running_wait_ns;
    int left = n;
    while (left > 0) {
        uint64_t now = monotonic_ns();
        if (now >= deadline) break;
        uint64_t wait = deadline - now;
        timespec ts{time_t(wait / 1000000000ull), long(wait % 1000000000ull)};
        int r = ppoll(pfd, nfds_t(n), &ts, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        uint64_t seen = monotonic_ns();
        for (int k = 0; k < n; k++) {
            if (pfd[k].fd < 0 || pfd[k].revents == 0) continue;
            take_answer(who[k], seen);
            pfd[k].fd = -1; // ppoll skips it from now on
            left--;
        }
    }
    // not answered by the deadline: an xrun for that node; it keeps its buffers
    for (int k = 0; k < n; k++)
        if (pfd[k].fd >= 0) who[k]->late.fetch_add(1, std::memory_order_relaxed);
}

} // namespace ox::remote
