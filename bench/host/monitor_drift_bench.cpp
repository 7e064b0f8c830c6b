// A monitor's delay behind its sink over a long run, with real processes of
// the built ombrix: a daemon at quantum 256 with the ostrel sink in it, a
// player of a tone into that sink, and `ombrix record --monitor` of the sink
// saying every minute what it has taken. The counters are each minute's
// delay in frames (`delay_m1` ...; the most the recorder saw up to then) and
// its frames lost. A run of 10 minutes, and one of 1 for a quick look
// (--benchmark_filter=Minutes/1/).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "ombrix/daemon.h"

namespace {

// Starts the built ombrix with `args`; its stdout in `*out` when asked for.
pid_t spawn(std::vector<std::string> args, int *out = nullptr) {
    int p[2] = {-1, -1};
    if (out != nullptr && pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (out != nullptr) dup2(p[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (out == nullptr) dup2(null, 1);
        std::vector<char *> argv;
        args.insert(args.begin(), OMBRIX_BIN);
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(OMBRIX_BIN, argv.data());
        _exit(127);
    }
    if (out != nullptr) {
        close(p[1]);
        *out = p[0];
    }
    return pid;
}

void end(pid_t pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    for (int k = 0; k < 500; k++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The next whole line of `fd` within `seconds`, or false.
bool next_line(int fd, std::string *pending, std::string *line, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            *line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        pending->append(buf, size_t(n));
    }
}

long long number_after(const std::string &text, const std::string &label) {
    size_t p = text.find(label);
    return p == std::string::npos ? -1 : atoll(text.c_str() + p + label.size());
}

void BM_MonitorDelayOverMinutes(benchmark::State &state) {
    const int minutes = int(state.range(0));
    char tmpl[] = "/tmp/ombrix-drift-XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "";
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string name = "drift-" + std::to_string(getpid());
    for (auto _ : state) {
        pid_t daemon = spawn({"serve", "-q", "--name", name, "--quantum", "256", OSTREL_SINK_PATH,
                              "node.name=drift-sink"});
        ox_remote_stats st{};
        for (int k = 0; k < 500 && ox_remote_get_stats(name.c_str(), &st) != 0; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_t player =
            spawn({"play", "-q", "--remote", name, "--target", "drift-sink", "--tone", "440"});
        int out = -1;
        pid_t recorder = spawn({"record", "--remote", name, "--every", "60", "--monitor",
                                "drift-sink", dir + "/monitor.flac"},
                               &out);
        std::string pending, line;
        long long first_max = -1, lost = 0;
        bool same = true;
        for (int m = 1; m <= minutes; m++) {
            bool got = false;
            while (next_line(out, &pending, &line, 90)) {
                if (line.rfind("after ", 0) != 0) continue;
                got = true;
                break;
            }
            if (!got) {
                state.SkipWithError("the recorder said nothing for a minute and a half");
                break;
            }
            // "delay D frames" or "delay A to B frames": the most so far
            long long d = number_after(line, "delay ");
            size_t to = line.find(" to ", line.find("delay "));
            if (to != std::string::npos && to < line.find(" frames (", line.find("delay ")))
                d = number_after(line.substr(to), " to ");
            lost = number_after(line, "cycles, ");
            state.counters["delay_m" + std::to_string(m)] = double(d);
            if (first_max < 0) first_max = d;
            same = same && d == first_max;
        }
        state.counters["lost"] = double(lost);
        state.counters["same_every_minute"] = same ? 1 : 0;
        end(recorder, SIGINT);
        end(player, SIGINT);
        end(daemon, SIGINT);
        close(out);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}
BENCHMARK(BM_MonitorDelayOverMinutes)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
