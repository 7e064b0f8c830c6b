// The lines the command prints about a node, in every one of its words
// (a run, a daemon, a player): one when the node is linked, naming its format
// and what it is linked to, and its summary when it leaves the graph.
#pragma once

#include <string>

#include "ombrix/daemon.h"

// One line to stdout. Once stdout has gone (its reader went away: EPIPE)
// nothing more is written to it and the run goes on without it.
void put_line(const std::string &line);
// `node 2 "ostrel-sink-4792-1"`
std::string node_label(const ox_node_info *info);
// `node 2 "ostrel-sink-4792-1" Audio/Sink S16 48000 Hz 2 ch [ FL FR ] linked to ...`
std::string node_linked_line(const ox_node_info *info);
// `node 2 "...": 94 cycles, 94 buffers, 96000 frames, 2.000 s, ... peak -6.2 -6.2 dBFS`
std::string node_summary_line(const ox_node_info *info, const ox_node_stats *st);
