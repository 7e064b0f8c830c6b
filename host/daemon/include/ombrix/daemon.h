// The daemon's side of the host library: what the `ombrix` command (and a
// test acting as a daemon) uses to run a main loop, a context and modules.
// Modules do not use this header.
#pragma once

#include "kel/support/log.h"
#include "ombrix/context.h"
#include "ombrix/defs.h"
#include "ombrix/graph-limits.h"
#include "ombrix/impl-module.h"
#include "ombrix/properties.h"

// [main] Process set-up: reads OMBRIX_DEBUG (a level digit or letter, and
// per-topic patterns such as "mod.*:4"). Safe to call more than once.
OX_API void ox_init(int *argc, char **argv[]);
// [main] Process tear-down; nothing to do today.
OX_API void ox_deinit(void);
// [any] The library's version, such as "0.3.0".
OX_API const char *ox_get_library_version(void);

// [main] Sets the global level and re-applies the patterns to every
// registered topic.
OX_API void ox_log_set_level(enum kel_log_level level);
// [main] Replaces the level patterns (OMBRIX_DEBUG syntax). -EINVAL for text
// that does not parse; nothing is changed then.
OX_API int ox_log_set_patterns(const char *patterns);

struct ox_main_loop;

// [main] The main loop: deferred calls, timers and SIGINT/SIGTERM/SIGHUP.
OX_API struct ox_main_loop *ox_main_loop_new(void);
// [main] Frees the loop and what is still queued on it.
OX_API void ox_main_loop_destroy(struct ox_main_loop *loop);
// [main] Runs until ox_main_loop_quit or a termination signal. Returns 0.
OX_API int ox_main_loop_run(struct ox_main_loop *loop);
// [main] Runs one pass, waiting at most `timeout_ms` (-1: no limit) for work.
// Returns the number of items dispatched, or a negative errno value.
OX_API int ox_main_loop_iterate(struct ox_main_loop *loop, int timeout_ms);
// [any] Makes ox_main_loop_run return after the current pass.
OX_API int ox_main_loop_quit(struct ox_main_loop *loop);

typedef void (*ox_main_loop_func)(void *data);
// [main] Calls `func` once, `delay_ms` from now, on the loop. Returns the
// timer's id (> 0) or a negative errno value.
OX_API int ox_main_loop_add_timer(struct ox_main_loop *loop, uint64_t delay_ms,
                                  ox_main_loop_func func, void *data);
// [main] Cancels a timer that has not fired yet.
OX_API void ox_main_loop_remove_timer(struct ox_main_loop *loop, int id);
// [main] Calls `func` on a later pass of the loop, never inside this call.
OX_API int ox_main_loop_invoke(struct ox_main_loop *loop, ox_main_loop_func func, void *data);

// [main] A new context on `loop`; takes over `props`. Keys read:
//   "context.core"   "false" starts the context without a core of its own
//   "graph.rate"     sample rate of the graph, 1 to 768000 Hz (48000)
//   "graph.quantum"  frames per cycle, 32 to 8192 (1024)
//   "graph.clock"    "timer" (real time, default) or "free" (free-running)
//   "graph.duration" seconds the run lasts (above 0, at most 1e9): each input
//                    stream is handed exactly round(seconds * its rate)
//                    frames from its link, then playback_end is emitted; a
//                    bad value fails the context with EINVAL
//   "playback.tone"  frequency in Hz of the test tone, above 0 (440)
//   "playback.silence" "true": sinks get silence instead of the tone
//   "playback.file"  a sound file played instead of the tone
//   "record.file"    records what each sink receives (the container from the
//                    extension; a second sink's file gets "-ID" before it)
//   "module.dir"     directories searched for module names, colon-separated,
//                    in place of OMBRIX_MODULE_DIR's and before the installed
//                    module directory (see ox_find_module)
//   "context.graph"  "false" starts the context without a graph of its own
//                    (nor a core): it runs only the nodes its modules open on
//                    a daemon's graph
//   "remote.name"    the daemon a connection reaches when it names none
//                    (else $OMBRIX_REMOTE, else "ombrix-0")
// A value of the three numbers above that is not one fails the call with
// EINVAL, and one line names the key (the limits: ombrix/graph-limits.h).
OX_API struct ox_context *ox_context_new(struct ox_main_loop *loop, struct ox_properties *props,
                                         size_t user_data_size);
