// `ombrix ls` and `ombrix top` against a real daemon process holding the
// ostrel sink, with a second ostrel sink in a client process (ombrix
// --remote), over sockets in a runtime directory of the test's own.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#ifdef OMBRIX_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

#include "command_runner.h"
#include "remote/daemon_process.h"

using remotetest::count_of;
using remotetest::process;
using remotetest::runtime_dir;
using remotetest::serving;

namespace {

// Differs from the daemon's sink in format, rate and channel count (S16LE, 48000 Hz, 2 channels
// there), so a column or JSON field filled from the wrong node shows up in the checks below.
const char six_channels[] =
    "stream.props={ audio.format=F32 audio.rate=44100 audio.position=[ FL FR FC LFE RL RR ] }";

// A daemon with its own sink, and a client with a sink of another format.
struct two_sinks {
    // Declared before the processes, so it is set up before either can start and destroyed only
    // after both are gone.
    runtime_dir dir;
    process daemon, client;
    std::string daemon_sink, client_sink; // their node names
    // Stays false when any step of the constructor fails. A gtest ASSERT can't be used in a
    // constructor, so each test asserts this first.
    bool ready = false;

    // The order matters: the client connects to "ombrix-0", so the daemon must be serving before
    // the client starts. The node names hold the process ids and can only be built once both run.
    // The last step waits for the client to report its link, so that a test does not look at a
    // graph still being put together.
    two_sinks() {
        if (!daemon.start({"serve", OSTREL_SINK_PATH, ""}) || !serving()) return;
        if (!client.start({"--remote", "ombrix-0", OSTREL_SINK_PATH, six_channels})) return;
        daemon_sink = "ostrel-sink-" + std::to_string(daemon.pid()) + "-1";
        client_sink = "ostrel-sink-" + std::to_string(client.pid()) + "-1";
        ready = client.wait_text(" linked to ");
    }
    // The client ends first, while the daemon it is connected to is still there. Both must exit
    // with 0 on their signal, so each test using this fixture also checks a clean shutdown, and a
    // failure prints what the process wrote.
    ~two_sinks() {
        client.signal(SIGINT);
        EXPECT_EQ(client.wait_end(), 0) << client.all();
        daemon.signal(SIGTERM);
        // a sanitizer's report at the daemon's exit fails its status
        EXPECT_EQ(daemon.wait_end(), 0) << daemon.all();
    }
};

// The status is -1 until a finished run is assigned, so a default one can't pass for success. The
// two streams stay apart because some tests want stdout empty, or an error at the very start of
// stderr.
struct ran {
    int status = -1;
    std::string out_text, err_text;
    std::string all() const { return out_text + err_text; }
};

// Runs ombrix with `args` to its end; `out` says where its output goes.
ran run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
        cmdtest::sink out = cmdtest::sink::capture) {
    // Blocks until the command has ended. Entries of `env` are whole "NAME=value" strings.
    cmdtest::command c;
    c.argv = {OMBRIX_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = env;
    c.out = out;
    cmdtest::result r = cmdtest::run(c);
    return {r.status, r.out, r.err};
}

// The line of `text` holding `needle`, or "".
std::string line_with(const std::string &text, const std::string &needle) {
    // The first match wins, and the line comes without its newline. Callers looking for a node add
    // a blank to its name, since "ostrel-sink-50-1" alone would also match a line for
    // "ostrel-sink-50-12".
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) return line;
    return "";
}

// The number just before `unit` in `line`, or -1.
double number_before(const std::string &line, const std::string &unit) {
    // `unit` must begin with the blank that ends the number. In "x 12.5 max" with " max", p is 6,
    // the last blank before it is at 1, and atof reads "12.5" from 2 on. A number at the start of
    // the line is read from 0. A word that is no number, such as "-", gives 0, not -1.
    size_t p = line.find(unit);
    if (p == std::string::npos || p == 0) return -1;
    size_t b = line.find_last_of(' ', p - 1);
    return atof(line.c_str() + (b == std::string::npos ? 0 : b + 1));
}

} // namespace

