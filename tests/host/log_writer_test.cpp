// The logger thread: a stderr nobody reads stalls no thread that logs, the
// lines that could not be kept are counted where they were lost, and the
// lines kept come out whole and in the order they were logged, every one of
// them by the time the context is gone.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "command_runner.h"
#include "host_test_util.h"
#include "stderr_pipe.h"

namespace {

using hosttest::env;
using hosttest::make_offer;

constexpr uint32_t SINK_FLAGS =
    OX_STREAM_FLAG_AUTOCONNECT | OX_STREAM_FLAG_MAP_BUFFERS | OX_STREAM_FLAG_RT_PROCESS;

kel_log_topic cycle_topic{0, "test.cycle", KEL_LOG_LEVEL_NONE, false};

struct LogWriter : ::testing::Test {
    kel_log_level saved = ox_log_level;
    void SetUp() override {
        ox_init(nullptr, nullptr);
        ox_log_topic_register(&cycle_topic);
        // this topic alone, at INFO: its lines are the only ones of the run
        ASSERT_EQ(ox_log_set_patterns("1,test.cycle:3"), 0);
    }
    void TearDown() override {
        ox_log_set_patterns("");
        ox_log_set_level(saved);
        ox_log_topic_unregister(&cycle_topic);
    }
};

// A stream on the data thread that logs "cycle N" at INFO in every process.
struct logging_sink {
    ox_stream *stream = nullptr;
    kel_hook hook{};
    uint64_t cycles = 0; // data thread only
    static void process(void *d) {
        auto *self = static_cast<logging_sink *>(d);
        ox_buffer *b = ox_stream_dequeue_buffer(self->stream);
        if (b != nullptr) ox_stream_queue_buffer(self->stream, b);
        ox_log_info(&cycle_topic, "cycle %" PRIu64, ++self->cycles);
    }
    static constexpr ox_stream_events events = hosttest::stream_events(process);
    explicit logging_sink(ox_core *core) {
        stream = ox_stream_new(core, "logging", nullptr);
        if (stream != nullptr) ox_stream_add_listener(stream, &hook, &events, this);
    }
    ~logging_sink() {
        if (stream != nullptr) ox_stream_destroy(stream);
    }
    int connect() {
        auto offer = make_offer({});
        const kel_pod *params[1] = {reinterpret_cast<const kel_pod *>(offer.data())};
        return ox_stream_connect(stream, KEL_DIRECTION_INPUT, OX_ANY_TARGET, SINK_FLAGS, params, 1);
    }
};

// Walks the output: every line is a report of lines dropped or a numbered
// line, and each number follows the one before it once the lines reported
// dropped in between are counted. `number` reads a line's number (0: none).
struct numbered_walk {
    explicit numbered_walk(uint64_t (*n)(const std::string &)) : number(n) {}
    uint64_t (*number)(const std::string &text);
    uint64_t next = 1;
    uint64_t dropped = 0;
    uint64_t kept = 0;
    std::vector<std::string> out_of_order, others;
    void take(const std::string &text) {
        for (const std::string &line : lines_of(text)) {
            if (uint64_t d = dropped_in(line); d > 0) {
                next += d;
                dropped += d;
                continue;
            }
            size_t at = line.find("(): ");
            uint64_t n = at == std::string::npos ? 0 : number(line.substr(at + 4));
            if (n == 0) {
                others.push_back(line.substr(0, 200));
                continue;
            }
            if (n != next) out_of_order.push_back(line.substr(0, 200));
            next = n + 1;
            kept++;
        }
    }
    std::string first_fault() const {
        return !out_of_order.empty() ? "out of order: " + out_of_order[0]
               : !others.empty()     ? "not a numbered line: " + others[0]
                                     : std::string();
    }
};

// "cycle N"
uint64_t cycle_number(const std::string &text) {
    return text.rfind("cycle ", 0) == 0 ? strtoull(text.c_str() + 6, nullptr, 10) : 0;
}

TEST_F(LogWriter, UnreadStderrStallsNoCycleAndEveryLostLineIsCountedInPlace) {
    stderr_pipe pipe; // nobody reads it yet
    constexpr uint64_t cycles = 100000, more = 5000;
    {
        env e("graph.clock=free graph.quantum=64");
        logging_sink sink(e.core());
        ASSERT_EQ(sink.connect(), 0);
        hosttest::drain(e.loop);
        // the pipe is read from here on, whether the cycles came or not
        struct read_on_leaving {
            stderr_pipe &pipe;
            ~read_on_leaving() { pipe.start_reading(); }
        } reading{pipe};
        // a data thread that waited for stderr would never get through
        ASSERT_EQ(ox_control_run_cycles(e.context, cycles), 0);
        // lines that follow the lost ones while the logger still catches up
        pipe.start_reading();
        ASSERT_EQ(ox_control_run_cycles(e.context, more), 0);
    } // the context's end writes what the logger still holds
    numbered_walk walk(cycle_number);
    walk.take(pipe.finish());
    EXPECT_EQ(walk.first_fault(), "");
    EXPECT_EQ(walk.next, cycles + more + 1) << "every line kept or counted, the last one included";
    EXPECT_EQ(walk.kept + walk.dropped, cycles + more);
    EXPECT_GT(walk.dropped, 0u) << "the pipe never filled";
    EXPECT_GT(walk.kept, 0u);
}

// The text the main thread logs as its line number `i`: up to the longest a
// line may be, so that lines take several slots and the ring's end falls
// inside some of them.
std::string main_text(uint64_t i) {
    return "main " + std::to_string(i) + " " + std::string((i * 37) % 1900, char('a' + i % 26)) +
           ".";
}

// "main I" (logged as line 2I - 1) and "cycle I" (line 2I), main's text
// whole.
uint64_t interleaved_number(const std::string &text) {
    if (uint64_t c = cycle_number(text)) return 2 * c;
    if (text.rfind("main ", 0) != 0) return 0;
    uint64_t i = strtoull(text.c_str() + 5, nullptr, 10);
    return text == main_text(i) ? 2 * i - 1 : 0;
}

// The main thread's lines and the data thread's come out in the one order
// they were logged in, whole.
TEST_F(LogWriter, LinesComeOutWholeAndInTheOrderLoggedAcrossThreads) {
    stderr_pipe pipe;
    pipe.start_reading();
    constexpr uint64_t rounds = 3000;
    {
        env e;
        logging_sink sink(e.core());
        ASSERT_EQ(sink.connect(), 0);
        hosttest::drain(e.loop);
        for (uint64_t i = 1; i <= rounds; i++) {
            ox_log_info(&cycle_topic, "%s", main_text(i).c_str());
            ASSERT_EQ(ox_control_run_cycles(e.context, 1), 0); // logs "cycle i"
        }
    }
    numbered_walk walk(interleaved_number);
    walk.take(pipe.finish());
    EXPECT_EQ(walk.first_fault(), "");
    EXPECT_EQ(walk.next, 2 * rounds + 1);
    EXPECT_EQ(walk.kept + walk.dropped, 2 * rounds);
}

// Reads `fd` to its end.
std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, size_t(n));
    close(fd);
    return text;
}

