// Internal records and helpers shared by the parts of the host library.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control-seam.h"
#include "kel/support/log.h"
#include "kel/utils/hook.h"
#include "ombrix/daemon.h"
#include "ombrix/log.h"
#include "ombrix/stream.h"
#include "record-life.h"

struct ox_stream;
struct ox_core;
struct ox_impl_module;
struct ox_context;

namespace ox {

// ---- thread roles ---------------------------------------------------------
// The host's own threads say what they are, so that main-thread entry points
// can refuse to run on the data thread instead of racing there.
enum class thread_role { unknown, main, data };
void set_thread_role(thread_role role);
thread_role get_thread_role();
[[noreturn]] void role_violation(const char *func);
inline void check_main(const char *func) {
    if (get_thread_role() == thread_role::data) role_violation(func);
}
#define OX_CHECK_MAIN() ::ox::check_main(__func__)

// ---- live object counts and the test control seam (control-seam.cpp) -------
struct live_counts {
    std::atomic<uint32_t> properties{0};
    std::atomic<uint32_t> cores{0};
    std::atomic<uint32_t> streams{0};
    std::atomic<uint32_t> buffers{0};
    std::atomic<uint32_t> modules{0};
};
live_counts &counts();
// [any] What the control hook says at `point` (see ox_seam_hook); 0 when no
// hook is installed.
int ask_control(ox_seam_point point);
// The probe around process calls, published data first.
struct rt_probe {
    std::atomic<ox_seam_rt_probe> func{nullptr};
    std::atomic<void *> data{nullptr};
};
extern rt_probe test_probe;
// Runs `calls` (a stream's process callbacks) inside the probe's enter and
// leave, on the thread that calls them.
template <class F>
void under_test_probe(F &&calls) {
    ox_seam_rt_probe probe = test_probe.func.load(std::memory_order_acquire);
    void *pdata = probe ? test_probe.data.load(std::memory_order_acquire) : nullptr;
    if (probe) probe(pdata, 1);
    calls();
    if (probe) probe(pdata, 0);
}

// ---- logging -----------------------------------------------------------------
extern kel_log_topic log_host;   // "ox.host"
extern kel_log_topic log_graph;  // "ox.graph"
extern kel_log_topic log_module; // "ox.module"
void log_init_from_env();
void log_register_own_topics();
// [any] Sends every line to `sink` (null: stderr).
void log_set_sink(ox_seam_log_sink sink, void *data);
// [main] The registered topic named `name`, or null.
const kel_log_topic *log_topic_find(const char *name);
// [any] The line that reports `n` lines dropped, in the log's format, into
// `buf`; returns its length.
size_t log_format_dropped(char *buf, size_t size, uint64_t n);

// ---- the logger thread (log-writer.cpp) ---------------------------------------
// One per process. While it runs, every line goes into its ring and it writes
// them; else the thread that logs writes its line. Contexts hold it (see
// log_writer_holder); the last release writes every line still held.
// [main]
void log_writer_hold();
void log_writer_release();
// [any] Hands a formatted line to the logger without waiting; false when
// no logger runs (the caller writes the line itself).
bool log_writer_push(const char *line, size_t len);
// [data] At the end of each cycle: the one wake of the logger a cycle makes,
// when it sleeps with lines a data thread left it. True when it made the
// system call.
bool log_writer_cycle_end();
// [any] Writes `text` to stderr in full, until stderr is gone.
void log_write_stderr(const char *text, size_t len);
// Holds the logger for as long as it lives.
struct log_writer_holder {
    log_writer_holder() { log_writer_hold(); }
    ~log_writer_holder() { log_writer_release(); }
    log_writer_holder(const log_writer_holder &) = delete;
    log_writer_holder &operator=(const log_writer_holder &) = delete;
};
#define ox_hlog(lev, topic, ...) ox_logt((lev), &(topic), __VA_ARGS__)

// ---- hook lists --------------------------------------------------------------
// Emits to every hook of `list`. Listeners may remove themselves or any other
// hook, or free the record that holds them, while the event is emitted: a
// cursor hook marks the position and is skipped by nested emissions.
void hook_emit(kel_hook_list *list, const std::function<void(kel_hook *)> &call);
// Unlinks every remaining hook and leaves each linked to itself, so that a
// later kel_hook_remove by its owner touches only the hook.
void hook_list_detach_all(kel_hook_list *list);

template <class Events, class F>
void emit(kel_hook_list *list, uint32_t min_version, F &&f) {
    hook_emit(list, [&](kel_hook *h) {
        const auto *ev = static_cast<const Events *>(h->cb.funcs);
        if (ev != nullptr && ev->version >= min_version) f(ev, h->cb.data);
    });
}

// ---- records a listener may destroy ---------------------------------------------
// A listener may destroy a stream, core, module or context from any of the
// events the host emits, and further records with it. The host holds every
// record it still touches around each emission: a destruction then tears the
// record down at once, leaving only its memory, which the last hold frees,
// and the holder checks after the emission whether the record is still there.
struct liveness {
    uint32_t holds = 0;
    bool ended = false; // torn down: only the memory is left
};
// Frees the memory of a record that was torn down (stream.cpp, context.cpp,
// module.cpp).
void release_record(ox_stream *s);
void release_record(ox_core *core);
void release_record(ox_impl_module *m);
void release_record(ox_context *ctx);

template <class T>
class hold {
  public:
    explicit hold(T *record) : record_(record) { record_->live.holds++; }
    ~hold() {
        if (--record_->live.holds == 0 && record_->live.ended) release_record(record_);
    }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
    // False once the record was torn down: touch nothing of it but its memory.
    bool alive() const { return !record_->live.ended; }