TEST(CommandLs, ListsEachNodeWithItsFormatClientPidAndLinks) {
    two_sinks g;
    ASSERT_TRUE(g.ready) << g.daemon.all() << g.client.all();
    ran ls = run({"ls"});
    ASSERT_EQ(ls.status, 0) << ls.all();
    EXPECT_NE(ls.out_text.find("daemon \"ombrix-0\" (pid " + std::to_string(g.daemon.pid()) +
                               "): 48000 Hz, quantum 1024"),
              std::string::npos)
        << ls.out_text;
    // ID NAME MEDIA CLASS CLIENT FORMAT RATE CH POSITIONS STATE LINKED TO
    std::string own = line_with(ls.out_text, g.daemon_sink + " ");
    std::string theirs = line_with(ls.out_text, g.client_sink + " ");
    // The blanks around a value make it match as a whole column: " 2 " is not found within 1024 or
    // a process id. The " - " is the CLIENT column of a node that the daemon holds itself.
    for (const char *want : {"Audio/Sink  ", " - ", " S16LE ", " 48000 ", " 2 ", " FL,FR ",
                             " streaming ", " playback source (silence)"})
        EXPECT_NE(own.find(want), std::string::npos) << want << " in\n" << ls.out_text;
    // These are strings, not literals as above, because the client's process id is known only at
    // run time.
    for (std::string want :
         {std::string("Audio/Sink  "), " " + std::to_string(g.client.pid()) + " ",
          std::string(" F32LE "), std::string(" 44100 "), std::string(" 6 "),
          std::string(" FL,FR,FC,LFE,RL,RR "), std::string(" streaming "),
          std::string(" playback source (silence)")})
        EXPECT_NE(theirs.find(want), std::string::npos) << want << " in\n" << ls.out_text;
    // Only the part from the links heading on is counted, so that the LINKED TO column of the node
    // table can't add to it. Each of the two sinks has one link from the silence source.
    std::string links = ls.out_text.substr(ls.out_text.find("\nlinks:\n"));
    EXPECT_EQ(count_of(links, "  playback source (silence) -> "), 2u) << ls.out_text;
    EXPECT_NE(links.find("\"" + g.client_sink + "\""), std::string::npos) << ls.out_text;
}

