// What `ombrix ls` and `ombrix top` share: their command line (--remote NAME
// and their own options), a daemon's graph read into records of their own,
// and the names of formats, positions and states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ombrix/daemon.h"

namespace ombrix {

struct graph_node {
    ox_graph_node fig; // the figures; its strings are the ones below
    std::string name, media_class, linked_to;
    std::vector<uint32_t> positions;
};

struct graph_link {
    uint32_t output_node, input_node;
    std::string output, input;
};

struct graph_view {
    ox_graph_info info{};
    std::string name;
    std::vector<graph_node> nodes;
    std::vector<graph_link> links;
};

// Reads the graph of the daemon serving `remote`. 0, or a negative errno
// value with the reason in `*why`.
int read_graph(const char *remote, graph_view *out, std::string *why);

// A word's command line: --help, --remote NAME and, for ls, one of the
// flags of `flags` (--json, --dot), read by the commands' option parser.
// `prog` ("ombrix ls") names it in errors; `synopsis` and `about` make its
// help. Returns -1 to go on, else the exit status (help shown, or a usage
// error said). `remote` gets NAME, else $OMBRIX_REMOTE, else "ombrix-0";
// `which` the index in `flags` of the flag given, or -1.
struct word_flag {
    const char *name;
    const char *help;
};
int parse_word_args(const char *prog, const char *synopsis, const char *about,
                    const std::vector<word_flag> &flags, int argc, char *argv[],
                    std::string *remote, int *which);

// "S16", "FL", "streaming"; a number that no name has is shown as itself.
std::string format_name(uint32_t format);
std::string position_name(uint32_t position);
const char *state_name(int state);

} // namespace ombrix
