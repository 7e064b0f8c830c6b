// Reading a daemon's graph for `ombrix ls` and `ombrix top`, and their
// shared command line.
#include "graph-view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/param/audio/raw-types.h"
#include "kel/utils/type.h"
#include "ombrix/stream.h"
#include "option-parser.h"
#include "words.h"

namespace ombrix {

namespace {

// The struct copy still carries the event's own pointers; the strings and positions are copied
// beside it, and read_graph points fig at those copies.
void on_node(void *data, const ox_graph_node *n) {
    graph_node row;
    row.fig = *n;
    row.name = n->name;
    row.media_class = n->media_class;
    row.linked_to = n->linked_to;
    row.positions.assign(n->position, n->position + n->n_position);
    static_cast<graph_view *>(data)->nodes.push_back(std::move(row));
}

void on_link(void *data, const ox_graph_link *l) {
    static_cast<graph_view *>(data)->links.push_back(
        {l->output_node, l->input_node, l->output, l->input});
}

void on_info(void *data, const ox_graph_info *info) {
    auto *view = static_cast<graph_view *>(data);
    view->info = *info;
    view->name = info->name;
    view->info.name = nullptr; // the copy above holds it
}

const ox_graph_events events = {
    .version = OX_VERSION_GRAPH_EVENTS,
    .node = on_node,
    .link = on_link,
    .info = on_info,
};

// The table ends at an entry with a null name. A type it doesn't list comes back as its decimal
// number, so the result is never empty for an unknown type.
std::string name_in(const kel_type_info *table, uint32_t type) {
    for (const kel_type_info *t = table; t->name != nullptr; t++)
        if (t->type == type) return kel_type_short_name(t->name);
    return std::to_string(type);
}

} // namespace

// Clears the view, then lets the three event handlers fill it. A negative result is passed on with
// its text in why, which is otherwise left as it was.
int read_graph(const char *remote, graph_view *out, std::string *why) {
    *out = {};
    char text[512] = "";
    int r = ox_remote_get_graph(remote, &events, out, text, sizeof(text));
    if (r < 0) *why = text;
    // Done only once every node is in: a push_back that grows the vector moves the rows, and a
    // short string kept inside its row would leave an earlier c_str() dangling.
    for (auto &n : out->nodes) {
        n.fig.name = n.name.c_str();
        n.fig.media_class = n.media_class.c_str();
        n.fig.linked_to = n.linked_to.c_str();
        n.fig.position = n.positions.empty() ? nullptr : n.positions.data();
    }
    out->info.name = out->name.c_str();
    return r;
}

namespace {

// An id is also the option's index in rows, so the fixed rows must stay in this order. Flag k gets
// OPT_FLAG + k: the second flag has id 3 and sits at rows[3].
enum word_opt { OPT_HELP, OPT_REMOTE, OPT_FLAG };

struct word_args {
    const char *prog, *synopsis, *about;
    const std::vector<ox_tool::option_row> *rows;
    const char *remote = nullptr;
    int which = -1;
};

void word_usage(const word_args &a) {
    printf("Usage: %s %s\n%s\nOptions:\n", a.prog, a.synopsis, a.about);
    ox_tool::print_options(stdout, a.rows->data(), a.rows->size(), 18);
    printf("\nExit status: 0, 1 when the daemon can't be read, 2 for a usage error.\n");
}

// Returns -1 to go on with the next option, or the exit status to end with.
int take_word_option(void *data, const ox_tool::option_row &o, const char *value) {
    auto *a = static_cast<word_args *>(data);
    switch (o.id) {
    case OPT_HELP: word_usage(*a); return EXIT_OK;
    case OPT_REMOTE: {
        if (a->remote != nullptr) return ox_tool::usage_error(a->prog, "--remote is given twice");
        char why[256];
        if (ox_remote_check_name(value, why, sizeof(why)) < 0)
            return ox_tool::usage_error(a->prog, "--remote: %s", why);
        a->remote = value;
        return -1;
    }
    default: {
        int k = o.id - OPT_FLAG;
        // Repeating one flag is accepted, two different ones are not: after flag 0, flag 1 finds
        // which at 0 and k at 1, and the message names both.
        if (a->which >= 0 && a->which != k)
            return ox_tool::usage_error(a->prog, "--%s and --%s do not go together",
                                        (*a->rows)[size_t(OPT_FLAG + a->which)].long_name,
                                        o.long_name);
        a->which = k;
        return -1;
    }
    }
}

} // namespace

// Returns -1 when the command should go on, with remote set and which holding the index in flags,
// or -1 if none was given. On any other result it is an exit status and neither output has been
// written.
int parse_word_args(const char *prog, const char *synopsis, const char *about,
                    const std::vector<word_flag> &flags, int argc, char *argv[],
                    std::string *remote, int *which) {
    std::vector<ox_tool::option_row> rows = {
        {OPT_HELP, "help", 'h', nullptr, "show this help and exit"},
        {OPT_REMOTE, "remote", 0, "NAME",
         "the daemon to read (default $OMBRIX_REMOTE or ombrix-0)"},
    };
    for (size_t k = 0; k < flags.size(); k++)
        rows.push_back({OPT_FLAG + int(k), flags[k].name, 0, nullptr, flags[k].help});
    word_args a{prog, synopsis, about, &rows};
    // The parser keeps a raw pointer to the rows, so it is made after the last push_back.
    const ox_tool::option_parser parser{prog, rows.data(), rows.size(), take_word_option, &a};
    int i = 0;
    if (int r = ox_tool::parse_options(parser, argc, argv, &i); r >= 0) return r;
    if (i < argc) return ox_tool::usage_error(prog, "unexpected argument \"%s\"", argv[i]);
    // The option wins over the environment, and a variable set to an empty string counts as unset.
    const char *env = getenv("OMBRIX_REMOTE");
    *remote = a.remote ? a.remote : (env && *env ? env : "ombrix-0");
    *which = a.which;
    return -1;
}

// Format 0 is shown as a dash without a lookup.
std::string format_name(uint32_t format) {
    return format == 0 ? "-" : name_in(kel_type_audio_format, format);
}

std::string position_name(uint32_t position) {
    return name_in(kel_type_audio_channel, position);
}

const char *state_name(int state) {
    return ox_stream_state_as_string(ox_stream_state(state));
}

} // namespace ombrix
