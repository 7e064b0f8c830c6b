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

// Takes what a client handed back. An id that is no buffer of the node, or
// not one the client holds, is counted and ignored.
void take_answer(ox_stream *s) {
    served_node *n = s->served;
    uint64_t v;
    (void)!read(n->answer_fd, &v, sizeof(v));
    n->pending = false;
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
        h->buffers[id] = {b->chunk, b->ob.size, b->ob.requested, b->ob.time};
        if (!h->to_client.push(id)) {
            // the client's ring is jammed: the buffer stays here
            s->queued.push(b);
            continue;
        }
        n->out_mask |= 1u << id;
    }
    if (n->pending) return; // still on an earlier cycle; collect waits for it again
    n->pending = true;
    n->wake_due = true;
}

void collect(graph *g) {
    pollfd pfd[max_waited];
    ox_stream *who[max_waited];
    int n = 0;
    for (ox_stream *s = g->nodes; s != nullptr && n < max_waited; s = s->next_node) {
        served_node *sn = s->served;
        if (sn == nullptr || !sn->pending || !s->active.load(std::memory_order_relaxed)) continue;
        if (sn->wake_due) {
            sn->wake_due = false;
            uint64_t one = 1;
            (void)!write(sn->wake_fd, &one, sizeof(one));
        }
        pfd[n] = {sn->answer_fd, POLLIN, 0};
        who[n++] = s;
    }
    uint64_t deadline = g->deadline != 0 ? g->deadline : monotonic_ns() + free_running_wait_ns;
    int left = n;
    while (left > 0) {
        uint64_t now = monotonic_ns();
        if (now >= deadline) break;
        uint64_t wait = deadline - now;
        timespec ts{time_t(wait / 1000000000ull), long(wait % 1000000000ull)};
        int r = ppoll(pfd, nfds_t(n), &ts, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        for (int k = 0; k < n; k++) {
            if (pfd[k].fd < 0 || pfd[k].revents == 0) continue;
            take_answer(who[k]);
            pfd[k].fd = -1; // ppoll skips it from now on
            left--;
        }
    }
    // not answered by the deadline: an xrun for that node; it keeps its buffers
    for (int k = 0; k < n; k++)
        if (pfd[k].fd >= 0) who[k]->late.fetch_add(1, std::memory_order_relaxed);
}

} // namespace ox::remote
