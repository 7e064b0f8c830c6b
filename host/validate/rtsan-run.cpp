// ombrix-validate-rtsan: the realtime check's cycles once more, in a process
// that carries the real-time sanitizer runtime instead of the validator's
// probe. The host marks the span in which it calls a process callback as
// real-time (host/src/rt-span.h); the runtime then reports the first
// allocation, lock, blocking call or other unsafe library call inside it on
// stderr and ends the process, and the validator turns that report into the
// check's finding. Started by the validator with
// "--level L [--args-fd FD] MODULE [ARGS]"; findings go to result_fd as in every child.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "child.h"

// The runtime is linked in whole; it must be set up before anything else
// runs, as a compiler-driven build would arrange.
extern "C" void __rtsan_init();
__attribute__((section(".preinit_array"), used)) static void (*rtsan_preinit)() = __rtsan_init;

using namespace validate;

namespace {

constexpr int exit_usage = 2;
// What the process ends with when the runtime ends it after a report.
constexpr int exit_reported = 1;

// The runtime calls exit() on the data thread, mid-cycle: the exit-time work
// of the host and the module must not run under it, or a report could end
// in a hang or a second crash.
void leave_at_once() {
    _exit(exit_reported);
}

int run(const options &o) {
    uint64_t cycles = realtime_cycles(o.level);
    host_env h(props_list{{"graph.quantum", "256"}});
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    ox_control_set_log_sink(discard_sink, nullptr);
    ox_impl_module *m = init_module(h, o, "initialising under the real-time sanitizer");
    if (m == nullptr) return 0;
    // Registered after the module's own exit-time handlers, so it runs first.
    atexit(leave_at_once);
    emitf("step", "running %" PRIu64 " cycles under the real-time sanitizer", cycles);
    double s = 0;
    if (run_probed_cycles(h, cycles, counting_probe, &s) < 0) return 0;
    uint64_t calls = process_calls.load();
    if (calls == 0) {
        emit("skip", "the module's process callback never ran on the data thread");
        return 0;
    }
    emitf("info",
          "real-time sanitizer: %" PRIu64 " cycles, %" PRIu64
          " process callbacks in %.3f s, nothing reported",
          cycles, calls, s);
    if (module_alive({})) ox_impl_module_destroy(m);
    h.drain();
    emit("pass");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--level") == 0) {
        o.level = atoi(argv[i + 1]);
        i += 2;
    }
    int fd = -1;
    if (i + 1 < argc && strcmp(argv[i], "--args-fd") == 0) {
        fd = atoi(argv[i + 1]);
        i += 2;
    }
    if (i >= argc || o.level < 1 || o.level > 3) return exit_usage;
    o.module_path = argv[i++];
    for (; i < argc; i++)
        o.args += (o.args.empty() ? "" : " ") + std::string(argv[i]);
    if (fd >= 0 && read_args_fd(fd, &o.args) < 0) return exit_usage;
    fcntl(result_fd, F_SETFD, FD_CLOEXEC);
    ox_init(&argc, &argv);
    run(o);
    // As in the validator's children: a faulty module's leftovers must not
    // turn a finding into a crash after it was reported.
    _exit(0);
}