constexpr uint64_t child_lines = 500;

// Started again as a child (see below), this program logs numbered lines
// with a context alive and exits without destroying it.
[[maybe_unused]] const bool exit_child = [] {
    if (getenv("LOG_WRITER_EXIT_CHILD") == nullptr) return false;
    ox_init(nullptr, nullptr);
    kel_log_topic topic{0, "test.cycle", KEL_LOG_LEVEL_NONE, false};
    ox_log_topic_register(&topic);
    ox_log_set_patterns("1,test.cycle:3");
    auto *e = new env(); // never destroyed
    for (uint64_t i = 1; i <= child_lines; i++)
        ox_log_info(&topic, "cycle %" PRIu64, i);
    (void)e;
    exit(0);
}();

// A process that exits with its context still alive writes every line it
// logged first.
TEST_F(LogWriter, ExitWithAContextAliveWritesEveryLine) {
    cmdtest::command c;
    c.argv = {"/proc/self/exe"};
    c.env = {"LOG_WRITER_EXIT_CHILD=1"};
    c.out = cmdtest::sink::inherit;
    cmdtest::result r = cmdtest::run(c);
    EXPECT_EQ(r.status, 0);
    const std::string &text = r.err;
    numbered_walk walk(cycle_number);
    walk.take(text);
    EXPECT_EQ(walk.first_fault(), "");
    EXPECT_EQ(walk.next, child_lines + 1) << text.substr(0, 300);
}

// A child forked while the logger runs has no logger of its own: its lines
// are written by the thread that logs them, not left in the parent's ring.
TEST_F(LogWriter, AForkedChildWritesItsOwnLines) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    env parent;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(p[1], STDERR_FILENO);
        for (uint64_t i = 1; i <= child_lines; i++)
            ox_log_info(&cycle_topic, "cycle %" PRIu64, i);
        _exit(0);
    }
    close(p[1]);
    std::string text = read_all(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    numbered_walk walk(cycle_number);
    walk.take(text);
    EXPECT_EQ(walk.first_fault(), "");
    EXPECT_EQ(walk.next, child_lines + 1) << text.substr(0, 300);
    EXPECT_EQ(walk.dropped, 0u);
}

} // namespace
