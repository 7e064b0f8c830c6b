// `ombrix top`: what a running daemon's graph costs, per node and as a whole,
// refreshed each second on a terminal; one snapshot elsewhere.
#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "graph-view.h"
#include "words.h"

namespace ombrix {

namespace {

constexpr const char *prog = "ombrix top";
const char top_about[] =
    "Shows, for the daemon serving NAME, the graph's load (a cycle's busy time over\n"
    "its period) and, per node, the cycles it took part in, the time its process\n"
    "took (for a client's node from the daemon's wake-up to the node's answer),\n"
    "mean and max of the last second, and its xruns. Refreshed each second on a\n"
    "terminal until interrupted; one snapshot when stdout is not a terminal.\n";

// A count of 0 means there is no sample behind the figure, so the cell shows "-" instead of a
// misleading 0.0 us. Otherwise 12340 ns becomes "12.3 us".
std::string micros(uint64_t ns, uint64_t count) {
    if (count == 0) return "-";
    char text[32];
    snprintf(text, sizeof(text), "%.1f us", double(ns) / 1000.0);
    return text;
}

// Builds the whole text before anything is printed, because a column's width is known only once
// every row has been collected.
std::string frame(const graph_view &g) {
    const ox_graph_info &i = g.info;
    // A cycle's length in ns, the divisor of both load figures: quantum 1024 at 48000 Hz gives
    // about 21333333 ns (21.333 ms), so a mean busy time of 5333333 ns shows as load 0.250.
    double period_ns = double(i.quantum) * 1e9 / double(i.rate);
    char head[512];
    if (i.busy_cycles > 0)
        snprintf(head, sizeof(head),
                 "daemon \"%s\" (pid %d): %u Hz, quantum %u (%.3f ms), %" PRIu64 " cycles, %" PRIu64
                 " xruns, load %.3f mean, %.3f max\n",
                 g.name.c_str(), i.pid, i.rate, i.quantum, period_ns / 1e6, i.cycles, i.late_cycles,
                 double(i.busy_mean_ns) / period_ns, double(i.busy_max_ns) / period_ns);
    else
        snprintf(head, sizeof(head),
                 "daemon \"%s\" (pid %d): %u Hz, quantum %u (%.3f ms), %" PRIu64 " cycles, %" PRIu64
                 " xruns, load - (no whole second yet)\n",
                 g.name.c_str(), i.pid, i.rate, i.quantum, period_ns / 1e6, i.cycles,
                 i.late_cycles);
    std::vector<std::vector<std::string>> rows = {
        {"ID", "NAME", "CLIENT", "CYCLES", "PROCESS MEAN", "PROCESS MAX", "XRUNS"}};
    for (const auto &n : g.nodes) {
        const ox_graph_node &f = n.fig;
        // Cells must match the header row in number and order, since widths are indexed by column.
        // A client_pid of 0 is shown as "-".
        rows.push_back({std::to_string(f.id), n.name,
                        f.client_pid ? std::to_string(f.client_pid) : "-", std::to_string(f.cycles),
                        micros(f.process_mean_ns, f.process_count),
                        micros(f.process_max_ns, f.process_count), std::to_string(f.xruns)});
    }
    // The header row is measured too, so no column gets narrower than its title.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &r : rows)
        for (size_t c = 0; c < r.size(); c++)
            width[c] = std::max(width[c], r[c].size());
    std::string out = head;
    for (const auto &r : rows) {
        for (size_t c = 0; c < r.size(); c++) {
            // numbers to the right, names to the left
            size_t pad = width[c] - r[c].size();
            // Columns 0 to 2 (ID, NAME, CLIENT) go left, the rest right; a column inserted before
            // CYCLES would shift this index.
            bool right = c >= 3;
            if (right) out += std::string(pad, ' ');
            out += r[c];
            if (!right && c + 1 < r.size()) out += std::string(pad, ' ');
            if (c + 1 < r.size()) out += "  ";
        }
        out += "\n";
    }
    return out;
}

// Written by the signal handler and polled by the loop in run_top, hence volatile sig_atomic_t.
// The handler does nothing else, as little is allowed inside one.
volatile sig_atomic_t stop_requested = 0;
void on_stop(int) {
    stop_requested = 1;
}

} // namespace

int run_top(int argc, char *argv[]) {
    std::string remote;
    int which = -1;
    if (int r =
            parse_word_args(prog, "[--remote NAME]", top_about, {}, argc, argv, &remote, &which);
        r >= 0)
        return r;
    bool live = isatty(STDOUT_FILENO) == 1;
    if (live) {
        // Zeroed, so SA_RESTART is not set. Without a terminal no handler is installed and the
        // signals keep their previous action.
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    for (;;) {
        graph_view g;
        std::string why;
        if (read_graph(remote.c_str(), &g, &why) < 0) {
            // A read that fails once a stop was asked for counts as a normal end, not as an error.
            if (stop_requested) return EXIT_OK;
            fprintf(stderr, "%s: can't read the graph of %s: %s\n", prog, remote.c_str(),
                    why.c_str());
            return EXIT_RUN;
        }
        std::string text = frame(g);
        if (!live) {
            fputs(text.c_str(), stdout);
            fflush(stdout);
            // ferror also covers the flush above, so a failed write reaches the exit status.
            return ferror(stdout) ? EXIT_RUN : EXIT_OK;
        }
        // home, the frame, and whatever the last frame left below it cleared
        printf("\033[H%s\033[J", text.c_str());
        fflush(stdout);
        timespec second{1, 0};
        // An interrupted nanosleep stores the time left in second, so another signal after 0.3 s
        // leaves 0.7 s to sleep, while a stop request ends the wait at once.
        while (!stop_requested && nanosleep(&second, &second) != 0) {
        }
        if (stop_requested) return EXIT_OK;
    }
}

} // namespace ombrix