TEST(CommandLs, JsonParsesAndNamesNodesFormatsPidsAndLinks) {
#ifndef OMBRIX_HAVE_RAPIDJSON
    GTEST_SKIP() << "rapidjson-dev is not installed (scripts/deps.sh test installs it)";
#else
    two_sinks g;
    ASSERT_TRUE(g.ready) << g.daemon.all() << g.client.all();
    // a player into the client's sink: a link between two nodes
    process player;
    // The player must be linked before ls runs, or its node and link could be absent from the
    // output. It is stopped before the status of ls is asserted, so a failed assertion below does
    // not return with the player still to be ended.
    ASSERT_TRUE(player.start({"play", "--target", g.client_sink, "--tone", "440"}));
    ASSERT_TRUE(player.wait_text(" linked to ")) << player.all();
    pid_t player_pid = player.pid();
    ran ls = run({"ls", "--json"});
    player.signal(SIGINT);
    EXPECT_EQ(player.wait_end(), 0) << player.all();
    ASSERT_EQ(ls.status, 0) << ls.all();
    rapidjson::Document doc;
    doc.Parse(ls.out_text.c_str());
    // Parsing and the top-level type are asserted, not just expected, because rapidjson's [] needs
    // an object and the lookups below would be invalid without one.
    ASSERT_FALSE(doc.HasParseError()) << "offset " << doc.GetErrorOffset() << ":\n" << ls.out_text;
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ(doc["daemon"]["name"].GetString(), "ombrix-0");
    EXPECT_EQ(doc["daemon"]["pid"].GetInt(), g.daemon.pid());
    EXPECT_EQ(doc["daemon"]["rate"].GetInt(), 48000);
    const auto &nodes = doc["nodes"];
    // The daemon's sink, the client's sink and the player's stream.
    ASSERT_EQ(nodes.Size(), 3u) << ls.out_text;
    int client_node = 0, player_node = 0;
    for (const auto &n : nodes.GetArray()) {
        // The player is the only node that is not a sink, so its media class picks it out. Its
        // format and channel count are those of the client's sink, and its id is kept for the
        // check of the links.
        if (strcmp(n["media_class"].GetString(), "Stream/Output/Audio") == 0) {
            EXPECT_STREQ(n["direction"].GetString(), "output");
            EXPECT_EQ(n["client_pid"].GetInt(), player_pid);
            EXPECT_STREQ(n["format"].GetString(), "F32LE") << "the format of the sink it feeds";
            EXPECT_EQ(n["channels"].GetInt(), 6);
            player_node = n["id"].GetInt();
            continue;
        }
        // Chooses the expected values for the rest of this pass. A node with neither sink's name
        // fails the next line.
        bool theirs = g.client_sink == n["name"].GetString();
        EXPECT_TRUE(theirs || g.daemon_sink == n["name"].GetString()) << ls.out_text;
        EXPECT_STREQ(n["media_class"].GetString(), "Audio/Sink");
        EXPECT_STREQ(n["direction"].GetString(), "input");
        EXPECT_STREQ(n["state"].GetString(), "streaming");
        // Holds for the client's sink too, although the player also feeds it.
        EXPECT_STREQ(n["linked_to"].GetString(), "playback source (silence)");
        EXPECT_STREQ(n["format"].GetString(), theirs ? "F32LE" : "S16LE");
        EXPECT_EQ(n["rate"].GetInt(), theirs ? 44100 : 48000);
        EXPECT_EQ(n["channels"].GetInt(), theirs ? 6 : 2);
        std::string positions;
        // Each name is followed by a blank, the last one included, so stereo gives "FL FR " and
        // both count and order are compared.
        for (const auto &p : n["positions"].GetArray())
            positions += std::string(p.GetString()) + " ";
        EXPECT_EQ(positions, theirs ? "FL FR FC LFE RL RR " : "FL FR ");
        if (theirs) {
            EXPECT_EQ(n["client_pid"].GetInt(), g.client.pid());
            client_node = n["id"].GetInt();
        } else {
            // Null here is what the table shows as "-".
            EXPECT_TRUE(n["client_pid"].IsNull());
        }
    }
    const auto &links = doc["links"];
    // One link from the silence source to each sink, and one from the player to the client's sink.
    ASSERT_EQ(links.Size(), 3u) << ls.out_text;
    int from_source = 0, from_player = 0;
    for (const auto &l : links.GetArray()) {
        // The silence source is not in the list of nodes, so its links carry a name but a null
        // node id. A link between nodes must use the ids found in the list above.
        if (l["output"]["node"].IsNull()) {
            EXPECT_STREQ(l["output"]["name"].GetString(), "playback source (silence)");
            from_source++;
        } else {
            EXPECT_EQ(l["output"]["node"].GetInt(), player_node);
            EXPECT_EQ(l["input"]["node"].GetInt(), client_node);
            EXPECT_STREQ(l["input"]["name"].GetString(), g.client_sink.c_str());
            from_player++;
        }
    }
    EXPECT_EQ(from_source, 2) << ls.out_text;
    EXPECT_EQ(from_player, 1) << ls.out_text;
#endif
}

