// The host's records: context, core, module, stream and the graph that
// runs streams on the data thread.
#pragma once

#include <atomic>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "ombrix/context.h"
#include "ombrix/core.h"
#include "ombrix/impl-module.h"
#include "ombrix/proxy.h"
#include "ombrix/stream.h"
#include "playback/source.h"
#include "playback/tap.h"
#include "remote/remote.h"
#include "ring.h"
#include "time-window.h"

namespace ox {

struct graph;

} // namespace ox

struct ox_proxy {
    kel_interface iface; // first: the core's method table is reached through it
    kel_hook_list listeners;
};

struct ox_core {
    ox_proxy proxy; // first: a core is its own proxy
    kel_hook_list core_listeners;
    ox_context *context;
    ox_properties *props;
    bool own; // the context's own core
    bool destroying;
    ox::liveness live;
    std::vector<uint8_t> user_data;
    ox::remote::connection *remote; // the daemon a remote core reaches, or null
};

struct ox_global {
    uint32_t id;
};

struct ox_impl_module {
    // First: a global handed out shares the module's header, and so its check.
    ox_global global;
    ox_context *context;
    std::string name;
    std::string path;
    void *handle;
    ox_properties *props;
    ox_properties *info;
    kel_hook_list listeners;
    bool initialized;
    bool destroy_scheduled;
    bool destroying;
    ox::liveness live;
};

namespace ox {

enum { MAX_BUFFERS = 4, MAX_PROCESS_CALLS = 8 };

struct stream_buffer {
    ox_buffer ob; // first: the ox_buffer handed out is the record
    kel_buffer kb;
    kel_data data;
    kel_chunk chunk;
    std::atomic<bool> with_consumer;
    // a monitor's buffer: the sink's frame index of its first frame
    uint64_t position;
};

struct process_call {
    void (*process)(void *data);
    void *data;
};

// What the test controls change in a stream's cycles (control-seam.cpp):
// made when a control is first used on the stream, freed with it.
struct stream_controls {
    std::atomic<uint32_t> starve{0};
    std::atomic<uint32_t> override_count{0};
    std::atomic<uint32_t> override_offset{0};
    std::atomic<uint32_t> override_size{0};
};

} // namespace ox

struct ox_stream {
    ox_context *context;
    ox_core *core;
    std::string name;
    ox_properties *props;
    kel_hook_list listeners;
    uint32_t node_id;
    ox_stream_state state;
    std::string error;
    bool destroying;
    ox::liveness live;

    // connection
    kel_direction direction;
    uint32_t flags;
    uint32_t target;
    std::vector<std::vector<uint8_t>> params;
    std::vector<uint8_t> offer;

    // negotiated format and buffers, set at link
    ox_playback_format fmt;
    uint32_t frame_size;
    uint32_t quantum;    // graph frames per cycle
    uint32_t max_frames; // the most frames of the stream's own rate in one cycle
    bool linked;
    ox::stream_buffer buffers[ox::MAX_BUFFERS];
    uint32_t n_buffers;
    void *mem;
    size_t mem_size;
    int memfd;
    ox_playback_source *source;
    std::string source_text;
    ox_tap *tap; // levels and recording of what an input stream receives

    // data plane
    ox::spsc_ring<ox::stream_buffer *, 8> ready;  // producer -> consumer
    ox::spsc_ring<ox::stream_buffer *, 8> queued; // consumer -> producer
    ox::process_call calls[ox::MAX_PROCESS_CALLS];
    uint32_t n_calls;
    std::atomic<bool> active;          // the data thread serves the stream
    std::atomic<bool> process_pending; // process due on the main thread
    std::atomic<bool> finished_seen;
    ox_stream *next_node; // the data thread's list of nodes
    // data thread only: the stream's frames per cycle follow its own rate with
    // the remainder carried (rate * quantum / graph rate), and a buffer
    // that got no audio this cycle is kept for the next
    uint64_t carry;
    ox::stream_buffer *held;
    // the run's duration ("graph.duration"): an input stream is due
    // round(duration * rate) frames of its own rate from its link (`timed`);
    // the data thread counts those its cycles carried and sets
    // `duration_over` once they all have
    bool timed;
    uint64_t duration_frames;
    uint64_t due;
    std::atomic<bool> duration_over;
    std::atomic<uint64_t> cycles;
    std::atomic<uint64_t> dequeued;
    std::atomic<uint64_t> queued_count;
    std::atomic<uint64_t> buffers_out;
    std::atomic<uint64_t> frames_out;
    std::atomic<uint64_t> no_buffer;
    std::atomic<uint64_t> late;
    // how long its process took, for `ombrix top`: in a daemon's client node
    // from its wake-up to its answer, else the process call on the data thread
    ox::time_window process_time;
    // null but in tests; published once, for the data thread to read
    std::atomic<ox::stream_controls *> controls{nullptr};
    ox::remote::served_node *served;   // in a daemon: the client's node this stream is
    ox::remote::remote_stream *remote; // in a client: its stream on a remote core
    // Players: a client's output node in a daemon feeds one sink (an input
    // stream of the graph), whose format it was given. `feeds_id` is the
    // main thread's; `feeds` the data thread's once the player is added (it
    // clears it when the sink leaves).
    uint32_t feeds_id;
    ox_stream *feeds;
    // data thread only, rebuilt every cycle: the frames an input stream takes
    // in this cycle, and the players that answered for it (a list through
    // `mix_next`)
    uint32_t take;
    // whether it was active when the cycle began: the cycle runs it, or
    // not, as a whole, though the main thread may switch it meanwhile
    bool cycle_active;
    ox_stream *players;
    ox_stream *mix_next;

