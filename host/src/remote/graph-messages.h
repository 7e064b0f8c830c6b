// The messages that describe a daemon's graph (graph-node, graph-link,
// graph-end), read into the records of daemon.h with every field checked
// against what the graph can hold.
#pragma once

#include <cstdint>

#include "ombrix/daemon.h"
#include "remote/protocol.h"

namespace ox::remote {

// Each fills `out` from a checked message of its kind (its strings and
// positions point into `m`), or returns false with the reason in `*why`.
// `positions` holds the node's channel positions.
bool read_graph_node(const message &m, ox_graph_node *out, uint32_t (&positions)[64],
                     const char **why);
bool read_graph_link(const message &m, ox_graph_link *out, const char **why);
// `*more`: the id of the last node described when more follow, else 0.
bool read_graph_end(const message &m, ox_graph_info *out, uint32_t *more, const char **why);

} // namespace ox::remote