// [main] Destroys every module of the context, then the context.
OX_API void ox_context_destroy(struct ox_context *context);
// [any] The loop the context was made on, fixed at creation.
OX_API struct ox_main_loop *ox_context_get_main_loop(struct ox_context *context);

// A node as it is linked into the graph.
struct ox_node_info {
    uint32_t id;
    const char *name;        // "node.name" of the stream, else its stream name
    const char *media_class; // "media.class", or null
    uint32_t format;         // sample format number (0 before negotiation)
    uint32_t rate;
    uint32_t channels;
    const uint32_t *position; // channel positions, or null
    uint32_t n_position;
    const char *linked_to; // what the node is linked to, or null before it is linked
    int client_pid;        // in a daemon: the pid of the client whose node it is, else 0
};

// What a node received while it was linked, for a run's summary.
struct ox_node_stats {
    uint64_t cycles;           // graph cycles it took part in
    uint64_t buffers;          // buffers handed to it
    uint64_t frames;           // frames of valid audio in those buffers
    uint64_t cycles_no_buffer; // cycles with audio due and no free buffer
    uint64_t late_cycles;      // cycles that started more than a period late (xruns)
    uint64_t underruns;        // cycles the played file could not keep up with
    uint64_t dropped;          // frames the level meter and recorder could not keep up with
    uint64_t position;         // frames of the played file handed on so far
    uint64_t length;           // frames of the played file at the node's rate, 0 when unknown
    uint32_t rate;
    uint32_t channels;
    // Peak level per channel of what it received, in dBFS (-INFINITY for
    // silence); `n_peak` is 0 when no level was measured.
    double peak_db[64];
    uint32_t n_peak;
};

// Events of a context's graph, all on the main thread. A listener may destroy
// a module, or the context itself, from inside any of them.
struct ox_context_events {
#define OX_VERSION_CONTEXT_EVENTS 0
    uint32_t version;
    // a node was linked into the graph
    void (*node_linked)(void *data, const struct ox_node_info *info);
    // a node failed (its stream went to the error state): the host's reason
    void (*node_failed)(void *data, const struct ox_node_info *info, const char *error);
    // a node left the graph; what it received while linked
    void (*node_unlinked)(void *data, const struct ox_node_info *info,
                          const struct ox_node_stats *stats);
    // the run is over: every linked input stream has played its sound file
    // to the end ("playback.file") or been handed its "graph.duration"; with
    // no input stream linked, the graph has run for the duration
    void (*playback_end)(void *data);
};

// [main] Adds a listener for the context's events. The hook is removed with
// kel_hook_remove, or by the context's destruction.
OX_API void ox_context_add_listener(struct ox_context *context, struct kel_hook *listener,
                                    const struct ox_context_events *events, void *data);
// [main] What the linked node `id` has received so far. 0, or -ENOENT when no
// linked node has that id.
OX_API int ox_context_get_node_stats(struct ox_context *context, uint32_t id,
                                     struct ox_node_stats *stats);

// [any] Checks a "record.file" name before a run: its extension must name a
// container the host writes. 0, or -EINVAL with the reason in `why`.
OX_API int ox_check_record_file(const char *path, char *why, size_t why_size);