TEST(CommandLs, DotIsAGraphThatGraphvizDraws) {
    // Checked before the fixture is built, so a skipped test starts no processes.
    if (system("command -v dot > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "graphviz's dot is not installed (scripts/deps.sh test installs it)";
    two_sinks g;
    ASSERT_TRUE(g.ready) << g.daemon.all() << g.client.all();
    ran ls = run({"ls", "--dot"});
    ASSERT_EQ(ls.status, 0) << ls.all();
    // nodes as boxes with their format, links as edges
    EXPECT_NE(ls.out_text.find("node [shape=box]"), std::string::npos) << ls.out_text;
    EXPECT_NE(ls.out_text.find("F32LE 44100 Hz 6 ch [ FL FR FC LFE RL RR ]"), std::string::npos)
        << ls.out_text;
    EXPECT_EQ(count_of(ls.out_text, " -> n"), 2u) << ls.out_text;
    std::string dot = g.dir.path + "/graph.dot", svg = g.dir.path + "/graph.svg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // dot reads it.
    std::ofstream(dot) << ls.out_text;
    std::string cmd = "dot -Tsvg '" + dot + "' > '" + svg + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << ls.out_text;
    std::ifstream in(svg);
    std::string drawn((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(drawn.find("<svg"), std::string::npos) << drawn;
    std::string name = g.client_sink; // SVG writes each '-' as a character reference
    // "&#45;" is five characters long, so the search resumes at p + 5, just behind it. "sink-50-1"
    // becomes "sink&#45;50&#45;1".
    for (size_t p = name.find('-'); p != std::string::npos; p = name.find('-', p + 5))
        name.replace(p, 1, "&#45;");
    EXPECT_NE(drawn.find(name), std::string::npos) << drawn;
}

TEST(CommandTop, OnAPipeOneSnapshotEachTimeWithCyclesRisingAndALoadBelowOne) {
    two_sinks g;
    ASSERT_TRUE(g.ready) << g.daemon.all() << g.client.all();
    // the times are those of the last whole second of the graph's clock
    ran first;
    // Until a whole second has been measured, the load is printed as "-". This retries for about 4
    // s (40 times 100 ms) and goes on with the last output either way.
    for (int k = 0; k < 40; k++) {
        first = run({"top"});
        if (first.out_text.find("load - ") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(first.status, 0) << first.all();
    // A cycle of 1024 frames at 48000 Hz lasts about 21 ms, so some 14 cycles pass here and the
    // counts of the second run must be higher.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ran second = run({"top"});
    ASSERT_EQ(second.status, 0) << second.all();
    for (const ran *p : {&first, &second}) {
        EXPECT_EQ(p->out_text.find('\033'), std::string::npos) << "no terminal codes on a pipe";
        EXPECT_EQ(count_of(p->out_text, "daemon \"ombrix-0\""), 1u) << p->out_text;
    }
    std::string head = line_with(second.out_text, "daemon \"ombrix-0\"");
    double mean = number_before(head, " mean,"), max = number_before(head, " max");
    EXPECT_GT(mean, 0) << head;
    EXPECT_LE(mean, max) << head;
    EXPECT_LT(max, 1) << head;
    EXPECT_GT(number_before(head, " cycles,"),
              number_before(line_with(first.out_text, "daemon"), " cycles,"));
    // ID NAME CLIENT CYCLES PROCESS MEAN PROCESS MAX XRUNS, per node
    for (const std::string &name : {g.daemon_sink, g.client_sink}) {
        std::string before = line_with(first.out_text, name + " "),
                    after = line_with(second.out_text, name + " ");
        // A time and its unit are separate words, hence unit1 and unit2. If the line ends before
        // the XRUNS column, xruns keeps its -1 and the check for at least 0 fails.
        std::istringstream a(before), b(after);
        std::string id, node, client, mean_text, unit1, max_text, unit2;
        long long c1 = 0, c2 = 0, xruns = -1;
        a >> id >> node >> client >> c1;
        b >> id >> node >> client >> c2 >> mean_text >> unit1 >> max_text >> unit2 >> xruns;
        EXPECT_GT(c2, c1) << before << "\n" << after;
        EXPECT_EQ(unit1, "us") << after;
        EXPECT_GT(atof(mean_text.c_str()), 0) << after;
        EXPECT_LE(atof(mean_text.c_str()), atof(max_text.c_str())) << after;
        EXPECT_GE(xruns, 0) << after;
        EXPECT_EQ(client, name == g.client_sink ? std::to_string(g.client.pid()) : "-") << after;
    }
}

TEST(CommandTop, OnATerminalRefreshesEachSecondUntilInterrupted) {
    two_sinks g;
    ASSERT_TRUE(g.ready) << g.daemon.all() << g.client.all();
    cmdtest::command c;
    c.argv = {OMBRIX_BIN, "top"};
    c.out = cmdtest::sink::terminal;
    // interrupted once it has had the time for three frames
    auto start = std::chrono::steady_clock::now();
    // Frames are due at about 0, 1 and 2 s, so an interrupt after 2.5 s should leave three. The
    // checks below accept two to four, to allow for a slow start or late delivery.
    c.on_output = [start](pid_t pid, const cmdtest::result &) {
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500))
            return false;
        kill(pid, SIGINT);
        return true;
    };
    cmdtest::result r = cmdtest::run(c);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // each frame starts at the top of the screen
    size_t frames = count_of(r.out, "\033[H");
    EXPECT_GE(frames, 2u) << r.out;
    EXPECT_LE(frames, 4u) << r.out;
    EXPECT_EQ(count_of(r.out, "daemon \"ombrix-0\""), frames) << r.out;
    EXPECT_NE(r.out.find(g.client_sink), std::string::npos) << r.out;
}

TEST(CommandLsTop, WithoutADaemonOrWithBadArgumentsAClearError) {
    // A runtime directory in which no daemon is started, so every name is unserved.
    runtime_dir dir;
    struct row {
        std::vector<std::string> args;
        int status;
        const char *line;
    };
    // Status 1 means the graph could not be read, 2 that the arguments were wrong. The text must
    // stand at the very start of stderr; rows ending in a newline pin the whole first line.
    const row rows[] = {
        {{"ls"}, 1, "ombrix ls: can't read the graph of ombrix-0: nobody serves \"ombrix-0\"\n"},
        {{"ls", "--json", "--remote", "other"},
         1,
         "ombrix ls: can't read the graph of other: nobody serves \"other\"\n"},
        {{"top", "--remote=other"},
         1,
         "ombrix top: can't read the graph of other: nobody serves \"other\"\n"},
        {{"ls", "--json", "--dot"}, 2, "ombrix ls: --json and --dot do not go together"},
        {{"ls", "--remote", "a/b"}, 2, "ombrix ls: --remote: the name \"a/b\" holds a '/'"},
        {{"ls", "--remote"}, 2, "ombrix ls: option --remote needs NAME"},
        {{"top", "--json"}, 2, "ombrix top: unknown option --json"},
        {{"top", "extra"}, 2, "ombrix top: unexpected argument \"extra\""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        ran p = run(r.args);
        EXPECT_EQ(p.status, r.status) << p.all();
        EXPECT_EQ(p.err_text.find(r.line), 0u) << p.err_text;
        EXPECT_EQ(p.out_text, "");
    }
    // Without --remote, the daemon's name comes from the environment.
    ran env = run({"ls"}, {"OMBRIX_REMOTE=from-env"});
    EXPECT_EQ(env.status, 1);
    EXPECT_NE(env.err_text.find("nobody serves \"from-env\""), std::string::npos) << env.err_text;
}

TEST(CommandLsTop, WordsShadowModulesOfTheirNames) {
    runtime_dir dir;
    // the ostrel sink, installed under the words' names
    std::string modules = dir.path + "/modules";
    ASSERT_EQ(mkdir(modules.c_str(), 0700), 0);
    for (const char *word : {"ls", "top"}) {
        // The quote opened before the directory is closed after ".so", so the whole target path is
        // one shell word.
        std::string cmd = std::string("cp '") + OSTREL_SINK_PATH + "' '" + modules +
                          "/libombrix-module-" + word + ".so'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::vector<std::string> env = {"OMBRIX_MODULE_DIR=" + modules};
    for (const char *word : {"ls", "top"}) {
        SCOPED_TRACE(word);
        // No daemon runs here, so the word still being a command shows as its own error about the
        // graph. Had the module been loaded instead, the run would look like the one below.
        ran shadowed = run({word}, env);
        EXPECT_EQ(shadowed.status, 1) << shadowed.all();
        EXPECT_EQ(shadowed.err_text.find(std::string("ombrix ") + word + ": can't read the graph"),
                  0u)
            << shadowed.err_text;
        // after an option or "--", the word is a module's name again
        ran loaded = run({"--duration", "0.1", "--", word}, env);
        EXPECT_EQ(loaded.status, 0) << loaded.all();
        EXPECT_NE(loaded.out_text.find(" linked to "), std::string::npos) << loaded.all();
    }
    // The line break is part of the match, so wrapping the help text differently fails this check.
    ran help = run({"--help"});
    EXPECT_NE(help.out_text.find("takes the\nplace of a module of that name"), std::string::npos)
        << help.out_text;
    for (const char *synopsis : {"ombrix ls [--remote NAME] [--json|--dot]",
                                 "ombrix top [--remote NAME]", "ombrix serve ", "ombrix validate "})
        EXPECT_NE(help.out_text.find(synopsis), std::string::npos) << synopsis;
}
