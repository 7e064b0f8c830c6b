// What a graph takes: its rate and frames per cycle, with their defaults,
// and the largest buffer one of its streams gets. The command line, the
// context and the playback source all take them from here. Plain numbers, so
// that a help text can spell them (OX_GRAPH_STR).
#pragma once

#define OX_GRAPH_RATE_MIN 1
#define OX_GRAPH_RATE_MAX 768000 // also the highest rate a stream is served at
#define OX_GRAPH_RATE_DEFAULT 48000
#define OX_GRAPH_QUANTUM_MIN 32
#define OX_GRAPH_QUANTUM_MAX 8192
#define OX_GRAPH_QUANTUM_DEFAULT 1024
// A cycle of the largest quantum, 64 channels of 8-byte samples, at four
// times the graph's rate: 16 MiB.
#define OX_GRAPH_BUFFER_MAX_BYTES (16ull << 20)
// The longest run "graph.duration" asks for, in seconds (about 32 years):
// its frames at the highest rate stay exact in a double.
#define OX_GRAPH_DURATION_MAX_S 1e9

#define OX_GRAPH_STR_(x) #x
// A limit as a string literal: OX_GRAPH_STR(OX_GRAPH_RATE_MAX) is "768000".
#define OX_GRAPH_STR(x) OX_GRAPH_STR_(x)