// [any] Checks the files of a run before anything is opened. `play` (may be
// null) is the played file and `record` (may be null) the recording's; `reads`
// are `n_reads` other files the run reads (its modules). An existing `play`
// or `record` must be a regular file; no file the run records to (`record`,
// and those of the "-ID" names later sinks record to that exist now) may be,
// under any name, the played file, one of `reads` or another recording.
// 0, or a negative errno value with the reason, naming both files, in `why`:
// -EINVAL (`play`) or -EISDIR for a file that is not regular, -EBUSY for a
// recording onto a file the run uses, another for a file that cannot be
// looked at.
OX_API int ox_check_run_files(const char *play, const char *record, const char *const *reads,
                              size_t n_reads, char *why, size_t why_size);

// [any] Where module `name` is: a name holding '/' is a path, taken as it is;
// any other is libombrix-module-NAME.so in the first directory that has it,
// searched in the directories of `dirs` (colon-separated, empty elements
// ignored; when null or empty, those of OMBRIX_MODULE_DIR), then in the
// installed module directory. 0 with the path in `file`, -ENOENT when no
// directory has it, -ENAMETOOLONG when `file` is too small.
OX_API int ox_find_module(const char *name, const char *dirs, char *file, size_t file_size);

// [main] Loads module `name` (a name such as "ostrel-sink", found as by
// ox_find_module with the context's "module.dir", or a path; a regular file
// only) and calls its entry with `args`. Takes over `props` (may be null).
// Null with errno set when the load or the entry fails; one line says why.
OX_API struct ox_impl_module *ox_context_load_module(struct ox_context *context, const char *name,
                                                     const char *args, struct ox_properties *props);
// [main] Destroys a module now: emits its destroy and free events, then
// unloads the object.
OX_API void ox_impl_module_destroy(struct ox_impl_module *module);

// ---- serving the graph to other processes ------------------------------------

struct ox_server;

// [any] Checks a daemon's name: 0, or -EINVAL (empty, holding a '/', or too
// long for a socket path) with the reason in `why`.
OX_API int ox_remote_check_name(const char *name, char *why, size_t why_size);
// [main] Serves the context's graph to clients on the socket named `name`
// in $XDG_RUNTIME_DIR (or in ombrix-UID of $TMPDIR or /tmp, made 0700), replacing a stale
// socket under the lock file beside it. Null with errno set and the reason in
// `why` (EADDRINUSE: another daemon serves the name, its pid in `why`).
OX_API struct ox_server *ox_context_serve(struct ox_context *context, const char *name, char *why,
                                          size_t why_size);
// [main] Serves the context's graph as `name` on `fd`, a listening
// SOCK_SEQPACKET Unix-domain socket that a service manager handed the
// process. It is taken over (made non-blocking and close-on-exec) but never
// the server's to make, replace or remove: no lock file is taken, and the
// socket file stays when the server ends. Null with errno set and the reason
// in `why` when `fd` is no such socket (ENOTSOCK, EPROTOTYPE, EINVAL: not
// listening); the descriptor is then still the caller's.
OX_API struct ox_server *ox_context_serve_socket(struct ox_context *context, const char *name,
                                                 int fd, char *why, size_t why_size);
// [main] Ends every client's connection, removes the socket (unless it was
// handed) and stops
// serving. The context's destruction does this too.
OX_API void ox_server_destroy(struct ox_server *server);

// [main] The name of the first daemon whose connection broke under a core of
// the context ("connection to NAME lost" was its core's error), or null.
OX_API const char *ox_context_get_lost_remote(struct ox_context *context);

// What a monitor has taken of its sink: a stream of a daemon's core made
// with "stream.monitor" = "true" and its sink in "target.object" (a node id
// or "node.name"), which the daemon hands, in each cycle, a copy of the
// frames it handed that sink in the cycle, in the sink's format.
struct ox_stream;
struct ox_monitor_stats {
    uint64_t buffers; // buffers taken
    uint64_t first;   // the sink's index of the first frame taken (frames since its link)
    uint64_t frames;  // frames taken
    uint64_t lost;    // frames of the sink's, after the first taken, that never came
    // Frames the monitor was behind its sink at the end of each cycle that
    // handed it a buffer: the sink's frames handed by then minus the
    // monitor's own.
    uint64_t delay_min, delay_max;
};
// [main] What the monitor `stream` has taken so far, also once it is
// unlinked. 0; -EINVAL when it is no monitor on a daemon's core; -ENODATA
// before its first buffer.
OX_API int ox_stream_get_monitor_stats(struct ox_stream *stream, struct ox_monitor_stats *stats);