    // A monitor ("stream.monitor"): an input stream handed, in each cycle, a
    // copy of the frames its sink was handed in that cycle, instead of a
    // source's. `is_monitor` is fixed while linked; `monitor_of` is the
    // sink [main], set before the monitor joins the graph and cleared once
    // the sink has left it.
    bool is_monitor;
    ox_stream *monitor_of;
    // data thread only: a sink's monitors, linked through `next_monitor`;
    // `monitor_attached` while the monitor is on its sink's list
    ox_stream *monitors;
    ox_stream *next_monitor;
    bool monitor_attached;
    uint64_t sink_handed;               // the sink's frames handed by the end of this cycle
    std::atomic<uint64_t> monitor_lost; // frames the monitor had no free buffer for
};

namespace ox {

// A client's output node in a daemon: a player, which plays into a sink.
inline bool is_player(const ox_stream *s) {
    return s->served != nullptr && s->direction == KEL_DIRECTION_OUTPUT;
}

struct graph_cmd {
    enum kind { ADD, REMOVE, SYNC } type;
    ox_stream *stream;
};

struct graph {
    ox_context *context;
    uint32_t rate;
    std::atomic<uint32_t> quantum;
    bool free_running;
    std::thread thread;
    bool running;
    sem_t wake;
    sem_t ack;
    spsc_ring<graph_cmd, 64> cmds;
    int notify_fd;
    std::atomic<bool> stop;
    std::atomic<uint64_t> cycles_requested;
    std::atomic<uint64_t> cycles_done;
    ox_stream *nodes; // owned by the data thread while it runs
    bool finished_reported;
    // the run's duration on the graph's own clock, for a run with no input
    // stream: round(duration * rate) frames (`timed`), those the cycles have
    // covered (data thread) and whether they all have
    bool timed;
    uint64_t duration_frames;
    uint64_t elapsed;
    std::atomic<bool> duration_over;
    bool wake_due; // data thread: the main thread is to be woken at the cycle's end
    // A graph of remote nodes only (a client's): its data thread waits on
    // their wake-ups and on cmd_fd instead of a clock.
    bool driven;
    int cmd_fd;
    uint64_t deadline; // [data] when the running cycle must end, 0 when free-running
    // For `ombrix top`: the cycles that started more than a period late, and
    // each cycle's busy time (from its wake-up to the end of its work) over
    // windows of a second of the graph's clock (`window_frames` [data]: the
    // frames of the running window).
    std::atomic<uint64_t> late_cycles;
    time_window busy;
    uint64_t window_frames;
};

// [main] Sets the graph up and starts its data thread (graph.cpp).
int graph_init(graph *g, ox_context *context, uint32_t rate, uint32_t quantum, bool free_running);
// [main] Stops and joins the data thread.
void graph_shutdown(graph *g);
// [main] Sends a command and, for REMOVE and SYNC, waits until the data
// thread has taken it: afterwards the data thread no longer touches the stream.
void graph_send(graph *g, graph_cmd::kind type, ox_stream *stream);
// [main] What the data thread left for the main thread (link.cpp).
void graph_on_notify(graph *g);
// [data] Takes the commands of the main thread.
void graph_take_commands(graph *g);

} // namespace ox

struct ox_context {
    // First, so that it goes last: the lines of the context's end are written.
    ox::log_writer_holder log_writer;
    ox_main_loop *loop;
    ox_properties *props;
    ox_core *own_core;
    std::string core_name;
    std::vector<std::string> module_path; // searched for module names, in order
    std::vector<ox_impl_module *> modules;
    std::vector<ox_stream *> streams; // creation order
    std::vector<ox_core *> cores;
    uint32_t next_id;
    double tone_hz;
    double duration_s; // "graph.duration", 0 when the run has no end of its own
    std::string play_file;
    std::string record_file;
    // The one reader thread of every stream's tap.
    ox_tap_reader *taps;
    uint32_t records; // sinks recorded so far, for the names of the next files
    ox::graph graph;
    kel_hook_list listeners;
    std::vector<uint8_t> user_data;
    bool destroying;
    ox::liveness live;
    bool silence;               // sinks get silence, not the tone
    bool own_graph;             // false: only remote nodes run here ("context.graph")
    std::string remote_default; // the daemon a connection reaches when it names none
    ox::remote::server *server; // serving the graph to clients, or null
    std::string lost_remote;    // the first daemon whose connection broke
};

namespace ox {
// Closes a core: its proxy's destroy event, then its streams are unlinked
// and left unconnected.
void core_free(ox_core *core);
} // namespace ox
