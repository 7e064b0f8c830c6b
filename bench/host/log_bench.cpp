// The cost of one log line to the thread that logs it: written by that
// thread itself (no logger runs), or handed to the logger thread that a
// context holds. stderr is a regular file, as with `2> log`.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "ombrix/daemon.h"
#include "ombrix/log.h"

namespace {

kel_log_topic bench_topic{0, "bench.log", KEL_LOG_LEVEL_NONE, false};

// stderr into a scratch file for the benchmark's time.
struct stderr_to_file {
    int saved = dup(STDERR_FILENO);
    std::string path = "/tmp/ombrix-log-bench-" + std::to_string(getpid());
    stderr_to_file() {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~stderr_to_file() {
        dup2(saved, STDERR_FILENO);
        close(saved);
        unlink(path.c_str());
    }
    // Lines the file holds, and lines it reports dropped.
    void count(double *lines, double *dropped) {
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) return;
        char line[512];
        while (fgets(line, sizeof(line), f) != nullptr) {
            if (const char *d = strstr(line, " dropped: ")) {
                const char *num = d;
                while (num > line && num[-1] != ']')
                    num--;
                *dropped += strtod(num + 1, nullptr);
            } else {
                *lines += 1;
            }
        }
        fclose(f);
    }
};

// Arg 1: a context holds the logger thread; 0: none does.
void BM_LogLine(benchmark::State &state) {
    ox_init(nullptr, nullptr);
    ox_main_loop *loop = ox_main_loop_new();
    ox_context *context = nullptr;
    {
        stderr_to_file to_file;
        if (state.range(0) != 0)
            context = ox_context_new(loop, ox_properties_new_string("graph.clock=free"), 0);
        uint64_t n = 0;
        for (auto _ : state)
            ox_log_logt(KEL_LOG_LEVEL_INFO, &bench_topic, __FILE__, __LINE__, __func__,
                        "got buffer of size %d and data %p", 1024, static_cast<void *>(&n + n++));
        ox_context_destroy(context); // the logger writes what it holds
        double lines = 0, dropped = 0;
        to_file.count(&lines, &dropped);
        state.counters["lines"] = lines;
        state.counters["dropped"] = dropped;
    }
    ox_main_loop_destroy(loop);
    state.SetLabel(state.range(0) != 0 ? "to the logger thread" : "written by the caller");
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
