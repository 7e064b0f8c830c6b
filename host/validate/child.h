// What every check child shares, the validator's own and the real-time
// sanitizer run (rtsan-run.cpp): findings written to result_fd, and the host
// it drives as a daemon does, with the test controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ombrix/control.h"
#include "ombrix/daemon.h"
#include "ombrix/ombrix.h"
#include "validate.h"

// Sanitizers slow every child several times over.
#ifndef OMBRIX_VALIDATE_TIME_SCALE
#define OMBRIX_VALIDATE_TIME_SCALE 1
#endif

// A sanitizer's runtime counts the bytes it holds for the program.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace validate {

// [main] One line of findings, written whole; newlines inside a text become
// spaces.
void emit(const char *kind, const std::string &text = {});
__attribute__((format(printf, 2, 3))) void emitf(const char *kind, const char *fmt, ...);

std::string errno_text(int err);

using props_list = std::vector<std::pair<const char *, const char *>>;

// A main loop and a free-running context ("graph.clock" free unless `extra`
// says otherwise).
struct host_env {
    ox_main_loop *loop = nullptr;
    ox_context *context = nullptr;

    explicit host_env(const props_list &extra = {});
    ~host_env();
    host_env(const host_env &) = delete;
    host_env &operator=(const host_env &) = delete;

    // Loads the object at o.module_path with `args` and serves the loop;
    // errno is the entry's on failure.
    ox_impl_module *load(const options &o, const std::string &args);
    void drain();
    ox_stream *stream() { return ox_control_context_get_stream(context, 0); }
    ox_core *core() {
        return static_cast<ox_core *>(ox_context_get_object(context, OX_TYPE_INTERFACE_Core));
    }
};

// [main] Emits `step`, then loads the object at o.module_path with o.args.
// Null once the failure has been reported ("fail").
ox_impl_module *init_module(host_env &h, const options &o, const char *step);

// [main] Whether a module created after `baseline` still lives: one may
// have destroyed itself already, after a core or stream error.
bool module_alive(const ox_control_counts &baseline);

// Runs `total` cycles in slices, so a long run keeps the main loop served.
int run_cycles(host_env &h, uint64_t total);

// Runs `total` cycles with `probe` around every process call, the time they
// took in *seconds. 0, or a negative errno value once the failure has been
// reported ("fail").
int run_probed_cycles(host_env &h, uint64_t total, ox_control_rt_probe probe, double *seconds);

// The realtime check's cycles at `level`, in either run.
uint64_t realtime_cycles(int level);

// [data] Counts the process callbacks it brackets into `process_calls`.
extern std::atomic<uint64_t> process_calls;
void counting_probe(void *data, int enter);

// [main] The live host objects; whether two counts agree, and what differs
// between them ("properties 3 -> 4, streams 0 -> 1").
ox_control_counts counts();
bool same(const ox_control_counts &a, const ox_control_counts &b);
std::string diff(const ox_control_counts &a, const ox_control_counts &b);

// Heap blocks live (the probe counts every one), or under a sanitizer, whose
// runtime allocates for calls the probe does not see, its live bytes.
int64_t heap_measure();
constexpr const char *heap_unit = OMBRIX_VALIDATE_TIME_SCALE > 1 ? "bytes" : "blocks";

// A log sink for runs whose lines matter to no one.
void discard_sink(void *data, const char *line, size_t len);

} // namespace validate

namespace validate {

// [main] The argument string in a memory file a child reads (args_fd), so
// that no length of it meets the kernel's limit on a command line: its
// descriptor (close-on-exec, 10 or above, out of the way of those a child is
// given), or a negative errno value with errno set.
int args_memory_file(const std::string &args);
// [main] Reads the argument string from `fd` (a memfd the parent filled):
// at most the host's cap. 0, or a negative errno value.
int read_args_fd(int fd, std::string *out);

} // namespace validate
