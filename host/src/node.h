// A stream as a node of the graph: what stream.cpp (a stream's state and the
// public API) and link.cpp (negotiation, buffers, linking) share, and what
// the context and the control seam call. Every function is [main].
#pragma once

#include <algorithm>
#include <vector>

#include "objects.h"

namespace ox {

// Calls `fn` for each stream of the context that is still there when its turn
// comes: `fn` may destroy any stream, so the walk goes over a copy and skips
// those gone.
template <class F>
void for_each_live_stream(ox_context *ctx, F &&fn) {
    std::vector<ox_stream *> streams = ctx->streams;
    for (ox_stream *s : streams)
        if (std::find(ctx->streams.begin(), ctx->streams.end(), s) != ctx->streams.end()) fn(s);
}

// ---- stream.cpp ----------------------------------------------------------------
// Emits to the stream's listeners. False when a listener destroyed the
// stream: the caller must not touch it any more.
template <class F>
bool emit_stream(ox_stream *s, F &&f) {
    hold<ox_stream> keep(s);
    emit<ox_stream_events>(&s->listeners, 0, f);
    return keep.alive();
}

// Moves the stream to `state` and tells its listeners (the daemon first, of
// a failure). False when a listener destroyed the stream.
bool set_state(ox_stream *s, ox_stream_state state, const char *error);
// Logs the reason and moves the stream to the error state. False when a
// listener destroyed the stream.
bool fail_stream(ox_stream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Moves a stream to `state` (a linked one is served only while streaming),
// delivered as state_changed.
void stream_force_state(ox_stream *stream, ox_stream_state state, const char *error);
// The stream's core went away: unlinked, and unconnected unless in error.
void stream_core_gone(ox_stream *stream);

// ---- link.cpp ------------------------------------------------------------------
// "node.name" of the stream, else its stream name.
const char *node_name(const ox_stream *s);
// What the graph's events tell of the stream's node (its strings are the
// stream's own).
void node_info_of(const ox_stream *s, ox_node_info *info);
// Logs a line about the stream's node on "ox.graph", named as every such line
// is: by id and name, so that with several sinks the right one is seen.
#define ox_node_log(lev, s, fmt, ...)                                                              \
    ox_hlog((lev), ::ox::log_graph, "node %u \"%s\": " fmt, (s)->node_id, ::ox::node_name(s),      \
            __VA_ARGS__)
// Tells the daemon that the node failed.
void emit_node_failed(const ox_stream *s, const char *error);
// Copies the process callbacks of the stream's listeners for the data thread.
void snapshot_calls(ox_stream *s);
// The deferred half of connect: read the offer, then link.
void negotiate(ox_stream *s);
// Takes the stream off the graph, frees its buffers, source and tap, and
// reports what it received (node_unlinked). Nothing when it is not linked.
void unlink_stream(ox_stream *s);
// Where an input stream's audio is recorded: the context's "record.file"
// for the first, with "-ID" before the extension for every later one; empty
// when the context records nothing.
std::string record_path_of(ox_stream *s);
// Frees what a link that did not complete left to a stream that is not
// linked (buffers, source, tap); the buffers' remove_buffer events go first.
void free_link(ox_stream *s);

} // namespace ox
