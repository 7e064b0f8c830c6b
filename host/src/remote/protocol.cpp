// The table of messages, the checked reading of one and the builder.
#include "remote/protocol.h"

#include <cerrno>
#include <cstring>

#include "kel/utils/type.h"

namespace ox::remote {

namespace {

// Field kinds: i Int, l Long, s String, b Bytes, p Object or None (a
// format offer), d a Struct of strings in key/value pairs.
struct message_shape {
    uint32_t op;
    const char *name;
    direction dir;
    // One letter for each field after the Id, so letter k describes f[k + 1].
    const char *fields;
    // The exact number of descriptors, not an upper bound.
    uint32_t n_fds;
};

// Readers address fields by number, so inserting a letter shifts every later index they use. The
// longest shape, graph-node, has 17 letters; with the Id that makes 18 fields, within max_fields.
constexpr message_shape shapes[] = {
    {OP_HELLO, "hello", direction::to_daemon, "iis", 0},
    {OP_NODE_CREATE, "node-create", direction::to_daemon, "isd", 0},
    {OP_NODE_CONNECT, "node-connect", direction::to_daemon, "iiiip", 0},
    {OP_NODE_READY, "node-ready", direction::to_daemon, "i", 0},
    {OP_NODE_DISCONNECT, "node-disconnect", direction::to_daemon, "i", 0},
    {OP_NODE_DESTROY, "node-destroy", direction::to_daemon, "i", 0},
    {OP_STATS, "stats", direction::to_daemon, "i", 0},
    {OP_GRAPH, "graph", direction::to_daemon, "ii", 0},
    {OP_WELCOME, "welcome", direction::to_client, "isiii", 0},
    {OP_ERROR, "error", direction::to_client, "iis", 0},
    {OP_NODE_STATE, "node-state", direction::to_client, "iis", 0},
    {OP_NODE_LINKED, "node-linked", direction::to_client, "iissiiibsiiilii", 3},
    {OP_NODE_UNLINKED, "node-unlinked", direction::to_client, "iisllllllllliib", 0},
    {OP_NODE_DONE, "node-done", direction::to_client, "i", 0},
    {OP_STATS_REPLY, "stats-reply", direction::to_client, "illllllllll", 0},
    {OP_NODE_FINISHED, "node-finished", direction::to_client, "i", 0},
    {OP_GRAPH_NODE, "graph-node", direction::to_client, "iissiiiiiibslllll", 0},
    {OP_GRAPH_LINK, "graph-link", direction::to_client, "iisis", 0},
    {OP_GRAPH_END, "graph-end", direction::to_client, "iisiiilllll", 0},
};

// No entry has op 0, so decode can use 0 to mean that no known message was found.
const message_shape *find_shape(uint32_t op) {
    for (const auto &s : shapes)
        if (s.op == op) return &s;
    return nullptr;
}

uint32_t rd32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The size counts the terminator, so "abc" has size 4 and an empty string size 1. Testing for 0
// first keeps size - 1 from wrapping.
bool good_string(const pod_field &f) {
    if (f.type != KEL_TYPE_String || f.size == 0 || f.size - 1 > max_string) return false;
    if (f.body[f.size - 1] != '\0') return false;
    // The terminator itself is left out of the loop. A NUL before it is below 0x20 and refused, so
    // strlen always agrees with the field's size; tabs and newlines are refused too, while bytes
    // from 0x80 up pass, as UTF-8 needs.
    for (uint32_t k = 0; k + 1 < f.size; k++)
        if (f.body[k] < 0x20 || f.body[k] == 0x7f) return false;
    return true;
}

// Checks one field against its letter. The accessors of message read without checks of their own,
// so they depend on what is refused here.
bool good_field(char kind, const pod_field &f, const char **why) {
    switch (kind) {
    case 'i':
        if (f.type == KEL_TYPE_Int && f.size == 4) return true;
        *why = "a field is not an Int";
        return false;
    case 'l':
        if (f.type == KEL_TYPE_Long && f.size == 8) return true;
        *why = "a field is not a Long";
        return false;
    case 's':
        if (good_string(f)) return true;
        *why = "a string is not terminated, too long or holds control bytes";
        return false;
    case 'b':
        if (f.type == KEL_TYPE_Bytes) return true;
        *why = "a field is not Bytes";
        return false;
    case 'p':
        if (f.type == KEL_TYPE_None && f.size == 0) return true;
        // Only the kind and the least size of the Object are checked; its contents are left to
        // whoever reads it.
        if (f.type == KEL_TYPE_Object && f.size >= 8) return true;
        *why = "a parameter is neither an Object nor None";
        return false;
    case 'd': {
        if (f.type != KEL_TYPE_Struct) {
            *why = "a property set is not a Struct";
            return false;
        }
        pod_field pairs[2 * max_props];
        // The body follows its 8-byte pod header, so stepping back 8 gives a whole Struct that the
        // message reader can read again. The array allows 128 pairs, that is 256 strings.
        int n = read_struct_fields(f.body - 8, 8 + size_t(f.size), pairs, 2 * max_props, why);
        if (n < 0) return false;
        if (n % 2 != 0) {
            *why = "a property set has a key without a value";
            return false;
        }
        // Keys and values pass the same test, since for_each_prop later hands both out as C
        // strings unchecked.
        for (int k = 0; k < n; k++) {
            if (!good_string(pairs[k])) {
                *why = "a property is not a checked string";
                return false;
            }
        }
        if (n > 0 && pairs[0].body[0] == '\0') {
            *why = "a property has an empty key";
            return false;
        }
        return true;
    }
    }
    *why = "unknown field kind";
    // Reached only if the table holds a letter that has no case above.
    return false;
}

} // namespace

const char *op_name(uint32_t op) {
    const message_shape *s = find_shape(op);
    return s ? s->name : "unknown";
}

// Valid only for a field that decode has checked as an Int; neither `k` nor the type is tested
// here. The same holds for the other accessors and their kinds.
int32_t message::i(uint32_t k) const {
    int32_t v;
    memcpy(&v, f[k].body, 4);
    return v;
}

int64_t message::l(uint32_t k) const {
    int64_t v;
    memcpy(&v, f[k].body, 8);
    return v;
}

// The string is not copied: it lasts as long as the buffer given to decode.
const char *message::s(uint32_t k) const {
    return reinterpret_cast<const char *>(f[k].body);
}

const uint8_t *message::bytes(uint32_t k, uint32_t *size) const {
    *size = f[k].size;
    return f[k].body;
}

// Steps back from the body to the pod header in the received buffer, so the result lasts no longer
// than that buffer.
const kel_pod *message::pod(uint32_t k) const {
    if (f[k].type != KEL_TYPE_Object) return nullptr;
    return reinterpret_cast<const kel_pod *>(f[k].body - 8);
}

// On failure `out->op` still names the message if it was known, for use with op_name, but n_fields
// stays 0. `*version` is written only on a mismatch. Only the number of descriptors is passed in,
// so closing them stays with the caller.
int decode(const void *data, size_t size, uint32_t n_fds, direction dir, message *out,
           uint32_t *version, const char **why) {
    out->op = 0;
    out->n_fields = 0;
    if (size > max_message) {
        *why = "the message is larger than 64 KiB";
        return -EBADMSG;
    }
    // Pods are used in place, with pod() casting straight into this buffer, so it must be aligned
    // for them.
    if ((reinterpret_cast<uintptr_t>(data) & 7) != 0) {
        *why = "the message is not aligned";
        return -EBADMSG;
    }
    int n = read_struct_fields(data, size, out->f, max_fields, why);
    if (n < 0) return -EBADMSG;
    if (n == 0 || out->f[0].type != KEL_TYPE_Id || out->f[0].size != 4) {
        *why = "the message does not begin with its Id";
        return -EBADMSG;
    }
    uint32_t op = rd32(out->f[0].body);
    const message_shape *shape = find_shape(op);
    out->op = shape ? op : 0; // for the reason's wording
    if (shape == nullptr || shape->dir != dir) {
        *why = shape ? "the message goes the other way" : "unknown message";
        return -EBADMSG;
    }
    // A greeting of any version is read as far as its version, so that
    // either side can say which one it speaks.
    if ((op == OP_HELLO || op == OP_WELCOME) && n >= 2 && out->f[1].type == KEL_TYPE_Int &&
        out->f[1].size == 4) {
        uint32_t v = rd32(out->f[1].body);
        if (v != protocol_version) {
            *version = v;
            *why = "another protocol version";
            return -EPROTONOSUPPORT;
        }
    }
    // This comes after the version test because a greeting of another version may have other
    // fields and would be reported as malformed. The Id adds one: stats has the shape "i" and
    // needs two fields.
    size_t want = strlen(shape->fields);
    if (size_t(n) != want + 1) {
        *why = size_t(n) < want + 1 ? "fields are missing" : "the message has extra fields";
        return -EBADMSG;
    }
    for (size_t k = 0; k < want; k++)
        if (!good_field(shape->fields[k], out->f[k + 1], why)) return -EBADMSG;
    // Too few is as wrong as too many: node-linked must bring exactly 3, and all the others none.
    if (n_fds != shape->n_fds) {
        *why = n_fds > shape->n_fds ? "unexpected descriptors came with the message"
                                    : "descriptors are missing";
        return -EBADMSG;
    }
    // The count includes the Id, and it is set only once every check has passed.
    out->n_fields = uint32_t(n);
    return 0;
}

builder::builder(uint32_t op) {
    kel_pod_builder_init(&b_, buf_, sizeof(buf_));
    const kel_pod st = {0, KEL_TYPE_Struct};
    // The offset is taken before the header is written, so that the frame refers to the header
    // itself. Its size starts at 0, as the length is known only when finish closes the Struct.
    uint32_t offset = b_.state.offset;
    res_ = kel_pod_builder_raw(&b_, &st, sizeof(st));
    kel_pod_builder_push(&b_, &frame_, &st, offset);
    if (res_ == 0) res_ = kel_pod_builder_id(&b_, op);
}

builder &builder::add_int(int32_t v) {
    int r = kel_pod_builder_int(&b_, v);
    // res_ keeps the first error. Later calls can't clear it, so callers may chain fields and look
    // only at what finish returns.
    if (res_ == 0) res_ = r;
    return *this;
}

builder &builder::add_long(int64_t v) {
    int r = kel_pod_builder_long(&b_, v);
    if (res_ == 0) res_ = r;
    return *this;
}

builder &builder::add_string(const char *s) {
    if (s == nullptr) s = "";
    // Looking one byte past the limit is enough to tell a string that is too long, without
    // scanning the rest: 4096 bytes pass, 4097 do not. This is the limit good_string applies on
    // reading.
    size_t len = strnlen(s, max_string + 1);
    int r = len > max_string ? -EMSGSIZE : kel_pod_builder_string_len(&b_, s, uint32_t(len));
    if (res_ == 0) res_ = r;
    return *this;
}

builder &builder::add_bytes(const void *data, uint32_t size) {
    int r = size > max_message ? -EMSGSIZE : kel_pod_builder_bytes(&b_, data, size);
    if (res_ == 0) res_ = r;
    return *this;
}

builder &builder::add_pod(const kel_pod *pod) {
    int r;
    if (pod == nullptr) {
        r = kel_pod_builder_none(&b_);
    } else if (pod->size > max_message) {
        // Refusing here also keeps the sum of header and body below from overflowing 32 bits.
        r = -EMSGSIZE;
    } else {
        // Copies header and body in one piece, so the body must directly follow `pod` in memory.
        // The padding keeps the next field aligned.
        r = kel_pod_builder_raw_padded(&b_, pod, uint32_t(sizeof(kel_pod) + pod->size));
    }
    if (res_ == 0) res_ = r;
    return *this;
}

// There is one props_ frame, so property sets can't nest, and end_props must come before the next
// field of the message.
builder &builder::begin_props() {
    const kel_pod st = {0, KEL_TYPE_Struct};
    uint32_t offset = b_.state.offset;
    int r = kel_pod_builder_raw(&b_, &st, sizeof(st));
    kel_pod_builder_push(&b_, &props_, &st, offset);
    if (res_ == 0) res_ = r;
    return *this;
}

builder &builder::add_prop(const char *key, const char *value) {
    // Each string is a field of its own, which gives the even count that decode demands.
    return add_string(key).add_string(value);
}

builder &builder::end_props() {
    if (kel_pod_builder_pop(&b_, &props_) == nullptr && res_ == 0) res_ = -EMSGSIZE;
    return *this;
}

// Call it once, after the last field and with any property set ended: it closes the outer Struct,
// and data() is not a complete message before that.
int builder::finish() {
    if (kel_pod_builder_pop(&b_, &frame_) == nullptr && res_ == 0) res_ = -EMSGSIZE;
    // Whatever error a field left behind is reported as -EMSGSIZE.
    if (res_ < 0) return -EMSGSIZE;
    // The offset counts the Struct's header too, so it is the full size to send from data().
    return int(b_.state.offset);
}

} // namespace ox::remote