  private:
    T *record_;
};

// Ends a record that was torn down: freed now, or by its last hold.
template <class T>
void end_life(T *record) {
    record->live.ended = true;
    if (record->live.holds == 0) release_record(record);
}

// ---- properties ---------------------------------------------------------------
struct prop_pair {
    std::string key;
    std::string value;
};
// An empty set for the host's own use: never subject to injected failures.
ox_properties *new_empty_properties();
// Creators take over the property set handed to them: on failure they free
// it, set errno and return null.
inline std::nullptr_t fail_taking(ox_properties *props, int err) {
    ox_properties_free(props);
    errno = err;
    return nullptr;
}
// Where and why a property string does not parse.
struct prop_error {
    static constexpr size_t none = SIZE_MAX;
    size_t offset = 0;           // 0-based byte of the text where it breaks
    const char *cause = nullptr; // what is wrong there: a constant phrase
    size_t origin = none;        // the bracket a mismatched one leaves open, or none
    size_t key_len = 0;          // > 0: the key of that many bytes at `offset` has no value
};
// Reads a property string; -EINVAL when it does not parse (out is then
// unspecified, callers parse into a scratch list), with `*err` filled in when
// `err` is not null.
int parse_properties(const char *str, size_t len, std::vector<prop_pair> &out, prop_error *err);
// Whether a property text of `len` bytes exceeds OX_PROPERTIES_TEXT_MAX; logs
// "<what>: text longer than the 16 MiB cap (...)" when it does.
bool properties_text_too_long(const char *what, size_t len);
// Writes "<cause> at byte N (line L, column C)..." for `err` about `str`, with
// bounded excerpts whose unprintable bytes are escaped; returns the length.
size_t describe_prop_error(const char *str, size_t len, const prop_error &err, char *buf,
                           size_t size);
// Writes at most `max` bytes of `str` as a quoted, escaped excerpt ("..." when
// cut); returns the length.
size_t quote_excerpt(const char *str, size_t len, size_t max, char *buf, size_t size);

// ---- main loop ------------------------------------------------------------------
using loop_fn = std::function<void()>;
// Queues `fn` to run on a later pass of the loop; `owner` lets it be cancelled.
void loop_defer(ox_main_loop *loop, const void *owner, loop_fn fn);
void loop_cancel(ox_main_loop *loop, const void *owner);
// Calls `fn` on the main thread whenever `fd` is readable.
void loop_add_fd(ox_main_loop *loop, int fd, loop_fn fn);
void loop_remove_fd(ox_main_loop *loop, int fd);
uint64_t monotonic_ns();

// ---- graph -------------------------------------------------------------------
// The frames per cycle a graph runs with, whether asked for by the context or
// by a stream's "node.latency".
constexpr uint32_t min_quantum = OX_GRAPH_QUANTUM_MIN, max_quantum = OX_GRAPH_QUANTUM_MAX;
inline uint32_t clamp_quantum(uint64_t frames) {
    return uint32_t(KEL_MAX(uint64_t(min_quantum), KEL_MIN(uint64_t(max_quantum), frames)));
}

} // namespace ox
