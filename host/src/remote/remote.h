// Graphs across processes: what the rest of the host calls of the daemon's
// side (server.cpp, server-cycle.cpp) and of a client's (client.cpp,
// client-cycle.cpp). A client's node is a stream of the daemon's graph whose
// buffers live in memory the two share (shm.h); each cycle the daemon's
// data thread wakes the client's through an eventfd and waits, at most until
// the cycle's deadline, for the answer through another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kel/utils/hook.h"

struct ox_context;
struct ox_core;
struct ox_server;
struct ox_stream;

namespace ox {
struct graph;
struct stream_buffer;
} // namespace ox

namespace ox::remote {

using server = ::ox_server;
struct client;
struct connection;
struct shm_header;

// The daemon's record of a client's node (the stream's `served`).
struct served_node {
    client *owner = nullptr;
    int pid = 0;     // the client's process
    uint32_t id = 0; // the client's name for it
    ox_stream *stream = nullptr;
    kel_hook hook{};    // on the stream
    int wake_fd = -1;   // the daemon wakes the client
    int answer_fd = -1; // the client answers
    shm_header *shm = nullptr;
    bool inactive = false; // the client asked for an inactive stream
    bool linked_sent = false;
    bool ready = false;
    std::atomic<bool> serving{false}; // ready: the data thread counts its time
    double duration_s = 0;            // the client's run's duration, or 0
    bool own_duration = false;        // linked with it (shorter than the daemon's)
    bool finished_sent = false;       // the client heard that its duration is over
    // data thread only
    bool pending = false;  // woken, no answer yet
    bool wake_due = false; // filled this cycle; collect wakes the client
    uint64_t woken_ns = 0; // when it was woken
    uint32_t out_mask = 0; // buffers the client holds
    std::atomic<uint32_t> faults{0};
};

// A client's record of one of its streams on a remote core (the stream's
// `remote`).
struct remote_stream {
    connection *conn = nullptr;
    uint32_t id = 0;
    bool created = false;
    bool done = false;       // the daemon acknowledged the last request
    bool have_stats = false; // the daemon sent the node's counts
    bool finished = false;   // the daemon handed it its duration's frames
    bool on_data_thread = false;
    int wake_fd = -1;
    int answer_fd = -1;
    shm_header *shm = nullptr;
    uint32_t daemon_id = 0;
    std::string name;
    uint64_t stats[9] = {}; // cycles, buffers, frames, no buffer, late, underruns, dropped,
                            // position, length
    uint32_t rate = 0, channels = 0;
    double peaks[64] = {};
    uint32_t n_peaks = 0;
    // A monitor ("stream.monitor"): what its buffers said of the sink,
    // counted on the thread that runs its cycles and read by the main thread.
    bool monitor = false;
    std::atomic<uint64_t> buffers{0};   // buffers taken
    std::atomic<uint64_t> first{0};     // the sink's frame index of the first frame taken
    std::atomic<uint64_t> next{0};      // the index after the last frame taken
    std::atomic<uint64_t> lost{0};      // frames of the sink's that never came
    std::atomic<uint64_t> delay_min{0}; // frames behind the sink at the end of a cycle
    std::atomic<uint64_t> delay_max{0};
    std::atomic<uint64_t> bad_chunks{0}; // chunks that lay outside their buffer: skipped
};

// ---- the daemon's side ------------------------------------------------------
// [main] Ends every client's connection and stops serving (context destruction).
void server_free(server *srv);
// [main] Allocates a client node's shared buffer memory and its eventfds:
// the offset of the first plane, or a negative errno value (the client's
// limit is said in a line).
int node_alloc(ox_stream *s, uint32_t plane_size, uint32_t max_size);
// [main] Tells the client, once per link, that its node has had the frames
// of its duration.
void node_finished(ox_stream *s);
// [data] After the node's cycle: hands its filled buffers to the client and
// marks it for collect's wake, unless it still works on an earlier cycle.
void node_signal(ox_stream *s);
// [data] A player's cycle (a client's output node): its buffers that no sink
// took go back to it, and it is handed one empty buffer asking for `frames`
// and marked for collect's wake, unless it still works on an earlier cycle.
void player_signal(ox_stream *s, uint32_t frames);
// [data] The buffer a player answered with, its audio and its whole frames
// (its chunk checked against the buffer), or null when it answered with
// none; the caller hands it back to the player's `ready` ring.
stream_buffer *player_take(ox_stream *s, const uint8_t **data, uint32_t *frames);
// [data] Wakes the players of this cycle (`players`) or the other client
// nodes, then waits for their answers until `until` (0: a free-running
// graph, which has no deadline of its own); a node that has not answered by
// then is late.
void collect(graph *g, bool players, uint64_t until);

// ---- a client's side ----------------------------------------------------------
// [main] Connects `core` to the daemon serving `name` and greets it. 0, or a
// negative errno value (-ECONNREFUSED: nobody serves that name; -EINVAL: not a
// name).
int client_open(ox_core *core, const std::string &name);
// [main] The core goes: closes its connection.
void client_close(ox_core *core);
// [main] The negotiation of a stream of a remote core happens in the daemon:
// sends the stream and its offer there.
void client_negotiate(ox_stream *s);
// [main] Takes a remote stream off its graph, tells the daemon (and waits for
// its counts), releases its shared memory.
void client_unlink(ox_stream *s);
// [main] Once the daemon has let go of a stream that is off the data
// thread: takes what it handed over and nobody took, as a cycle would.
void client_take_rest(ox_stream *s);
// [data] The loop of a graph that runs only remote nodes: each wakes when
// its daemon says so.
void client_data_thread(graph *g);
// [data, or main for a stream whose process runs there] One cycle of a
// remote node: takes the buffers handed over, runs process, hands them back
// and answers.
void client_cycle(ox_stream *s, bool on_main);

} // namespace ox::remote