// A daemon's live counts, as its `stats` request returns them.
struct ox_remote_stats {
    uint64_t properties, cores, streams, buffers, modules;
    uint64_t clients;      // connections, the asking one included
    uint64_t nodes;        // clients' nodes
    uint64_t regions;      // shared buffer memory regions
    uint64_t region_bytes; // their size
    uint64_t descriptors;  // open in the daemon
};
// [main] Asks the daemon serving `name` for its counts over a connection of
// its own. 0, or a negative errno value (-ECONNREFUSED: nobody serves it).
OX_API int ox_remote_get_stats(const char *name, struct ox_remote_stats *stats);

// ---- a daemon's graph, as `ombrix ls` and `ombrix top` read it ---------------

// The daemon and its graph's clock. Times are those of the last whole second
// of the graph's clock (0 before the first).
struct ox_graph_info {
    const char *name; // the name it serves under
    int pid;
    uint32_t rate;
    uint32_t quantum;
    uint64_t cycles;       // graph cycles run so far
    uint64_t late_cycles;  // cycles that started more than a period late (xruns)
    uint64_t busy_mean_ns; // a cycle's busy time, from its wake-up to the end of its work
    uint64_t busy_max_ns;
    uint64_t busy_cycles; // the cycles those two were measured over
};

// A node of the graph (a stream of the daemon's or of a client's).
struct ox_graph_node {
    uint32_t id;
    const char *name;
    const char *media_class; // "" when it has none
    int client_pid;          // 0 for a node of the daemon's own
    int direction;           // 0 input (a sink), 1 output
    int state;               // an ox_stream_state
    uint32_t format;         // sample format number (0 before negotiation)
    uint32_t rate;
    uint32_t channels;
    const uint32_t *position; // channel positions, n_position of them (0: none)
    uint32_t n_position;
    const char *linked_to; // what it is linked to, "" when not linked
    uint64_t cycles;       // cycles it took part in
    uint64_t xruns;        // of those, the late ones (not answered in time, for a client's)
    // How long its process took over the last second: for a client's node,
    // from the daemon's wake-up of the node to its answer; for one of the
    // daemon's own, its process call on the data thread (none is measured
    // for a process that runs on the main loop). process_count is how many.
    uint64_t process_mean_ns;
    uint64_t process_max_ns;
    uint64_t process_count;
};

// A link: `output_node` feeds `input_node`; an id of 0 is no node of the
// graph, and its text says what it is (the daemon's playback source, say).
struct ox_graph_link {
    uint32_t output_node;
    const char *output;
    uint32_t input_node;
    const char *input;
};

// What a graph request reports, on the calling thread; the pointers are
// valid during the call only.
struct ox_graph_events {
#define OX_VERSION_GRAPH_EVENTS 0
    uint32_t version;
    void (*node)(void *data, const struct ox_graph_node *node);
    void (*link)(void *data, const struct ox_graph_link *link);
    // last, once
    void (*info)(void *data, const struct ox_graph_info *info);
};

// [main] Reads the graph of the daemon serving `name` over a connection of
// its own: its nodes in id order, each followed by the links into it, then
// the graph's figures. 0, or a negative errno value (-ECONNREFUSED: nobody
// serves it; -EPROTONOSUPPORT: it speaks another version; -EBADMSG: it sent
// what does not read), with the reason in `why`.
OX_API int ox_remote_get_graph(const char *name, const struct ox_graph_events *events, void *data,
                               char *why, size_t why_size);
