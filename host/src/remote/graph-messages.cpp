// [any] Reading the messages that describe a daemon's graph.
#include "remote/graph-messages.h"

#include <cstring>

namespace ox::remote {

namespace {

// Longs are signed on the wire while the records hold unsigned counts; without this test -1 would
// become a huge count. `*out` is left alone on failure.
bool count_field(const message &m, uint32_t k, uint64_t *out) {
    int64_t v = m.l(k);
    if (v < 0) return false;
    *out = uint64_t(v);
    return true;
}

} // namespace

// `m` must have passed decode as a graph-node, because the accessors check neither kind nor count.
// Field numbers start after the Id at 0, so 11 is the eleventh letter of the shape, its 'b'. On
// failure `*out` may be partly filled.
bool read_graph_node(const message &m, ox_graph_node *out, uint32_t (&positions)[64],
                     const char **why) {
    *out = {};
    int32_t id = m.i(2), pid = m.i(5), dir = m.i(6), state = m.i(7);
    int32_t rate = m.i(9), channels = m.i(10);
    if (id <= 0) return *why = "a node has no id", false;
    if (pid < 0) return *why = "a node's client pid is negative", false;
    if (dir != 0 && dir != 1) return *why = "a node's direction is neither input nor output", false;
    if (state < -1 || state > 3) return *why = "a node's state is none", false;
    if (rate < 0 || rate > OX_GRAPH_RATE_MAX) return *why = "a node's rate is out of range", false;
    if (channels < 0 || channels > 64) return *why = "a node has more than 64 channels", false;
    uint32_t size;
    const uint8_t *pos = m.bytes(11, &size);
    // Each position takes 4 bytes, so 64 of them make 256 bytes, just what `positions` holds. The
    // memcpy below relies on this bound.
    if (size % 4 != 0 || size / 4 > 64)
        return *why = "a node's positions are cut or too many", false;
    // A node may leave its positions out whatever its channel count; if it sends them, 6 channels
    // need exactly 24 bytes.
    if (size != 0 && size / 4 != uint32_t(channels))
        return *why = "a node's positions are not one per channel", false;
    memcpy(positions, pos, size);
    if (!count_field(m, 13, &out->cycles) || !count_field(m, 14, &out->xruns) ||
        !count_field(m, 15, &out->process_mean_ns) || !count_field(m, 16, &out->process_max_ns) ||
        !count_field(m, 17, &out->process_count))
        return *why = "a node's count is negative", false;
    // A mean equal to the largest passes, which covers a node with both at 0.
    if (out->process_mean_ns > out->process_max_ns)
        return *why = "a node's mean process time is above its largest", false;
    out->id = uint32_t(id);
    out->name = m.s(3);
    out->media_class = m.s(4);
    out->client_pid = pid;
    out->direction = dir;
    out->state = state;
    out->format = uint32_t(m.i(8));
    out->rate = uint32_t(rate);
    out->channels = uint32_t(channels);
    out->n_position = size / 4;
    // This points into the caller's array, which must live as long as the record. The strings
    // point into the received message instead.
    out->position = out->n_position ? positions : nullptr;
    out->linked_to = m.s(12);
    return true;
}

// Like the other readers, this one needs a message that decode accepted as its kind.
bool read_graph_link(const message &m, ox_graph_link *out, const char **why) {
    int32_t from = m.i(2), to = m.i(4);
    if (from < 0 || to < 0) return *why = "a link's node id is negative", false;
    // One end may be 0: from 5 to 0 passes, from 0 to 0 does not.
    if (from == 0 && to == 0) return *why = "a link joins no node", false;
    *out = {uint32_t(from), m.s(3), uint32_t(to), m.s(5)};
    return true;
}

bool read_graph_end(const message &m, ox_graph_info *out, uint32_t *more, const char **why) {
    *out = {};
    int32_t next = m.i(2), pid = m.i(4), rate = m.i(5), quantum = m.i(6);
    if (next < 0) return *why = "the graph's next node id is negative", false;
    // Unlike a node's client pid, which may be 0, the daemon's own must be positive.
    if (pid <= 0) return *why = "the daemon's pid is none", false;
    if (rate < OX_GRAPH_RATE_MIN || rate > OX_GRAPH_RATE_MAX)
        return *why = "the graph's rate is out of range", false;
    if (quantum < OX_GRAPH_QUANTUM_MIN || quantum > OX_GRAPH_QUANTUM_MAX)
        return *why = "the graph's quantum is out of range", false;
    if (!count_field(m, 7, &out->cycles) || !count_field(m, 8, &out->late_cycles) ||
        !count_field(m, 9, &out->busy_mean_ns) || !count_field(m, 10, &out->busy_max_ns) ||
        !count_field(m, 11, &out->busy_cycles))
        return *why = "a count of the graph is negative", false;
    if (out->busy_mean_ns > out->busy_max_ns)
        return *why = "the graph's mean busy time is above its largest", false;
    // Nothing can fail from here on, so `*more` is written only when the whole message was good.
    out->name = m.s(3);
    out->pid = pid;
    out->rate = uint32_t(rate);
    out->quantum = uint32_t(quantum);
    *more = uint32_t(next);
    return true;
}

} // namespace ox::remote
