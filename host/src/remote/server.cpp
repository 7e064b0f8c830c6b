// [main] The daemon's side: the socket it serves on (its own under a lock, a
// stale one replaced; or one a service manager handed it), its clients (served only with the
// daemon's own uid, every message checked before it is used, limits per client) and their nodes:
// streams of the daemon's graph whose buffers live in memory shared with the
// client.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "node.h"
#include "ombrix/graph-limits.h"
#include "remote/connection.h"
#include "remote/protocol.h"
#include "remote/server-graph.h"
#include "remote/shm.h"

namespace ox::remote {

// Per client, and for the whole daemon.
constexpr uint32_t max_nodes_per_client = 16;
// Counted in node_alloc over the client's linked streams plus the new one, in bytes: 64 << 20 is
// 67108864. The ull suffix keeps the sums 64 bits wide.
constexpr uint64_t max_memory_per_client = 64ull << 20;
constexpr uint32_t max_clients = 64;
// Equal to max_waited in server-cycle.cpp, the size of collect's arrays. Raising this one alone
// would let a cycle hold more pending nodes than collect looks at, and those past the 256th would
// not be woken. At 16 nodes a client, 16 full clients reach it.
constexpr uint32_t max_served_nodes = 256;
// Messages taken from one client in one pass of the loop, so that a flood
// from one does not keep the others waiting.
constexpr int messages_per_pass = 32;
constexpr double max_duration_s = OX_GRAPH_DURATION_MAX_S;

// Owned by the server's clients vector and freed by drop. The loop's callbacks hold plain pointers
// to it, so drop has to take those back before it erases the entry.
struct client {
    server *srv = nullptr;
    int fd = -1;
    pid_t pid = 0;
    bool greeted = false;
    // Once set, send_to sends nothing more and on_client stops reading; the object itself stays
    // until drop runs.
    bool closing = false;
    ox_core *core = nullptr;
    // Held by pointer so that a node keeps its address while the vector grows: the stream's
    // `served` and the listener's data both point at it.
    std::vector<std::unique_ptr<served_node>> nodes;
};

} // namespace ox::remote

// Built by one of the two serve functions and, from start_serving on, owned through the context's
// `server` pointer until server_free deletes it. It has no destructor that closes descriptors, so
// a serve function that fails must close the lock itself.
struct ox_server {
    ox_context *context = nullptr;
    std::string name, path, lock_path;
    int listen_fd = -1;
    // The open lock file whose flock keeps the name; stays -1 for a handed socket, which takes no
    // lock.
    int lock_fd = -1;
    bool handed = false; // the socket was handed to the process: not ours to remove
    std::vector<std::unique_ptr<ox::remote::client>> clients;
    kel_hook context_hook{};
};

