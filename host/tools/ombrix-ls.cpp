// `ombrix ls`: a running daemon's nodes and links, as a table, as JSON or as
// a Graphviz graph.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "graph-view.h"
#include "words.h"

namespace ombrix {

namespace {

constexpr const char *prog = "ombrix ls";
const char ls_about[] =
    "Lists the nodes of the daemon serving NAME: id, name, media class, client pid,\n"
    "format, rate, channels, positions, state and what each is linked to; then its\n"
    "links.\n";

// The table joins with a comma ("FL,FR") and the DOT label with a space. Without positions the
// result is empty, which both callers test for.
std::string positions_text(const graph_node &n, const char *sep) {
    std::string text;
    for (uint32_t p : n.positions) {
        if (!text.empty()) text += sep;
        text += position_name(p);
    }
    return text;
}

std::string node_label(uint32_t id, const std::string &name) {
    return std::to_string(id) + " \"" + name + "\"";
}

// The rows are gathered before any is printed, since a column's width depends on its longest cell.
void print_table(const graph_view &g) {
    printf("daemon \"%s\" (pid %d): %u Hz, quantum %u, %" PRIu64 " cycles\n", g.name.c_str(),
           g.info.pid, g.info.rate, g.info.quantum, g.info.cycles);
    // The headings are row 0, so they count towards the widths and there is a row to size `width`
    // from even when the graph has no nodes.
    std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "MEDIA CLASS", "CLIENT", "FORMAT",
                                                   "RATE", "CH", "POSITIONS", "STATE",
                                                   "LINKED TO"}};
    for (const auto &n : g.nodes) {
        const ox_graph_node &f = n.fig;
        std::string pos = positions_text(n, ",");
        // An empty string, or a 0 for the client pid, rate or channels, shows as a dash, so that a
        // column is not left blank.
        rows.push_back({std::to_string(f.id), n.name, n.media_class.empty() ? "-" : n.media_class,
                        f.client_pid ? std::to_string(f.client_pid) : "-", format_name(f.format),
                        f.rate ? std::to_string(f.rate) : "-",
                        f.channels ? std::to_string(f.channels) : "-", pos.empty() ? "-" : pos,
                        state_name(f.state), n.linked_to.empty() ? "-" : n.linked_to});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &r : rows)
        for (size_t c = 0; c < r.size(); c++)
            width[c] = std::max(width[c], r[c].size());
    for (const auto &r : rows) {
        std::string line;
        for (size_t c = 0; c < r.size(); c++) {
            line += r[c];
            // Pads to the widest cell plus two spaces: in a column of width 5, "12" gets 5 - 2 + 2
            // = 5. The width is the maximum over these same rows, so the unsigned subtraction
            // can't wrap. The last column gets no padding, which keeps trailing blanks off the
            // line.
            if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
    printf("\nlinks:\n");
    if (g.links.empty()) printf("  none\n");
    // Node id 0 marks an end that is not a node of the graph; its text is then printed bare,
    // without id or quotes.
    for (const auto &l : g.links)
        printf("  %s -> %s\n",
               (l.output_node ? node_label(l.output_node, l.output) : l.output).c_str(),
               (l.input_node ? node_label(l.input_node, l.input) : l.input).c_str());
}

// A JSON string, quoted; what the daemon sends holds no control bytes, but
// the escapes are complete all the same.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, are not negative and don't
    // pass the test for control bytes; they are copied as they are.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// One end of a link. Node id 0 is written as null, leaving the name to tell what the end is.
std::string json_end(uint32_t node, const std::string &text) {
    return "{\"node\": " + (node ? std::to_string(node) : std::string("null")) +
           ", \"name\": " + json_string(text) + "}";
}

void print_json(const graph_view &g) {
    printf("{\n  \"daemon\": {\"name\": %s, \"pid\": %d, \"rate\": %u, \"quantum\": %u, "
           "\"cycles\": %" PRIu64 "},\n  \"nodes\": [",
           json_string(g.name).c_str(), g.info.pid, g.info.rate, g.info.quantum, g.info.cycles);
    // Printed before each element: a bare newline for the first, a comma and newline from then on,
    // so no comma follows the last.
    const char *sep = "\n";
    for (const auto &n : g.nodes) {
        const ox_graph_node &f = n.fig;
        std::string pos;
        for (uint32_t p : n.positions)
            pos += (pos.empty() ? "" : ", ") + json_string(position_name(p));
        // The strings made inside this call live until printf returns, so their c_str() pointers
        // hold. Missing texts, a client pid of 0 and a format of 0 become null, while rate and
        // channels stay numbers, 0 included.
        printf("%s    {\"id\": %u, \"name\": %s, \"media_class\": %s, \"client_pid\": %s, "
               "\"direction\": \"%s\", \"format\": %s, \"rate\": %u, \"channels\": %u, "
               "\"positions\": [%s], \"linked_to\": %s, \"state\": \"%s\"}",
               sep, f.id, json_string(n.name).c_str(),
               n.media_class.empty() ? "null" : json_string(n.media_class).c_str(),
               f.client_pid ? std::to_string(f.client_pid).c_str() : "null",
               f.direction == 0 ? "input" : "output",
               f.format ? json_string(format_name(f.format)).c_str() : "null", f.rate, f.channels,
               pos.c_str(), n.linked_to.empty() ? "null" : json_string(n.linked_to).c_str(),
               state_name(f.state));
        sep = ",\n";
    }
    // An empty list closes directly as [], without a line break inside.
    printf("%s],\n  \"links\": [", g.nodes.empty() ? "" : "\n  ");
    sep = "\n";
    for (const auto &l : g.links) {
        printf("%s    {\"output\": %s, \"input\": %s}", sep,
               json_end(l.output_node, l.output).c_str(), json_end(l.input_node, l.input).c_str());
        sep = ",\n";
    }
    printf("%s]\n}\n", g.links.empty() ? "" : "\n  ");
}

// A DOT string: quoted, with quotes and backslashes escaped.
std::string dot_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        // Newlines pass through unescaped; print_dot turns those of its node labels into \n
        // itself.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Nodes are boxes with their format; what is no node of the graph (the
// daemon's playback source) is an ellipse of its own per text.
void print_dot(const graph_view &g) {
    printf("digraph %s {\n  rankdir=LR;\n  node [shape=box];\n", dot_string(g.name).c_str());
    for (const auto &n : g.nodes) {
        const ox_graph_node &f = n.fig;
        std::string format = format_name(f.format);
        // A node with format 0 shows the format's name alone, without rate, channels or positions.
        if (f.format != 0) {
            format += " " + std::to_string(f.rate) + " Hz " + std::to_string(f.channels) + " ch";
            std::string pos = positions_text(n, " ");
            if (!pos.empty()) format += " [ " + pos + " ]";
        }
        std::string label = std::to_string(f.id) + " " + n.name + "\n" +
                            (n.media_class.empty() ? "-" : n.media_class) + "\n" + format;
        // Newlines are replaced after dot_string has run. Done before, the backslash of each \n
        // would be doubled and Graphviz would show it as text instead of breaking the line.
        std::string escaped;
        for (char c : dot_string(label))
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        printf("  n%u [label=%s];\n", f.id, escaped.c_str());
    }
    std::vector<std::string> others;
    // Gives the DOT id for a text, declaring its ellipse the first time it is seen. With "a" then
    // "b" then "a" the ids are x0, x1, x0, and only two ellipses are printed. `k` is taken before
    // push_back, which may invalidate `it`; at the end of the list it equals the index the new
    // text gets.
    auto other = [&](const std::string &text) {
        auto it = std::find(others.begin(), others.end(), text);
        size_t k = size_t(it - others.begin());
        if (it == others.end()) {
            others.push_back(text);
            printf("  x%zu [shape=ellipse, label=%s];\n", k, dot_string(text).c_str());
        }
        return "x" + std::to_string(k);
    };
    for (const auto &l : g.links) {
        // Both ends are resolved before the edge is printed, because other() may itself print a
        // line, which must not land inside the edge's.
        std::string from = l.output_node ? "n" + std::to_string(l.output_node) : other(l.output);
        std::string to = l.input_node ? "n" + std::to_string(l.input_node) : other(l.input);
        printf("  %s -> %s;\n", from.c_str(), to.c_str());
    }
    printf("}\n");
}

} // namespace

int run_ls(int argc, char *argv[]) {
    std::string remote;
    int which = -1;
    const std::vector<word_flag> flags = {
        {"json", "write the same as one JSON object (see the README)"},
        {"dot", "write the graph for Graphviz: ombrix ls --dot | dot -Tsvg > graph.svg"},
    };
    // 0 is an exit status too (help shown), so only a negative result goes on.
    if (int r = parse_word_args(prog, "[--remote NAME] [--json|--dot]", ls_about, flags, argc, argv,
                                &remote, &which);
        r >= 0)
        return r;
    graph_view g;
    std::string why;
    // The whole graph is read before anything is printed, so a failed read leaves stdout empty.
    if (read_graph(remote.c_str(), &g, &why) < 0) {
        fprintf(stderr, "%s: can't read the graph of %s: %s\n", prog, remote.c_str(), why.c_str());
        return EXIT_RUN;
    }
    // The cases are indexes into `flags` above: reordering one means reordering the other. Without
    // a flag `which` is -1 and the table is printed.
    switch (which) {
    case 0: print_json(g); break;
    case 1: print_dot(g); break;
    default: print_table(g); break;
    }
    // Output still buffered has to be written out before ferror can tell whether it failed; a full
    // disk then ends in EXIT_RUN.
    fflush(stdout);
    return ferror(stdout) ? EXIT_RUN : EXIT_OK;
}

} // namespace ombrix
