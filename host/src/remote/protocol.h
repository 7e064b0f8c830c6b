// The messages between a daemon and its clients: each one Struct pod whose
// first field is the message's Id, built with kel's pod builder and read
// with the host's pod reader. docs/protocol.md lists them. Every field is
// checked against a constant table before anyone reads it: the kinds and
// their order, the count, the strings (terminated, no control bytes,
// bounded), the descriptors that came with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/pod/builder.h"
#include "pod-reader.h"

namespace ox::remote {

constexpr uint32_t protocol_version = 2;
// Nodes described in one answer to `graph`: with their links, few enough
// packets that a socket's buffer takes them all at once.
constexpr uint32_t graph_page = 32;
// Bounds of one message: bytes, descriptors, fields, bytes of a string,
// pairs of a property set.
constexpr size_t max_message = 64 * 1024;
constexpr uint32_t max_fds = 3;
constexpr uint32_t max_fields = 24;
constexpr uint32_t max_string = 4096;
constexpr uint32_t max_props = 128;

enum op : uint32_t {
    // client -> daemon
    OP_HELLO = 1,
    OP_NODE_CREATE = 2,
    OP_NODE_CONNECT = 3,
    OP_NODE_READY = 4,
    OP_NODE_DISCONNECT = 5,
    OP_NODE_DESTROY = 6,
    OP_STATS = 7,
    OP_GRAPH = 8,
    // daemon -> client
    OP_WELCOME = 64,
    OP_ERROR = 65,
    OP_NODE_STATE = 66,
    OP_NODE_LINKED = 67,
    OP_NODE_UNLINKED = 68,
    OP_NODE_DONE = 69,
    OP_STATS_REPLY = 70,
    OP_NODE_FINISHED = 71,
    OP_GRAPH_NODE = 72,
    OP_GRAPH_LINK = 73,
    OP_GRAPH_END = 74,
};

enum class direction { to_daemon, to_client };

// What a message carries, read and checked; `f[0]` is its Id.
struct message {
    uint32_t op;
    uint32_t n_fields;
    pod_field f[max_fields];

    int32_t i(uint32_t k) const;
    int64_t l(uint32_t k) const;
    const char *s(uint32_t k) const; // terminated and checked
    const uint8_t *bytes(uint32_t k, uint32_t *size) const;
    // The header of a 'p' field (an Object), or null for None.
    const struct kel_pod *pod(uint32_t k) const;
};

// Reads `size` bytes that came with `n_fds` descriptors from the peer going
// `dir`. 0, -EPROTONOSUPPORT for a greeting of another version (`*version`
// says which), or -EBADMSG with a short reason in `*why`.
int decode(const void *data, size_t size, uint32_t n_fds, direction dir, message *out,
           uint32_t *version, const char **why);

// The name of a message, for log lines; "unknown" for none.
const char *op_name(uint32_t op);

// Calls `fn(key, value)` for each pair of the property field `k` (checked
// by decode).
template <class F>
void for_each_prop(const message &m, uint32_t k, F &&fn) {
    pod_field pairs[2 * max_props];
    const char *why;
    int n =
        read_struct_fields(m.f[k].body - 8, 8 + size_t(m.f[k].size), pairs, 2 * max_props, &why);
    for (int p = 0; p + 1 < n; p += 2)
        fn(reinterpret_cast<const char *>(pairs[p].body),
           reinterpret_cast<const char *>(pairs[p + 1].body));
}

// Builds one message in a buffer of its own. Fields are added in the
// table's order; finish says whether it all fit.
class builder {
  public:
    explicit builder(uint32_t op);
    builder(const builder &) = delete;
    builder &operator=(const builder &) = delete;
    builder &add_int(int32_t v);
    builder &add_long(int64_t v);
    builder &add_string(const char *s); // null: an empty string
    builder &add_bytes(const void *data, uint32_t size);
    builder &add_pod(const struct kel_pod *pod); // null: None
    // A property set: key and value strings one after another.
    builder &begin_props();
    builder &add_prop(const char *key, const char *value);
    builder &end_props();
    // The message's size, or -EMSGSIZE when it does not fit max_message.
    int finish();
    const uint8_t *data() const { return buf_; }

  private:
    alignas(8) uint8_t buf_[max_message];
    kel_pod_builder b_;
    kel_pod_frame frame_;
    kel_pod_frame props_;
    int res_ = 0;
};

} // namespace ox::remote