namespace ox::remote {

namespace {

// The id is the client's own choice and unique only within that client, so the search never leaves
// its list. Null means the client named something it does not own, which handle treats as a
// breach, except on creation, where null is what it needs.
served_node *find_node(client *c, uint32_t id) {
    for (auto &n : c->nodes)
        if (n->id == id) return n.get();
    return nullptr;
}

// The client's node of a stream of the graph, or null.
served_node *node_of_id(server *srv, uint32_t node_id) {
    // Searches by the graph's node id, not the client's. Null is an ordinary result, as for a node
    // that belongs to no client, and the graph event handlers return on it.
    for (auto &c : srv->clients)
        for (auto &n : c->nodes)
            if (n->stream != nullptr && n->stream->node_id == node_id) return n.get();
    return nullptr;
}

// Counted afresh at each call, so creating and destroying nodes leave no separate total to keep in
// step.
uint32_t served_count(const server *srv) {
    uint32_t n = 0;
    for (const auto &c : srv->clients)
        n += uint32_t(c->nodes.size());
    return n;
}

// Declared early because drop_later needs it while its body needs destroy_node. The default for
// `tell` can stand only here, not again at the definition.
void drop(client *c, const char *why, bool tell = false);

// Ends a client on a later pass, out of whatever emission is running.
void drop_later(client *c, const char *why) {
    if (c->closing) return;
    // Set before the drop is queued: further sends in the same pass then return early and cannot
    // queue a second drop.
    c->closing = true;
    // Copied because `why` may point at strerror's buffer or a caller's array, which need not hold
    // the text any more when the loop runs the lambda.
    std::string text = why;
    // Queued under the key `c`, the one drop passes to loop_cancel, so a client dropped first by
    // another path leaves no call behind that would use freed memory.
    loop_defer(c->srv->context->loop, c, [c, text] { drop(c, text.c_str()); });
}

// Never frees the client, even when sending fails: callers may be in the middle of its nodes or of
// a stream's event, so the end is left to drop_later. A caller may go on using `c` afterwards.
void send_to(client *c, builder &b, const int *fds = nullptr, uint32_t n_fds = 0) {
    if (c->closing) return;
    int size = b.finish();
    // An oversized message is logged and lost, but the connection stays up.
    if (size < 0) {
        ox_log_error(&log_host, "client pid %d: a message did not fit 64 KiB", int(c->pid));
        return;
    }
    // Nothing is queued for a slow reader. A full socket (-EAGAIN) ends the client, since waiting
    // would hold up the main thread and skipping a message would leave the client with a wrong
    // picture of its nodes.
    int r = send(c->fd, b.data(), size_t(size), fds, n_fds);
    if (r < 0)
        drop_later(c, r == -EAGAIN                      ? "it does not read what it is sent"
                      : r == -EPIPE || r == -ECONNRESET ? "it closed its connection"
                                                        : strerror(-r));
}

// `id` is the client's name for the node concerned; on_client passes 0 when the error is about the
// connection, as with a version that is not served.
void send_error(client *c, uint32_t id, int res, const char *text) {
    auto b = std::make_unique<builder>(OP_ERROR);
    b->add_int(int32_t(id)).add_int(res).add_string(text);
    send_to(c, *b);
}

void send_done(client *c, uint32_t id) {
    auto b = std::make_unique<builder>(OP_NODE_DONE);
    b->add_int(int32_t(id));
    send_to(c, *b);
}

// Can be called twice for one node: on_node_unlinked closes the eventfds and destroy_node comes by
// again. Setting both to -1 is what keeps the second call from closing a number the process has
// since reused.
void close_node_fds(served_node *n) {
    if (n->wake_fd >= 0) close(n->wake_fd);
    if (n->answer_fd >= 0) close(n->answer_fd);
    n->wake_fd = n->answer_fd = -1;
}

// Destroys a node's stream (its counts go to the client first, as
// node_unlinked) and forgets the node.
void destroy_node(client *c, served_node *n) {
    // The stream goes first, while the node is still in the list and `stream` still set:
    // on_node_unlinked finds it through node_of_id, which needs both, to send the counts. Erasing
    // first would lose them and leave the stream pointing at a freed node.
    if (ox_stream *s = n->stream; s != nullptr) {
        ox_stream_destroy(s);
        n->stream = nullptr;
    }
    close_node_fds(n);
    auto &v = c->nodes;
    // Frees `n`. A caller that needs its id afterwards must have copied it, as handle does for the
    // acknowledgement.
    v.erase(std::remove_if(v.begin(), v.end(), [n](const auto &p) { return p.get() == n; }),
            v.end());
}

// `tell`: the client is sound and hears its nodes' counts first (the daemon
// ends); otherwise nothing more is sent to it.
void drop(client *c, const char *why, bool tell) {
    server *srv = c->srv;
    // Set before the nodes go, so that their unlink events reach send_to and stop there. With
    // `tell` it is set after them instead, which lets the counts out.
    if (!tell) c->closing = true;
    size_t n = c->nodes.size();
    // destroy_node erases the entry it is given, so the list shrinks by one each round and the
    // loop ends.
    while (!c->nodes.empty())
        destroy_node(c, c->nodes.back().get());
    c->closing = true;
    // With `tell`, a send that failed in the loop above may have queued a drop of this same
    // client; it must not run once the client is freed.
    loop_cancel(srv->context->loop, c);
    if (c->core != nullptr) ox_core_disconnect(c->core);
    // Out of the loop before it is closed: the kernel may give the number to the next descriptor
    // opened, and the old callback would then answer for it.
    loop_remove_fd(srv->context->loop, c->fd);
    close(c->fd);
    ox_log_info(&log_host, "client pid %d gone (%s): %zu node%s removed", int(c->pid), why, n,
                n == 1 ? "" : "s");
    // Frees `c`, so nothing may touch it from here on; on_client returns straight after each drop.
    auto &v = srv->clients;
    v.erase(std::remove_if(v.begin(), v.end(), [c](const auto &p) { return p.get() == c; }),
            v.end());
}

// ---- the daemon's events of a client's stream -------------------------------

void on_state(void *data, ox_stream_state, ox_stream_state state, const char *error) {
    // The listener's data is the node itself, so no search is needed. The message carries the
    // client's id for it, not the graph's.
    auto *n = static_cast<served_node *>(data);
    auto b = std::make_unique<builder>(OP_NODE_STATE);
    b->add_int(int32_t(n->id)).add_int(int32_t(state)).add_string(error);
    send_to(n->owner, *b);
}

// Only state changes are heard. There is no process callback because the data thread moves these
// buffers itself, through node_signal, player_signal and collect.
const ox_stream_events served_events = {
    .version = OX_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = on_state,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = nullptr,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

// ---- the daemon's graph events of client nodes ---------------------------------

void on_node_linked(void *data, const ox_node_info *info) {
    served_node *n = node_of_id(static_cast<server *>(data), info->id);
    if (n == nullptr) return;
    ox_stream *s = n->stream;
    auto b = std::make_unique<builder>(OP_NODE_LINKED);
    // Carries both ids: the client's, by which it finds its stream, and the graph's. Positions
    // take 4 bytes a channel, so two channels give 8 bytes, and a null position gives 0.
    b->add_int(int32_t(n->id))
        .add_int(int32_t(info->id))
        .add_string(info->name)
        .add_string(info->media_class)
        .add_int(int32_t(info->format))
        .add_int(int32_t(info->rate))
        .add_int(int32_t(info->channels))
        .add_bytes(info->position, info->position ? 4 * info->n_position : 0)
        .add_string(info->linked_to)
        .add_int(int32_t(s->n_buffers))
        .add_int(int32_t(n->shm->plane_size))
        .add_int(int32_t(n->shm->max_size))
        .add_long(int64_t(s->mem_size))
        .add_int(int32_t(s->frame_size))
        .add_int(int32_t(s->max_frames));
    // The order is part of the protocol: shared memory, then the eventfd the daemon wakes with,
    // then the one the client answers on.
    const int fds[3] = {s->memfd, n->wake_fd, n->answer_fd};
    // Opens the way for the client's OP_NODE_READY, which handle refuses before this, and for
    // node_finished.
    n->linked_sent = true;
    send_to(n->owner, *b, fds, 3);
}

void on_node_unlinked(void *data, const ox_node_info *info, const ox_node_stats *st) {
    served_node *n = node_of_id(static_cast<server *>(data), info->id);
    if (n == nullptr) return;
    // the data thread has let go of the node: its eventfds can go
    close_node_fds(n);
    // Puts the node back to where it was before it was linked. The same node can be linked again
    // after a disconnect, and then goes through linked, ready and finished anew.
    n->linked_sent = n->ready = n->pending = n->finished_sent = false;
    n->serving.store(false, std::memory_order_relaxed);
    n->out_mask = 0;
    // The mapping is the stream's, not the node's; node_alloc sets the pointer again for the next
    // link.
    n->shm = nullptr;
    auto b = std::make_unique<builder>(OP_NODE_UNLINKED);
    // Filled up to the smaller of n_peak and 64, and just that part is sent: 2 channels give 16
    // bytes, 100 channels give 512. The rest of the array is never written or read.
    double peaks[64];
    for (uint32_t c = 0; c < st->n_peak && c < 64; c++)
        peaks[c] = st->peak_db[c];
    b->add_int(int32_t(n->id))
        .add_int(int32_t(info->id))
        .add_string(info->name)
        .add_long(int64_t(st->cycles))
        .add_long(int64_t(st->buffers))
        .add_long(int64_t(st->frames))
        .add_long(int64_t(st->cycles_no_buffer))
        .add_long(int64_t(st->late_cycles))
        .add_long(int64_t(st->underruns))
        .add_long(int64_t(st->dropped))
        .add_long(int64_t(st->position))
        .add_long(int64_t(st->length))
        .add_int(int32_t(st->rate))
        .add_int(int32_t(st->channels))
        .add_bytes(peaks, uint32_t(sizeof(double) * std::min(st->n_peak, 64u)));
    send_to(n->owner, *b);
}

const ox_context_events server_events = {
    .version = OX_VERSION_CONTEXT_EVENTS,
    .node_linked = on_node_linked,
    .node_failed = nullptr,
    .node_unlinked = on_node_unlinked,
    .playback_end = nullptr,
};

// ---- messages of a client --------------------------------------------------------

uint32_t open_descriptors() {
    // With 12 descriptors open before the call, opendir adds one, 13 names are counted and 12
    // returned. A /proc that can't be opened also gives 0, so 0 does not prove that none are open.
    uint32_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n > 0 ? n - 1 : 0; // the directory's own
}

void reply_stats(client *c, int32_t seq) {
    server *srv = c->srv;
    uint64_t regions = 0, bytes = 0;
    // Only linked streams have shared memory to count; a node created but not linked adds to the
    // node count and not to the regions.
    for (const auto &cl : srv->clients)
        for (const auto &n : cl->nodes)
            if (n->stream != nullptr && n->stream->linked) {
                regions++;
                bytes += n->stream->mem_size;
            }
    live_counts &lc = counts();
    auto b = std::make_unique<builder>(OP_STATS_REPLY);
    // The order is a contract with ox_remote_get_stats, which reads ten longs from index 2 on into
    // its fields by position. A new figure must go in at the same place on both sides. The asking
    // client counts itself, so `clients` is at least 1.
    b->add_int(seq)
        .add_long(lc.properties.load())
        .add_long(lc.cores.load())
        .add_long(lc.streams.load())
        .add_long(lc.buffers.load())
        .add_long(lc.modules.load())
        .add_long(int64_t(srv->clients.size()))
        .add_long(served_count(srv))
        .add_long(int64_t(regions))
        .add_long(int64_t(bytes))
        .add_long(open_descriptors());
    send_to(c, *b);
}

// False when the message breaks the protocol (the client is then ended).
bool handle(client *c, const message &m, const char **why) {
    server *srv = c->srv;
    // Checked ahead of the switch so that no case below has to think of a client that has not
    // greeted.
    if (m.op != OP_HELLO && !c->greeted) {
        *why = "it did not greet first";
        return false;
    }
    switch (m.op) {
    // None of the greeting's fields is read here: decode has already turned away an unserved
    // version, and the pid used in the logs is the one peer_of gave on accepting.
    case OP_HELLO: {
        if (c->greeted) {
            *why = "it greeted twice";
            return false;
        }
        c->greeted = true;
        graph *g = &srv->context->graph;
        auto b = std::make_unique<builder>(OP_WELCOME);
        b->add_int(int32_t(protocol_version))
            .add_string(srv->name.c_str())
            .add_int(int32_t(g->rate))
            .add_int(int32_t(g->quantum.load()))
            .add_int(int32_t(getpid()));
        send_to(c, *b);
        return true;
    }
    case OP_STATS: reply_stats(c, m.i(1)); return true;
    // The daemon remembers nothing between pages. If a page ends with `more` 37, the client asks
    // again with 37 as `after` and gets the nodes above it.
    case OP_GRAPH:
        answer_graph(srv->context, srv->name.c_str(), m.i(1), uint32_t(m.i(2)),
                     [c](builder &b) { send_to(c, b); });
        return true;
    case OP_NODE_CREATE: {
        uint32_t id = uint32_t(m.i(1));
        if (find_node(c, id) != nullptr) {
            *why = "it created a node under an id it already uses";
            return false;
        }
        // A refusal rather than a breach: the client gets an error and stays connected, hence
        // true. The id stays unknown, so a later message that names it ends the client.
        if (c->nodes.size() >= max_nodes_per_client || served_count(srv) >= max_served_nodes) {
            char text[128];
            snprintf(
                text, sizeof(text), "can't create node \"%s\": the limit of %u nodes %s", m.s(2),
                c->nodes.size() >= max_nodes_per_client ? max_nodes_per_client : max_served_nodes,
                c->nodes.size() >= max_nodes_per_client ? "per client is reached"
                                                        : "of the daemon is reached");
            ox_log_warn(&log_host, "client pid %d: %s", int(c->pid), text);
            send_error(c, id, -EMFILE, text);
            return true;
        }
        ox_properties *props = new_empty_properties();
        if (props != nullptr)
            for_each_prop(
                m, 3, [props](const char *k, const char *v) { ox_properties_set(props, k, v); });
        // the client's run's duration, which the daemon counts for this node
        double duration_s = 0;
        if (const char *d = props ? ox_properties_get(props, "graph.duration") : nullptr) {
            char *end = nullptr;
            duration_s = strtod(d, &end);
            // strtod must use up the whole text: "2.5" passes, "2.5s" stops at the s, and an empty
            // text leaves `end` at `d`. Writing the test as !(x > 0.0) also turns away NaN, which
            // x <= 0.0 would let through; infinity fails the upper limit.
            if (end == d || *end != '\0' || !(duration_s > 0.0) || duration_s > max_duration_s) {
                char text[160];
                snprintf(text, sizeof(text),
                         "can't create node \"%s\": graph.duration \"%.40s\" is not a number of "
                         "seconds above 0 and at most %.0f",
                         m.s(2), d, max_duration_s);
                // Freed by hand because ox_stream_new has not been given the properties yet, and
                // only after the text is made, since `d` points into them.
                ox_properties_free(props);
                send_error(c, id, -EINVAL, text);
                return true;
            }
        }
        ox_stream *s = ox_stream_new(c->core, m.s(2), props);
        if (s == nullptr) {
            send_error(c, id, -errno, strerror(errno));
            return true;
        }
        auto n = std::make_unique<served_node>();
        n->owner = c;
        n->pid = c->pid;
        n->id = id;
        n->stream = s;
        n->duration_s = duration_s;
        // These uses of n.get() come before the move into the list, which leaves `n` empty. The
        // node itself does not move, so the pointers stored here stay good.
        s->served = n.get();
        ox_stream_add_listener(s, &n->hook, &served_events, n.get());
        c->nodes.push_back(std::move(n));
        return true;
    }
    case OP_NODE_CONNECT: {
        served_node *n = find_node(c, uint32_t(m.i(1)));
        if (n == nullptr) {
            *why = "it named a node it does not own";
            return false;
        }
        int32_t dir = m.i(2);
        // Checked while still a plain integer, before the cast to kel_direction below.
        if (dir != KEL_DIRECTION_INPUT && dir != KEL_DIRECTION_OUTPUT) {
            *why = "it asked for a direction that is none";
            return false;
        }
        uint32_t flags = uint32_t(m.i(4));
        // The client's wish is kept aside because the stream is made inactive in any case;
        // OP_NODE_READY looks at it to decide whether to start streaming. Of the client's flags
        // just AUTOCONNECT and RT_PROCESS pass through, and any other bit is dropped.
        n->inactive = (flags & OX_STREAM_FLAG_INACTIVE) != 0;
        // served once the client has mapped its buffers
        flags = (flags & (OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_RT_PROCESS)) |
                OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_INACTIVE;
        const kel_pod *offer = m.pod(5);
        const kel_pod *params[1] = {offer};
        int r = ox_stream_connect(n->stream, kel_direction(dir), uint32_t(m.i(3)), flags,
                                  offer ? params : nullptr, offer ? 1 : 0);
        // The node outlives a failed connect: it stays in the client's list, and against its
        // limit, until the client destroys it or goes.
        if (r < 0) {
            char text[128];
            snprintf(text, sizeof(text), "can't connect: %s", strerror(-r));
            send_error(c, n->id, r, text);
        }
        return true;
    }
    case OP_NODE_READY: {
        served_node *n = find_node(c, uint32_t(m.i(1)));
        // Allowed once per link: linked_sent is set when the client has been sent the memory, and
        // `ready` refuses a repeat until on_node_unlinked clears both.
        if (n == nullptr || !n->linked_sent || n->ready) {
            *why = n ? "it said a node was ready out of turn" : "it named a node it does not own";
            return false;
        }
        n->ready = true;
        // The release store publishes what this thread wrote before it to a thread that reads true
        // with acquire order.
        n->serving.store(true, std::memory_order_release);
        if (!n->inactive) stream_force_state(n->stream, OX_STREAM_STATE_STREAMING, nullptr);
        return true;
    }
    case OP_NODE_DISCONNECT:
    case OP_NODE_DESTROY: {
        // Taken out of the message first, because destroy_node frees `n` and the acknowledgement
        // still needs the id. It is sent last, so the client has its counts by the time it hears
        // that the request is done. A disconnect keeps the node, which can be connected again.
        uint32_t id = uint32_t(m.i(1));
        served_node *n = find_node(c, id);
        if (n == nullptr) {
            *why = "it named a node it does not own";
            return false;
        }
        if (m.op == OP_NODE_DESTROY)
            destroy_node(c, n);
        else
            ox_stream_disconnect(n->stream);
        send_done(c, id);
        return true;
    }
    }
    *why = "it sent a message of the other side";
    return false;
}

void on_client(client *c) {
    // Made of 64-bit words so that the bytes are aligned for 8-byte values. The size rounds up
    // with a word to spare: a max_message of 100 would give 108 / 8 + 1 = 14 words, or 112 bytes.
    auto buf = std::make_unique<uint64_t[]>((max_message + 8) / 8 + 1);
    auto *bytes = reinterpret_cast<uint8_t *>(buf.get());
    // `closing` is tested each round because handling a message may fail to send its answer and
    // mark the client; its remaining messages are then left unread.
    for (int k = 0; k < messages_per_pass && !c->closing; k++) {
        packet p;
        const char *why = "unreadable";
        int r = receive(c->fd, bytes, &p, &why);
        if (r == -EAGAIN) return;
        if (r == 0 || r == -ECONNRESET) {
            // Dropping at once is possible here, as this is the loop's own callback and no event
            // of a stream is running below it.
            drop(c, "it closed its connection");
            return;
        }
        if (r < 0) {
            char text[160];
            snprintf(text, sizeof(text), "a malformed message: %s",
                     r == -EMSGSIZE ? why : strerror(-r));
            drop(c, text);
            return;
        }
        message m;
        uint32_t version = 0;
        int d = decode(bytes, p.size, p.n_fds, direction::to_daemon, &m, &version, &why);
        // Done before `d` is looked at, so that descriptors sent along are closed on the failing
        // paths too and don't pile up in the daemon.
        close_fds(&p); // no message of a client carries descriptors
        if (d == -EPROTONOSUPPORT) {
            char text[128];
            snprintf(text, sizeof(text),
                     "protocol version %u is not served; this daemon speaks version %u", version,
                     protocol_version);
            // Must come before the drop, which sets `closing` and would silence it.
            send_error(c, 0, -EPROTONOSUPPORT, text);
            drop(c, text);
            return;
        }
        if (d < 0) {
            char text[200];
            if (m.op != 0)
                snprintf(text, sizeof(text), "a malformed %s message: %s", op_name(m.op), why);
            else
                snprintf(text, sizeof(text), "a malformed message: %s", why);
            drop(c, text);
            return;
        }
        if (!handle(c, m, &why)) {
            char text[200];
            snprintf(text, sizeof(text), "a %s message out of order: %s", op_name(m.op), why);
            drop(c, text);
            return;
        }
    }
}

// Accepts until accept4 fails, normally with EAGAIN once nobody is waiting, which relies on the
// listening socket being non-blocking. A refused connection is closed and the next one taken.
void on_listen(server *srv) {
    for (;;) {
        int fd = accept4(srv->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        pid_t pid = 0;
        uid_t uid = 0;
        if (peer_of(fd, &pid, &uid) < 0) {
            close(fd);
            continue;
        }
        // Equality, with no exception for root: a daemon running as uid 1000 refuses uid 0 as
        // well.
        if (uid != geteuid()) {
            ox_log_warn(&log_host,
                        "refused a client of uid %u (pid %d): only uid %u is served here",
                        unsigned(uid), int(pid), unsigned(geteuid()));
            close(fd);
            continue;
        }
        if (srv->clients.size() >= max_clients) {
            ox_log_warn(&log_host, "refused client pid %d: the limit of %u clients is reached",
                        int(pid), max_clients);
            close(fd);
            continue;
        }
        auto c = std::make_unique<client>();
        c->srv = srv;
        c->fd = fd;
        c->pid = pid;
        ox_properties *props =
            ox_properties_new("remote.name", srv->context->core_name.c_str(), nullptr);
        // Every client has a core of its own, which its streams are created on and which drop
        // disconnects after them.
        c->core = ox_context_connect(srv->context, props, 0);
        if (c->core == nullptr) {
            ox_log_error(&log_host, "client pid %d: can't give it a core: %s", int(pid),
                         strerror(errno));
            // The client record does not close its descriptor when it is destroyed, so this path
            // has to.
            close(fd);
            continue;
        }
        client *raw = c.get();
        srv->clients.push_back(std::move(c));
        loop_add_fd(srv->context->loop, fd, [raw] { on_client(raw); });
        ox_log_debug(&log_host, "client pid %d connected", int(pid));
    }
}

// The pid a daemon on `name` wrote into the lock, or 0.
pid_t pid_in_lock(int fd) {
    // Up to 20 tries 10 ms apart, so the main thread may block for about 200 ms on an empty lock
    // file; then the pid is reported as 0. The array is zeroed and one byte kept back, so the text
    // is terminated: "4711\n" gives 4711.
    for (int tries = 0; tries < 20; tries++) {
        char text[32] = {};
        ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        if (n > 0) return pid_t(atoi(text));
        usleep(10000); // it may be about to write it
    }
    return 0;
}

int listen_on(server *srv, std::string *why) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("can't make a socket: ") + strerror(errno);
        return -errno;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies the terminating NUL too, with no length check here: the path must already fit
    // sun_path.
    memcpy(sa.sun_path, srv->path.c_str(), srv->path.size() + 1);
    // the socket is made 0600 from the start
    mode_t old = umask(0177);
    // The mask turns 0777 into 0600. It belongs to the whole process, so it is put back right
    // after bind, and errno is saved first for the report.
    int r = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    int err = errno;
    umask(old);
    if (r != 0 || listen(fd, 64) != 0) {
        if (r == 0) err = errno;
        close(fd);
        *why = "can't listen on " + srv->path + ": " + strerror(err);
        return -err;
    }
    srv->listen_fd = fd;
    return 0;
}

} // namespace

void server_free(server *srv) {
    if (srv == nullptr) return;
    ox_context *ctx = srv->context;
    // The context listener must still be in place here, since it is what sends the clients their
    // nodes' final counts. It is removed just after.
    while (!srv->clients.empty())
        drop(srv->clients.back().get(), "the daemon ends", true);
    kel_hook_remove(&srv->context_hook);
    if (srv->listen_fd >= 0) {
        loop_remove_fd(ctx->loop, srv->listen_fd);
        close(srv->listen_fd);
        // Removed while the lock is still held, so a daemon that waits for the lock can't have put
        // its own socket at this path yet.
        if (!srv->handed) unlink(srv->path.c_str());
    }
    // the lock file stays: removing it would let two daemons hold two locks
    if (srv->lock_fd >= 0) close(srv->lock_fd);
    if (ctx->server == srv) ctx->server = nullptr;
    delete srv;
}

void node_finished(ox_stream *s) {
    served_node *n = s->served;
    // Once per link, and not before the client knows the node; on_node_unlinked clears both flags
    // for the next link.
    if (n->finished_sent || !n->linked_sent) return;
    n->finished_sent = true;
    auto b = std::make_unique<builder>(OP_NODE_FINISHED);
    b->add_int(int32_t(n->id));
    send_to(n->owner, *b);
}

int node_alloc(ox_stream *s, uint32_t plane_size, uint32_t max_size) {
    served_node *n = s->served;
    client *c = n->owner;
    uint64_t used = 0;
    // Adds up linked streams only. With 60 MiB in use, a node that wants 5 MiB is refused, while
    // one that wants exactly 4 MiB still fits.
    for (const auto &o : c->nodes)
        if (o->stream != nullptr && o->stream->linked) used += o->stream->mem_size;
    // plane_size is widened before it is multiplied, so a large plane can't wrap around in 32 bits
    // and slip under the limit.
    uint64_t want = shm_header_size + uint64_t(plane_size) * MAX_BUFFERS;
    if (used + want > max_memory_per_client) {
        char text[160];
        snprintf(text, sizeof(text),
                 "can't give node \"%s\" %" PRIu64 " KiB of buffers: the limit of %" PRIu64
                 " MiB per client is reached",
                 node_name(s), want >> 10, max_memory_per_client >> 20);
        ox_log_warn(&log_host, "client pid %d: %s", int(c->pid), text);
        send_error(c, n->id, -ENOMEM, text);
        return -ENOMEM;
    }
    int r = shm_create(MAX_BUFFERS, plane_size, max_size, &s->memfd, &s->mem, &s->mem_size);
    if (r < 0) return r;
    n->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    n->answer_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (n->wake_fd < 0 || n->answer_fd < 0) {
        // Saved before the clean-up calls can change it. The stream's memory is undone as well, so
        // that after a failure nothing is left that looks allocated.
        int err = errno;
        close_node_fds(n);
        munmap(s->mem, s->mem_size);
        close(s->memfd);
        s->mem = nullptr;
        s->memfd = -1;
        return -err;
    }
    n->shm = static_cast<shm_header *>(s->mem);
    n->pending = false;
    n->out_mask = 0;
    // The planes follow the header, so its size is the first one's offset; being positive, it
    // can't be mistaken for an error.
    return int(shm_header_size);
}

// Whether `fd` is a listening SOCK_SEQPACKET Unix-domain socket: 0 with
// its path (or "descriptor N" when it has none), -ENOTSOCK, -EPROTOTYPE or
// -EINVAL (not listening).
int check_handed_socket(int fd, std::string *path) {
    int domain = 0, type = 0, listening = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -ENOTSOCK;
    // getsockopt writes the length it used back into `len`, so it is set again before each call.
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -ENOTSOCK;
    if (domain != AF_UNIX || type != SOCK_SEQPACKET) return -EPROTOTYPE;
    len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return -EINVAL;
    sockaddr_un sa{};
    socklen_t sa_len = sizeof(sa);
    // An unnamed socket returns no more than the address family, and an abstract one starts with a
    // NUL; neither has a path to show. strnlen is there because a path that fills sun_path need
    // not be terminated.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sa_len) == 0 &&
        sa_len > offsetof(sockaddr_un, sun_path) && sa.sun_path[0] != '\0')
        *path = std::string(sa.sun_path, strnlen(sa.sun_path, sizeof(sa.sun_path)));
    else
        *path = "descriptor " + std::to_string(fd);
    return 0;
}

// What a serve function that fails returns: the reason in `why`, errno set.
auto refusal(char *why, size_t why_size) {
    return [why, why_size](const std::string &text, int err) -> ox_server * {
        if (why != nullptr && why_size > 0) snprintf(why, why_size, "%s", text.c_str());
        // Set last, so that formatting the text can't overwrite it.
        errno = err;
        return nullptr;
    };
}

// Whether `context` may start serving: 0, or -EINVAL (no graph of its own)
// or -EBUSY (it serves already) with the reason.
int can_serve(const ox_context *context, const char *name, std::string *why) {
    if (context == nullptr || name == nullptr || !context->own_graph) {
        *why = "no graph";
        return -EINVAL;
    }
    if (context->server != nullptr) {
        *why = "the context serves already";
        return -EBUSY;
    }
    return 0;
}

// Listens on the server's socket from the loop and makes it the context's.
ox_server *start_serving(std::unique_ptr<ox_server> srv) {
    // Ownership leaves the unique_ptr here: from now on the loop, the listener and the context
    // hold this plain pointer, and server_free must run to take it back.
    ox_server *raw = srv.release();
    ox_context *context = raw->context;
    loop_add_fd(context->loop, raw->listen_fd, [raw] { on_listen(raw); });
    ox_context_add_listener(context, &raw->context_hook, &server_events, raw);
    context->server = raw;
    ox_log_info(&log_host, "serving \"%s\" on %s%s", raw->name.c_str(), raw->path.c_str(),
                raw->handed ? " (handed to the daemon)" : "");
    return raw;
}

} // namespace ox::remote

