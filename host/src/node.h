// A stream as a node of the graph: what stream.cpp (a stream's state and the
// public API) and link.cpp (negotiation, buffers, linking) share, and what
// the context and the control seam call. Every function is [main].
#pragma once

#include "objects.h"

namespace ox {

// ---- stream.cpp ----------------------------------------------------------------
// Frees a stream whose destruction has been announced.
void stream_release(ox_stream *s);

// Emits to the stream's listeners. False when a listener destroyed the
// stream: the caller must not touch it any more.
template <class F>
bool emit_stream(ox_stream *s, F &&f) {
    s->emitting++;
    emit<ox_stream_events>(&s->listeners, 0, f);
    s->emitting--;
    if (!s->destroying) return true;
    if (s->emitting == 0) stream_release(s);
    return false;
}

// Moves the stream to `state` and tells its listeners (the daemon first, of
// a failure). False when a listener destroyed the stream.
bool set_state(ox_stream *s, ox_stream_state state, const char *error);
// Logs the reason and moves the stream to the error state.
void fail_stream(ox_stream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Moves a stream to `state` (a linked one is served only while streaming),
// delivered as state_changed.
void stream_force_state(ox_stream *stream, ox_stream_state state, const char *error);
// The stream's core went away: unlinked, and unconnected unless in error.
void stream_core_gone(ox_stream *stream);

// ---- link.cpp ------------------------------------------------------------------
// "node.name" of the stream, else its stream name.
const char *node_name(const ox_stream *s);
// Tells the daemon that the node failed.
void emit_node_failed(const ox_stream *s, const char *error);
// Copies the process callbacks of the stream's listeners for the data thread.
void snapshot_calls(ox_stream *s);
// The deferred half of connect: read the offer, then link.
void negotiate(ox_stream *s);
// Takes the stream off the graph, frees its buffers, source and tap, and
// reports what it received (node_unlinked). Nothing when it is not linked.
void unlink_stream(ox_stream *s);

} // namespace ox
