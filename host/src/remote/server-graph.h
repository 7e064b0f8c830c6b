// [main] The daemon's answer to a client's `graph` request.
#pragma once

#include <cstdint>
#include <functional>

#include "remote/protocol.h"

struct ox_context;

namespace ox::remote {

// Sends, through `send`, the graph-node messages of the nodes of `ctx` whose
// id is above `after` (at most graph_page of them, in id order), each
// followed by its graph-link messages, then graph-end naming the daemon
// `name` and saying where the next page starts.
void answer_graph(ox_context *ctx, const char *name, int32_t seq, uint32_t after,
                  const std::function<void(builder &)> &send);

} // namespace ox::remote
