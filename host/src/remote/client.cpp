// [main] A client's side: a core connected to a daemon, the streams it
// creates there (negotiated by the daemon), their shared buffers once the
// daemon links them, and the end of the connection, announced to the core's
// listeners as the daemon going away.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "node.h"
#include "remote/connection.h"
#include "remote/protocol.h"
#include "remote/shm.h"

namespace ox::remote {

// How long a client waits for the daemon's answer to a request.
constexpr int reply_timeout_ms = 5000;

struct connection {
    ox_core *core = nullptr;
    std::string name;
    int fd = -1;
    bool open = false; // greeted and welcomed
    bool dead = false; // the daemon went away
    bool welcomed = false;
    std::string refused; // the daemon's reason when it refused us
    uint32_t next_id = 1;
    std::vector<ox_stream *> streams;
};

namespace {

void on_readable(connection *conn);

// Tells everyone concerned that the daemon went away, in order: the core's
// error, its streams unconnected, the proxy's destroy.
void lose(connection *conn) {
    ox_core *core = conn->core;
    ox_context *ctx = core->context;
    auto alive = [ctx, core] {
        return std::find(ctx->cores.begin(), ctx->cores.end(), core) != ctx->cores.end() &&
               !core->destroying;
    };
    std::string name = conn->name;
    std::string text = "connection to " + name + " lost";
    emit<ox_core_events>(&core->core_listeners, 0, [&](const ox_core_events *ev, void *data) {
        if (ev->error) ev->error(data, OX_CORE_OBJECT_ID, 0, -EPIPE, text.c_str());
    });
    if (alive())
        for_each_live_stream(ctx, [core](ox_stream *s) {
            if (s->core == core) stream_core_gone(s);
        });
    if (ctx->lost_remote.empty()) ctx->lost_remote = name;
    if (alive()) core_free(core);
}

void mark_dead(connection *conn) {
    if (conn->dead) return;
    conn->dead = true;
    loop_remove_fd(conn->core->context->loop, conn->fd);
    if (conn->open) loop_defer(conn->core->context->loop, conn, [conn] { lose(conn); });
}

int send_msg(connection *conn, builder &b) {
    if (conn->dead) return -EPIPE;
    int size = b.finish();
    if (size < 0) return size;
    for (int tries = 0;; tries++) {
        int r = send(conn->fd, b.data(), size_t(size));
        if (r != -EAGAIN || tries == 50) {
            if (r < 0 && r != -EMSGSIZE) mark_dead(conn);
            return r;
        }
        pollfd pf{conn->fd, POLLOUT, 0};
        poll(&pf, 1, 100);
    }
}

// Reads and handles messages until `done` holds, the daemon goes or the time
// is up. Handlers run inside: they may destroy streams.
template <class F>
bool wait_until(connection *conn, F &&done, int timeout_ms = reply_timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (conn->dead) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd pf{conn->fd, POLLIN, 0};
        if (poll(&pf, 1, int(left)) > 0) on_readable(conn);
    }
    return true;
}

ox_stream *stream_of(connection *conn, uint32_t id) {
    for (ox_stream *s : conn->streams)
        if (s->remote != nullptr && s->remote->id == id) return s;
    return nullptr;
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Lets go of a linked node's shared memory and wake-ups.
void release_region(ox_stream *s) {
    remote_stream *rs = s->remote;
    counts().buffers.fetch_sub(s->n_buffers, std::memory_order_relaxed);
    munmap(s->mem, s->mem_size);
    close_fd(&s->memfd);
    close_fd(&rs->wake_fd);
    close_fd(&rs->answer_fd);
    s->mem = nullptr;
    s->n_buffers = 0;
    rs->shm = nullptr;
    s->ready.clear();
    s->queued.clear();
}

// With "record.file", what an input stream is handed is recorded here as a
// daemon records its sinks: through a tap, on the context's taps' reader.
// False when the recording can't be made: the stream failed, its region
// released.
bool open_recording(ox_stream *s) {
    if (s->direction != KEL_DIRECTION_INPUT) return true;
    std::string path = record_path_of(s);
    if (path.empty()) return true;
    char why[256] = "";
    s->tap = ox_tap_new(s->context->taps, &s->fmt, s->max_frames, path.c_str(), why, sizeof(why));
    if (s->tap != nullptr) return true;
    release_region(s);
    fail_stream(s, "can't record: %s", why); // the reason names the file
    return false;
}

// A node the daemon linked: its memory mapped, its buffers set up, and from
// now on woken by the daemon.
void take_linked(connection *conn, const message &m, packet *p) {
    ox_stream *s = stream_of(conn, uint32_t(m.i(1)));
    if (s == nullptr || s->linked || s->state == OX_STREAM_STATE_ERROR) {
        // gone meanwhile, or a repeat
        close_fds(p);
        return;
    }
    remote_stream *rs = s->remote;
    uint32_t npos = 0;
    const uint8_t *pos = m.bytes(8, &npos);
    uint32_t n_buffers = uint32_t(m.i(10)), plane = uint32_t(m.i(11)), max_size = uint32_t(m.i(12));
    uint64_t region = uint64_t(m.l(13));
    uint32_t frame_size = uint32_t(m.i(14)), max_frames = uint32_t(m.i(15));
    const char *why = nullptr;
    void *mem = nullptr;
    if (npos % 4 != 0 || npos / 4 > 64 || (npos != 0 && npos / 4 != uint32_t(m.i(7))))
        why = "the channel positions do not match the channels";
    else if (n_buffers > MAX_BUFFERS || frame_size == 0 ||
             uint64_t(max_frames) * frame_size > max_size)
        why = "the buffers' sizes do not agree";
    else if (!is_eventfd(p->fds[1]) || !is_eventfd(p->fds[2]))
        why = "its wake-ups are not eventfds";
    else if (shm_map(p->fds[0], size_t(region), n_buffers, plane, max_size, &mem, &why) < 0)
        mem = nullptr;
    if (why != nullptr) {
        close_fds(p);
        fail_stream(s, "the daemon's buffers can't be used: %s", why);
        return;
    }
    auto *h = static_cast<shm_header *>(mem);
    rs->shm = h;
    rs->wake_fd = p->fds[1];
    rs->answer_fd = p->fds[2];
    p->n_fds = 0; // kept
    rs->daemon_id = uint32_t(m.i(2));
    rs->name = m.s(3);
    s->memfd = p->fds[0];
    s->mem = mem;
    s->mem_size = size_t(region);
    s->frame_size = frame_size;
    s->max_frames = max_frames;
    memset(&s->fmt, 0, sizeof(s->fmt));
    s->fmt.format = uint32_t(m.i(5));
    s->fmt.rate = uint32_t(m.i(6));
    s->fmt.channels = uint32_t(m.i(7));
    s->fmt.has_position = npos > 0;
    memcpy(s->fmt.position, pos, npos);
    s->source_text = m.s(9);
    for (uint32_t i = 0; i < n_buffers; i++) {
        stream_buffer &b = s->buffers[i];
        b.chunk = {};
        b.data.type = KEL_DATA_MemFd;
        b.data.flags = KEL_DATA_FLAG_READWRITE;
        b.data.fd = s->memfd;
        b.data.mapoffset = uint32_t(h->header_size + size_t(plane) * i);
        b.data.maxsize = max_size;
        b.data.data = static_cast<uint8_t *>(mem) + h->header_size + size_t(plane) * i;
        // the chunk lives in the shared memory, written by the daemon
        b.data.chunk = &h->buffers[i].chunk;
        b.kb = {0, 1, nullptr, &b.data};
        b.ob = {&b.kb, nullptr, 0, 0, 0};
        b.with_consumer.store(false);
    }
    s->n_buffers = n_buffers;
    counts().buffers.fetch_add(n_buffers, std::memory_order_relaxed);
    s->ready.clear();
    s->queued.clear();
    if (!open_recording(s)) return;
    for (uint32_t i = 0; i < n_buffers; i++) {
        ox_buffer *b = &s->buffers[i].ob;
        if (!emit_stream(s, [&](const ox_stream_events *ev, void *d) {
                if (ev->add_buffer) ev->add_buffer(d, b);
            }))
            return;
    }
    snapshot_calls(s);
    s->linked = true;
    rs->finished = false;
    s->active.store(true, std::memory_order_release);
    graph *g = &s->context->graph;
    // A context that runs a clock of its own serves remote nodes on its main
    // loop; one without runs them on its data thread when asked.
    rs->on_data_thread = g->driven && g->running && (s->flags & OX_STREAM_FLAG_RT_PROCESS);
    if (rs->on_data_thread)
        graph_send(g, graph_cmd::ADD, s);
    else
        loop_add_fd(s->context->loop, rs->wake_fd, [s] { client_cycle(s, true); });
    ox_node_info info{};
    info.id = rs->daemon_id;
    info.name = rs->name.c_str();
    info.media_class = m.s(4);
    info.format = s->fmt.format;
    info.rate = s->fmt.rate;
    info.channels = s->fmt.channels;
    info.position = s->fmt.has_position ? s->fmt.position : nullptr;
    info.n_position = s->fmt.has_position ? s->fmt.channels : 0;
    info.linked_to = s->source_text.c_str();
    emit<ox_context_events>(&s->context->listeners, 0, [&](const ox_context_events *ev, void *d) {
        if (ev->node_linked) ev->node_linked(d, &info);
    });
    auto b = std::make_unique<builder>(OP_NODE_READY);
    b->add_int(int32_t(rs->id));
    send_msg(conn, *b);
}

void take_unlinked(connection *conn, const message &m) {
    ox_stream *s = stream_of(conn, uint32_t(m.i(1)));
    if (s == nullptr) return;
    remote_stream *rs = s->remote;
    for (int k = 0; k < 9; k++)
        rs->stats[k] = uint64_t(m.l(4 + k));
    rs->rate = uint32_t(m.i(13));
    rs->channels = uint32_t(m.i(14));
    uint32_t size = 0;
    const uint8_t *peaks = m.bytes(15, &size);
    rs->n_peaks = std::min(size / uint32_t(sizeof(double)), 64u);
    memcpy(rs->peaks, peaks, rs->n_peaks * sizeof(double));
    rs->have_stats = true;
}

// The daemon handed the node its duration's frames. Once every linked input
// node of the context has had them, the run's end is announced as a
// one-process run announces it; true when it was.
bool take_finished(connection *conn, const message &m) {
    ox_stream *s = stream_of(conn, uint32_t(m.i(1)));
    if (s == nullptr || !s->linked || s->remote->finished) return false;
    s->remote->finished = true;
    ox_context *ctx = s->context;
    for (const ox_stream *o : ctx->streams)
        if (o->remote != nullptr && o->linked && o->direction == KEL_DIRECTION_INPUT &&
            !o->remote->finished)
            return false;
    hold<ox_context> keep(ctx);
    emit<ox_context_events>(&ctx->listeners, 0, [](const ox_context_events *ev, void *d) {
        if (ev->playback_end) ev->playback_end(d);
    });
    return true;
}

void take_state(connection *conn, const message &m) {
    ox_stream *s = stream_of(conn, uint32_t(m.i(1)));
    int32_t state = m.i(2);
    if (s == nullptr) return;
    // only what the client cannot know itself: the daemon's verdict on the
    // format, its linking and its failures
    bool connected = s->state == OX_STREAM_STATE_CONNECTING || s->state == OX_STREAM_STATE_PAUSED ||
                     s->state == OX_STREAM_STATE_STREAMING;
    if (!connected) return;
    if (state == OX_STREAM_STATE_ERROR) {
        const char *error = m.s(3);
        fail_stream(s, "%s", *error ? error : "the daemon failed the stream");
    } else if (state == OX_STREAM_STATE_UNCONNECTED && *m.s(3) != '\0') {
        // the daemon ended the node (a monitor whose sink left): the reason
        // comes with the state, after the node's counts
        std::string why = m.s(3);
        hold<ox_stream> keep(s);
        client_unlink(s);
        if (!keep.alive()) return;
        loop_cancel(s->context->loop, s);
        set_state(s, OX_STREAM_STATE_UNCONNECTED, why.c_str());
    } else if (state == OX_STREAM_STATE_PAUSED || state == OX_STREAM_STATE_STREAMING) {
        set_state(s, ox_stream_state(state), nullptr);
    }
}

void take_error(connection *conn, const message &m) {
    uint32_t id = uint32_t(m.i(1));
    int32_t res = m.i(2);
    const char *text = m.s(3);
    if (!conn->open) {
        conn->refused = text;
        return;
    }
    ox_stream *s = id != 0 ? stream_of(conn, id) : nullptr;
    if (s != nullptr) {
        fail_stream(s, "%s", text);
        return;
    }
    emit<ox_core_events>(&conn->core->core_listeners, 0, [&](const ox_core_events *ev, void *data) {
        if (ev->error) ev->error(data, id, 0, res < 0 ? res : -EIO, text);
    });
}

// False when the message ended the run: what follows waits for the next
// pass, so that a daemon that ends with the run (its duration over) is not
// reported lost to a client that is winding down.
bool handle(connection *conn, const message &m, packet *p) {
    switch (m.op) {
    case OP_WELCOME: conn->welcomed = true; break;
    case OP_ERROR: take_error(conn, m); break;
    case OP_NODE_STATE: take_state(conn, m); break;
    case OP_NODE_LINKED: take_linked(conn, m, p); break;
    case OP_NODE_UNLINKED: take_unlinked(conn, m); break;
    case OP_NODE_FINISHED: return !take_finished(conn, m);
    case OP_NODE_DONE:
        if (ox_stream *s = stream_of(conn, uint32_t(m.i(1)))) s->remote->done = true;
        break;
    default: break; // a reply nobody waits for
    }
    return true;
}

void on_readable(connection *conn) {
    auto buf = std::make_unique<uint64_t[]>((max_message + 8) / 8 + 1);
    auto *bytes = reinterpret_cast<uint8_t *>(buf.get());
    while (!conn->dead) {
        packet p;
        const char *why = "unreadable";
        int r = receive(conn->fd, bytes, &p, &why);
        if (r == -EAGAIN) return;
        if (r <= 0) {
            if (r < 0 && r != -ECONNRESET)
                ox_log_error(&log_host, "daemon %s: %s", conn->name.c_str(),
                             r == -EMSGSIZE ? why : strerror(-r));
            mark_dead(conn);
            return;
        }
        message m;
        uint32_t version = 0;
        int d = decode(bytes, p.size, p.n_fds, direction::to_client, &m, &version, &why);
        if (d == -EPROTONOSUPPORT) {
            close_fds(&p);
            char text[128];
            snprintf(text, sizeof(text),
                     "the daemon speaks protocol version %u; this client speaks version %u",
                     version, protocol_version);
            conn->refused = text;
            mark_dead(conn);
            return;
        }
        if (d < 0) {
            close_fds(&p);
            ox_log_error(&log_host, "daemon %s sent a malformed %s message: %s; disconnecting",
                         conn->name.c_str(), op_name(m.op), why);
            mark_dead(conn);
            return;
        }
        bool more = handle(conn, m, &p);
        close_fds(&p);
        if (!more) return;
    }
}

// A daemon that went away may have sent the node's counts before it did:
// they are read from what is left on the socket.
void take_last_counts(connection *conn) {
    auto buf = std::make_unique<uint64_t[]>((max_message + 8) / 8 + 1);
    auto *bytes = reinterpret_cast<uint8_t *>(buf.get());
    for (;;) {
        packet p;
        const char *why = "unreadable";
        if (receive(conn->fd, bytes, &p, &why) <= 0) return;
        message m;
        uint32_t version = 0;
        int d = decode(bytes, p.size, p.n_fds, direction::to_client, &m, &version, &why);
        close_fds(&p);
        if (d < 0) return;
        if (m.op == OP_NODE_UNLINKED) take_unlinked(conn, m);
    }
}

} // namespace

int client_open(ox_core *core, const std::string &name) {
    std::string path, why;
    int r = socket_path(name, false, &path, &why);
    if (r == -EINVAL) {
        ox_log_error(&log_host, "can't connect: %s", why.c_str());
        return r;
    }
    if (r < 0) return -ECONNREFUSED; // no directory: nobody serves there
    int fd = connect_to(path);
    if (fd < 0) return fd;
    auto conn = std::make_unique<connection>();
    conn->core = core;
    conn->name = name;
    conn->fd = fd;
    auto hello = std::make_unique<builder>(OP_HELLO);
    hello->add_int(int32_t(protocol_version)).add_int(int32_t(getpid())).add_string("ombrix");
    r = send_msg(conn.get(), *hello);
    connection *c = conn.get();
    if (r == 0 && !wait_until(c, [c] { return c->welcomed; })) r = -ECONNREFUSED;
    if (r < 0) {
        if (!conn->refused.empty()) {
            ox_log_error(&log_host, "can't connect to %s: %s", name.c_str(), conn->refused.c_str());
            r = conn->refused.find("protocol version") != std::string::npos ? -EPROTONOSUPPORT
                                                                            : -ECONNREFUSED;
        } else if (conn->dead) {
            // a daemon refuses another user's connection without a word
            ox_log_error(&log_host, "can't connect to %s: the daemon closed the connection",
                         name.c_str());
        }
        close(fd);
        return r;
    }
    conn->open = true;
    core->remote = conn.release();
    loop_add_fd(core->context->loop, fd, [c] { on_readable(c); });
    return 0;
}

void client_close(ox_core *core) {
    connection *conn = core->remote;
    if (conn == nullptr) return;
    ox_main_loop *loop = core->context->loop;
    loop_cancel(loop, conn);
    if (!conn->dead) loop_remove_fd(loop, conn->fd);
    close(conn->fd);
    // streams still on the core have been told it is gone
    for (ox_stream *s : conn->streams)
        if (s->remote != nullptr) s->remote->conn = nullptr;
    core->remote = nullptr;
    delete conn;
}

void client_negotiate(ox_stream *s) {
    connection *conn = s->core->remote;
    if (conn->dead) {
        fail_stream(s, "the connection to %s is lost", conn->name.c_str());
        return;
    }
    if (s->remote == nullptr) {
        auto *rs = new remote_stream();
        rs->conn = conn;
        rs->id = conn->next_id++;
        const char *monitor = ox_properties_get(s->props, "stream.monitor");
        rs->monitor = monitor != nullptr && strcmp(monitor, "true") == 0;
        s->remote = rs;
        conn->streams.push_back(s);
    }
    remote_stream *rs = s->remote;
    if (!rs->created) {
        auto b = std::make_unique<builder>(OP_NODE_CREATE);
        b->add_int(int32_t(rs->id)).add_string(s->name.c_str()).begin_props();
        const kel_dict *d = &s->props->dict;
        for (uint32_t k = 0; k < d->n_items && k < max_props - 1; k++)
            if (strcmp(d->items[k].key, "graph.duration") != 0)
                b->add_prop(d->items[k].key, d->items[k].value);
        // the daemon counts this run's duration for the node
        if (s->context->duration_s > 0) {
            char text[32];
            snprintf(text, sizeof(text), "%.17g", s->context->duration_s);
            b->add_prop("graph.duration", text);
        }
        b->end_props();
        int r = send_msg(conn, *b);
        if (r < 0) {
            fail_stream(s, "can't create the node on %s: %s", conn->name.c_str(),
                        r == -EMSGSIZE ? "its properties do not fit a message" : strerror(-r));
            return;
        }
        rs->created = true;
    }
    auto b = std::make_unique<builder>(OP_NODE_CONNECT);
    b->add_int(int32_t(rs->id))
        .add_int(int32_t(s->direction))
        .add_int(int32_t(s->target))
        .add_int(int32_t(s->flags))
        .add_pod(s->offer.empty() ? nullptr : reinterpret_cast<const kel_pod *>(s->offer.data()));
    int r = send_msg(conn, *b);
    if (r < 0)
        fail_stream(s, "can't connect the node on %s: %s", conn->name.c_str(),
                    r == -EMSGSIZE ? "its format does not fit a message" : strerror(-r));
}

void client_unlink(ox_stream *s) {
    remote_stream *rs = s->remote;
    connection *conn = rs->conn;
    bool was_linked = s->linked;
    ox_tap_stats tap{};
    int tap_err = 0;
    bool had_tap = false;
    if (s->linked) {
        s->active.store(false, std::memory_order_release);
        if (rs->on_data_thread)
            graph_send(&s->context->graph, graph_cmd::REMOVE, s);
        else
            loop_remove_fd(s->context->loop, rs->wake_fd);
    }
    // the daemon unlinks its side and sends the node's counts
    if (conn != nullptr && !conn->dead && rs->created) {
        auto b = std::make_unique<builder>(s->destroying ? OP_NODE_DESTROY : OP_NODE_DISCONNECT);
        b->add_int(int32_t(rs->id));
        rs->done = false;
        if (send_msg(conn, *b) == 0) wait_until(conn, [rs] { return rs->done; });
        if (s->destroying) rs->created = false;
    }
    if (conn != nullptr && conn->dead && was_linked && !rs->have_stats) take_last_counts(conn);
    if (was_linked) {
        // the daemon has let go of the node: what it handed and nobody took
        // yet is recorded with the rest, and the file closed
        client_take_rest(s);
        had_tap = s->tap != nullptr;
        tap_err = ox_tap_free(s->tap, &tap);
        s->tap = nullptr;
        for (uint32_t i = 0; i < s->n_buffers; i++) {
            ox_buffer *b = &s->buffers[i].ob;
            emit<ox_stream_events>(&s->listeners, 0, [&](const ox_stream_events *ev, void *d) {
                if (ev->remove_buffer) ev->remove_buffer(d, b);
            });
        }
        release_region(s);
        s->linked = false;
        if (had_tap) {
            // the levels are those of what this process was handed
            rs->n_peaks = std::min(tap.channels, 64u);
            for (uint32_t c = 0; c < rs->n_peaks; c++)
                rs->peaks[c] = tap.peak[c] > 0 ? 20.0 * std::log10(tap.peak[c]) : -INFINITY;
            rs->stats[6] += tap.dropped;
        }
        if (tap_err < 0) {
            ox_node_log(KEL_LOG_LEVEL_ERROR, s, "recording failed: %s", tap.why);
            emit_node_failed(s, tap.why);
        } else if (had_tap && tap.dropped > 0) {
            ox_node_log(KEL_LOG_LEVEL_WARN, s,
                        "%" PRIu64 " frames came faster than they could be recorded, and are "
                        "missing from the file",
                        tap.dropped);
        }
        if (uint64_t bad = rs->bad_chunks.load(std::memory_order_relaxed); bad > 0)
            ox_node_log(KEL_LOG_LEVEL_WARN, s,
                        "%" PRIu64 " buffers of the daemon's had a chunk outside the buffer", bad);
        if (rs->have_stats) {
            ox_node_info info{};
            info.id = rs->daemon_id;
            info.name = rs->name.c_str();
            info.format = s->fmt.format;
            info.rate = s->fmt.rate;
            info.channels = s->fmt.channels;
            info.linked_to = s->source_text.c_str();
            ox_node_stats st{};
            st.cycles = rs->stats[0];
            st.buffers = rs->stats[1];
            st.frames = rs->stats[2];
            st.cycles_no_buffer = rs->stats[3];
            st.late_cycles = rs->stats[4];
            st.underruns = rs->stats[5];
            st.dropped = rs->stats[6];
            st.position = rs->stats[7];
            st.length = rs->stats[8];
            st.rate = rs->rate;
            st.channels = rs->channels;
            st.n_peak = rs->n_peaks;
            for (uint32_t c = 0; c < rs->n_peaks; c++)
                st.peak_db[c] = rs->peaks[c];
            rs->have_stats = false;
            emit<ox_context_events>(&s->context->listeners, 0,
                                    [&](const ox_context_events *ev, void *d) {
                                        if (ev->node_unlinked) ev->node_unlinked(d, &info, &st);
                                    });
        }
    }
    // the record goes with the stream or with its connection
    if (s->destroying || conn == nullptr || conn->dead || s->core == nullptr ||
        s->core->destroying) {
        if (conn != nullptr) {
            auto &v = conn->streams;
            v.erase(std::remove(v.begin(), v.end(), s), v.end());
        }
        s->remote = nullptr;
        delete rs;
    }
}

} // namespace ox::remote

using namespace ox;
using namespace ox::remote;

OX_API const char *ox_context_get_lost_remote(ox_context *context) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(context, record_kind::context);
    return context != nullptr && !context->lost_remote.empty() ? context->lost_remote.c_str()
                                                               : nullptr;
}

OX_API int ox_stream_get_monitor_stats(ox_stream *stream, ox_monitor_stats *stats) {
    OX_CHECK_MAIN();
    OX_CHECK_RECORD(stream, record_kind::stream);
    if (stream == nullptr || stats == nullptr || stream->remote == nullptr ||
        !stream->remote->monitor)
        return -EINVAL;
    const remote_stream *rs = stream->remote;
    uint64_t buffers = rs->buffers.load(std::memory_order_acquire);
    if (buffers == 0) return -ENODATA;
    *stats = {};
    stats->buffers = buffers;
    stats->first = rs->first.load(std::memory_order_relaxed);
    stats->lost = rs->lost.load(std::memory_order_relaxed);
    stats->frames = rs->next.load(std::memory_order_relaxed) - stats->first - stats->lost;
    stats->delay_min = rs->delay_min.load(std::memory_order_relaxed);
    stats->delay_max = rs->delay_max.load(std::memory_order_relaxed);
    return 0;
}
