// [main] Requests that need no core of a daemon (its counts, its graph), each
// over a connection of its own: greeted, asked, every answer checked, closed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "internal.h"
#include "ombrix/daemon.h"
#include "remote/connection.h"
#include "remote/graph-messages.h"
#include "remote/protocol.h"

namespace ox::remote {

namespace {

// How long a request waits for each of the daemon's answers.
constexpr int answer_timeout_ms = 5000;

class query {
  public:
    query() : buf_(new uint64_t[(max_message + 8) / 8 + 1]) {}
    query(const query &) = delete;
    query &operator=(const query &) = delete;
    ~query() {
        if (fd_ >= 0) close(fd_);
    }

    // Connects to the daemon serving `name` and greets it as `program`.
    int open(const char *name, const char *program) {
        std::string path, reason;
        int r = socket_path(name, false, &path, &reason);
        if (r < 0) return fail(r == -EINVAL ? r : -ECONNREFUSED, reason);
        fd_ = connect_to(path);
        if (fd_ < 0) {
            int err = fd_;
            return fail(err, err == -ECONNREFUSED
                                 ? "nobody serves \"" + std::string(name) + "\""
                                 : "can't connect to " + path + ": " + strerror(-err));
        }
        builder hello(OP_HELLO);
        hello.add_int(int32_t(protocol_version)).add_int(int32_t(getpid())).add_string(program);
        return ask(hello, {OP_WELCOME});
    }

    // Sends `b` and waits for a message of one of the kinds `want` (which
    // `last` holds then); an error message of the daemon is its failure.
    int ask(builder &b, std::initializer_list<uint32_t> want) {
        int size = b.finish();
        if (size < 0) return fail(size, "a request did not fit a message");
        if (int s = send(fd_, b.data(), size_t(size)); s < 0)
            return fail(s, std::string("can't send: ") + strerror(-s));
        return next(want);
    }

    // Waits for the next message, which must be of one of the kinds `want`.
    int next(std::initializer_list<uint32_t> want) {
        auto *bytes = reinterpret_cast<uint8_t *>(buf_.get());
        for (;;) {
            pollfd pf{fd_, POLLIN, 0};
            int w = poll(&pf, 1, answer_timeout_ms);
            if (w == 0) return fail(-ETIMEDOUT, "the daemon did not answer within 5 s");
            if (w < 0 && errno == EINTR) continue;
            packet p;
            const char *why_not = "unreadable";
            int n = receive(fd_, bytes, &p, &why_not);
            if (n == -EAGAIN) continue;
            if (n == 0 || n == -ECONNRESET) return fail(-ECONNRESET, "the daemon hung up");
            if (n < 0) return fail(n, n == -EMSGSIZE ? why_not : strerror(-n));
            uint32_t version = 0;
            int d = decode(bytes, p.size, p.n_fds, direction::to_client, &last, &version, &why_not);
            close_fds(&p); // no answer to a request carries descriptors
            if (d == -EPROTONOSUPPORT) {
                char text[128];
                snprintf(text, sizeof(text),
                         "the daemon speaks protocol version %u; this client speaks version %u",
                         version, protocol_version);
                return fail(d, text);
            }
            if (d < 0)
                return fail(d, std::string("the daemon sent a malformed ") + op_name(last.op) +
                                   " message: " + why_not);
            if (last.op == OP_ERROR) {
                int res = last.i(2) < 0 ? last.i(2) : -EIO;
                // a daemon refuses a greeting of another version so
                return fail(res, last.s(3));
            }
            for (uint32_t op : want)
                if (last.op == op) return 0;
            return fail(-EBADMSG, std::string("the daemon sent ") + op_name(last.op) + " where " +
                                      op_name(*want.begin()) + " was due");
        }
    }

    int fail(int res, const std::string &text) {
        why = text;
        return res;
    }

    message last{};
    std::string why;

  private:
    std::unique_ptr<uint64_t[]> buf_;
    int fd_ = -1;
};

void say(const query &q, char *why, size_t why_size) {
    if (why != nullptr && why_size > 0) snprintf(why, why_size, "%s", q.why.c_str());
}

// Reads one page of the graph (the nodes after `after`) into `events`; `*more`
// says where the next one starts (0: none).
int read_page(query &q, int32_t seq, uint32_t after, const ox_graph_events *events, void *data,
              uint32_t *more, ox_graph_info *info) {
    builder req(OP_GRAPH);
    req.add_int(seq).add_int(int32_t(after));
    // the answer is a run of messages: node and link ones, then the end
    const std::initializer_list<uint32_t> answers = {OP_GRAPH_NODE, OP_GRAPH_LINK, OP_GRAPH_END};
    int r = q.ask(req, answers);
    uint32_t previous = after;
    for (;;) {
        if (r < 0) return r;
        const message &m = q.last;
        const char *why = nullptr;
        if (m.i(1) != seq) return q.fail(-EBADMSG, "the daemon answered another request");
        if (m.op == OP_GRAPH_END) {
            if (!read_graph_end(m, info, more, &why)) return q.fail(-EBADMSG, why);
            if (*more != 0 && *more <= after)
                return q.fail(-EBADMSG, "the daemon's next page does not move on");
            return 0;
        }
        if (m.op == OP_GRAPH_NODE) {
            ox_graph_node node;
            uint32_t positions[64];
            if (!read_graph_node(m, &node, positions, &why)) return q.fail(-EBADMSG, why);
            if (node.id <= previous)
                return q.fail(-EBADMSG, "the daemon's nodes are not in id order");
            previous = node.id;
            if (events->node) events->node(data, &node);
        } else {
            ox_graph_link link;
            if (!read_graph_link(m, &link, &why)) return q.fail(-EBADMSG, why);
            if (events->link) events->link(data, &link);
        }
        r = q.next(answers);
    }
}

} // namespace

} // namespace ox::remote

using namespace ox;
using namespace ox::remote;

OX_API int ox_remote_get_stats(const char *name, ox_remote_stats *stats) {
    OX_CHECK_MAIN();
    if (name == nullptr || stats == nullptr) return -EINVAL;
    query q;
    int r = q.open(name, "stats");
    if (r < 0) return r;
    builder req(OP_STATS);
    req.add_int(1);
    r = q.ask(req, {OP_STATS_REPLY});
    if (r < 0) return r;
    uint64_t *out[] = {&stats->properties,   &stats->cores,      &stats->streams, &stats->buffers,
                       &stats->modules,      &stats->clients,    &stats->nodes,   &stats->regions,
                       &stats->region_bytes, &stats->descriptors};
    for (uint32_t k = 0; k < 10; k++)
        *out[k] = uint64_t(q.last.l(2 + k));
    return 0;
}

OX_API int ox_remote_get_graph(const char *name, const ox_graph_events *events, void *data,
                               char *why, size_t why_size) {
    OX_CHECK_MAIN();
    if (name == nullptr || events == nullptr) return -EINVAL;
    query q;
    int r = q.open(name, "graph");
    uint32_t after = 0, more = 0;
    ox_graph_info info{};
    for (int32_t seq = 1; r == 0; seq++) {
        r = read_page(q, seq, after, events, data, &more, &info);
        if (r == 0 && more == 0) break;
        after = more;
    }
    if (r < 0) {
        say(q, why, why_size);
        return r;
    }
    if (events->info) events->info(data, &info);
    return 0;
}