using namespace ox;
using namespace ox::remote;

OX_API int ox_remote_check_name(const char *name, char *why, size_t why_size) {
    std::string path, reason;
    // the directory is not looked at: only the name
    if (name == nullptr) return -EINVAL;
    std::string n = name;
    int r = 0;
    if (n.empty()) {
        reason = "the name is empty";
        r = -EINVAL;
    } else if (n.find('/') != std::string::npos) {
        reason = "the name \"" + n + "\" holds a '/'";
        r = -EINVAL;
    } else if (n.size() + 2 + 1 > sizeof(sockaddr_un::sun_path)) {
        // The 3 bytes added stand for the shortest directory, a slash and the terminating NUL.
        // Where sun_path has 108 bytes, a name of 105 passes and one of 106 fails; a longer
        // directory leaves less room than this test can tell.
        reason = "the name \"" + n + "\" is too long for a socket path";
        r = -EINVAL;
    }
    if (r < 0 && why != nullptr && why_size > 0) snprintf(why, why_size, "%s", reason.c_str());
    return r;
}

// The order matters: the lock is taken before the socket is probed, and the probe must fail before
// an old socket is removed, so a name in use is left as it was. Returns null with errno and `why`
// set on failure.
OX_API ox_server *ox_context_serve(ox_context *context, const char *name, char *why,
                                   size_t why_size) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    auto say = refusal(why, why_size);
    if (std::string reason; int r = can_serve(context, name, &reason)) return say(reason, -r);
    auto srv = std::make_unique<ox_server>();
    srv->context = context;
    srv->name = name;
    std::string reason;
    int r = socket_path(srv->name, true, &srv->path, &reason);
    if (r < 0) return say(reason, -r);
    srv->lock_path = srv->path + ".lock";
    srv->lock_fd = open(srv->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (srv->lock_fd < 0)
        return say("can't open " + srv->lock_path + ": " + strerror(errno), errno);
    // The kernel lets go of this lock when the holder's descriptor closes, even after a crash, so
    // a lock file left on disk does not block the name by itself.
    if (flock(srv->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        pid_t pid = err == EWOULDBLOCK ? pid_in_lock(srv->lock_fd) : 0;
        close(srv->lock_fd);
        srv->lock_fd = -1;
        if (err != EWOULDBLOCK)
            return say("can't lock " + srv->lock_path + ": " + strerror(err), err);
        return say("the name \"" + srv->name + "\" is served by pid " + std::to_string(pid),
                   EADDRINUSE);
    }
    char pid_text[32];
    int len = snprintf(pid_text, sizeof(pid_text), "%d\n", int(getpid()));
    // A failure here is only a warning: the lock is what keeps the name, and the pid is just for
    // the message another daemon prints.
    if (ftruncate(srv->lock_fd, 0) != 0 || pwrite(srv->lock_fd, pid_text, size_t(len), 0) != len)
        ox_log_warn(&log_host, "can't write the pid into %s", srv->lock_path.c_str());
    // Holding the lock, nobody else serves the name; but a daemon that
    // does not take the lock might, so ask the socket before replacing it.
    int probe = connect_to(srv->path);
    if (probe >= 0) {
        pid_t pid = 0;
        uid_t uid = 0;
        peer_of(probe, &pid, &uid);
        close(probe);
        close(srv->lock_fd);
        srv->lock_fd = -1;
        return say("the name \"" + srv->name + "\" is served by pid " + std::to_string(pid),
                   EADDRINUSE);
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is left alone.
    if (lstat(srv->path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            close(srv->lock_fd);
            return say(srv->path + " exists and is not a socket", EEXIST);
        }
        ox_log_info(&log_host, "replacing the stale socket %s", srv->path.c_str());
        // bind fails with EADDRINUSE on a path that exists, even if nobody listens there any more.
        unlink(srv->path.c_str());
    }
    if (int l = listen_on(srv.get(), &reason); l < 0) {
        close(srv->lock_fd);
        return say(reason, -l);
    }
    return start_serving(std::move(srv));
}

// Takes no lock, probes nothing and removes nothing, since the socket was set up by whoever handed
// it over. On failure `fd` is left open for the caller; on success it is the server's, and
// server_free closes it.
OX_API ox_server *ox_context_serve_socket(ox_context *context, const char *name, int fd, char *why,
                                          size_t why_size) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    auto say = refusal(why, why_size);
    if (std::string reason; int r = can_serve(context, name, &reason)) return say(reason, -r);
    if (char reason[160]; ox_remote_check_name(name, reason, sizeof(reason)) < 0)
        return say(reason, EINVAL);
    std::string path;
    if (int r = check_handed_socket(fd, &path); r < 0) {
        const std::string what = "descriptor " + std::to_string(fd);
        if (r == -ENOTSOCK) return say(what + " is not a socket", ENOTSOCK);
        if (r == -EPROTOTYPE)
            return say(what + " is not a SOCK_SEQPACKET Unix-domain socket", EPROTOTYPE);
        return say(what + " is not listening", EINVAL);
    }
    // on_listen accepts until it is told there is nobody left, so a blocking socket would hang the
    // main thread there. Close-on-exec keeps the socket out of programs the daemon starts.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return say("can't set up descriptor " + std::to_string(fd) + ": " + strerror(errno), errno);
    auto srv = std::make_unique<ox_server>();
    srv->context = context;
    srv->name = name;
    srv->path = path;
    srv->listen_fd = fd;
    srv->handed = true;
    return start_serving(std::move(srv));
}

// A null server is accepted, as server_free returns at once on it.
OX_API void ox_server_destroy(ox_server *server) {
    OX_CHECK_MAIN();
    server_free(server);
}
