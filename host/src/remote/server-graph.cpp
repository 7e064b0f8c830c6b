// [main] The daemon's answer to `graph`: a page of its nodes, in id order,
// each with its links, then the graph's own figures (graph-end), read from
// what the data thread publishes (counters and the last second's times).
#include <algorithm>
#include <memory>
#include <unistd.h>
#include <vector>

#include "node.h"
#include "remote/protocol.h"
#include "remote/server-graph.h"

namespace ox::remote {

namespace {

// The links of a linked stream: a player's into the sink it feeds; a
// monitor's from the sink it copies; a sink's from the daemon's playback
// source (what it gets while no player plays), and another output's into
// the daemon's discarding of it. What is no node of the graph has id 0 and
// is named by its text.
template <class F>
void links_of(const ox_stream *s, F &&fn) {
    if (!s->linked) return;
    if (is_player(s)) {
        for (const ox_stream *o : s->context->streams)
            if (o->node_id == s->feeds_id) fn(s->node_id, node_name(s), o->node_id, node_name(o));
    } else if (s->is_monitor && s->monitor_of != nullptr) {
        fn(s->monitor_of->node_id, node_name(s->monitor_of), s->node_id, node_name(s));
    } else if (s->direction == KEL_DIRECTION_INPUT) {
        fn(0u, s->source_text.c_str(), s->node_id, node_name(s));
    } else {
        fn(s->node_id, node_name(s), 0u, s->source_text.c_str());
    }
}

} // namespace

void answer_graph(ox_context *ctx, const char *name, int32_t seq, uint32_t after,
                  const std::function<void(builder &)> &send) {
    std::vector<ox_stream *> page;
    for (ox_stream *s : ctx->streams)
        if (s->node_id > after && !s->destroying) page.push_back(s);
    std::sort(page.begin(), page.end(),
              [](const ox_stream *a, const ox_stream *b) { return a->node_id < b->node_id; });
    uint32_t more = 0;
    if (page.size() > graph_page) {
        page.resize(graph_page);
        more = page.back()->node_id;
    }
    for (ox_stream *s : page) {
        ox_node_info info;
        node_info_of(s, &info);
        time_figures t = s->process_time.last();
        auto b = std::make_unique<builder>(OP_GRAPH_NODE);
        b->add_int(seq)
            .add_int(int32_t(s->node_id))
            .add_string(info.name)
            .add_string(info.media_class)
            .add_int(info.client_pid)
            .add_int(int32_t(s->direction))
            .add_int(int32_t(s->state))
            .add_int(int32_t(info.format))
            .add_int(int32_t(info.rate))
            .add_int(int32_t(info.channels))
            .add_bytes(info.position, 4 * info.n_position)
            .add_string(info.linked_to)
            .add_long(int64_t(s->cycles.load(std::memory_order_relaxed)))
            .add_long(int64_t(s->late.load(std::memory_order_relaxed)))
            .add_long(int64_t(t.mean_ns))
            .add_long(int64_t(t.max_ns))
            .add_long(int64_t(t.count));
        send(*b);
        links_of(s, [&](uint32_t from, const char *from_text, uint32_t to, const char *to_text) {
            auto l = std::make_unique<builder>(OP_GRAPH_LINK);
            l->add_int(seq)
                .add_int(int32_t(from))
                .add_string(from_text)
                .add_int(int32_t(to))
                .add_string(to_text);
            send(*l);
        });
    }
    graph *g = &ctx->graph;
    time_figures busy = g->busy.last();
    auto b = std::make_unique<builder>(OP_GRAPH_END);
    b->add_int(seq)
        .add_int(int32_t(more))
        .add_string(name)
        .add_int(int32_t(getpid()))
        .add_int(int32_t(g->rate))
        .add_int(int32_t(g->quantum.load(std::memory_order_relaxed)))
        .add_long(int64_t(g->cycles_done.load(std::memory_order_relaxed)))
        .add_long(int64_t(g->late_cycles.load(std::memory_order_relaxed)))
        .add_long(int64_t(busy.mean_ns))
        .add_long(int64_t(busy.max_ns))
        .add_long(int64_t(busy.count));
    send(*b);
}

} // namespace ox::remote
