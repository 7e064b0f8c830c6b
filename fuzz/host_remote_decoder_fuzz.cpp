// The daemon's reading of a client's messages (and a client's of the
// daemon's) against arbitrary bytes: the first byte says how many
// descriptors came with them. Whatever decodes must be readable through
// every accessor its table allows without leaving the bytes, and a
// description of the graph must read as one or be refused with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pod-reader.h"
#include "remote/graph-messages.h"
#include "remote/protocol.h"

using namespace ox::remote;

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void read_all(const message &m) {
    for (uint32_t k = 1; k < m.n_fields; k++) {
        const ox::pod_field &f = m.f[k];
        switch (f.type) {
        case KEL_TYPE_Int: (void)m.i(k); break;
        case KEL_TYPE_Long: (void)m.l(k); break;
        case KEL_TYPE_String: check(strlen(m.s(k)) + 1 == f.size); break;
        case KEL_TYPE_Struct:
            for_each_prop(m, k, [](const char *key, const char *value) {
                check(*key != '\0');
                (void)strlen(value);
            });
            break;
        case KEL_TYPE_Object: {
            const kel_pod *p = m.pod(k);
            ox::offered_format fmt;
            const char *why;
            (void)ox::read_enum_format(p, 8 + size_t(p->size), &fmt, &why);
            break;
        }
        default: {
            uint32_t size;
            (void)m.bytes(k, &size);
        }
        }
    }
}

void read_graph(const message &m) {
    const char *why = nullptr;
    bool ok = true;
    switch (m.op) {
    case OP_GRAPH_NODE: {
        ox_graph_node n;
        uint32_t positions[64];
        ok = read_graph_node(m, &n, positions, &why);
        if (ok) {
            check(n.n_position <= 64 && (n.n_position == 0 || n.n_position == n.channels));
            check(n.process_mean_ns <= n.process_max_ns);
            for (uint32_t k = 0; k < n.n_position; k++)
                (void)n.position[k];
            (void)strlen(n.name), (void)strlen(n.media_class), (void)strlen(n.linked_to);
        }
        break;
    }
    case OP_GRAPH_LINK: {
        ox_graph_link l;
        ok = read_graph_link(m, &l, &why);
        if (ok) check(l.output_node != 0 || l.input_node != 0);
        break;
    }
    case OP_GRAPH_END: {
        ox_graph_info info;
        uint32_t more;
        ok = read_graph_end(m, &info, &more, &why);
        if (ok)
            check(info.rate >= 1 && info.quantum >= 32 && info.busy_mean_ns <= info.busy_max_ns);
        break;
    }
    default: return;
    }
    check(ok || why != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint32_t n_fds = data[0] % (max_fds + 2);
    // an exact-size, aligned heap copy, so any read past the end is caught
    size_t n = size - 1;
    std::unique_ptr<uint64_t[]> store(new uint64_t[(n + 7) / 8 + 1]);
    auto *copy = reinterpret_cast<uint8_t *>(store.get());
    memcpy(copy, data + 1, n);
    for (direction dir : {direction::to_daemon, direction::to_client}) {
        message m;
        uint32_t version = 0;
        const char *why = nullptr;
        int r = decode(copy, n, n_fds, dir, &m, &version, &why);
        check(r == 0 || r == -EBADMSG || r == -EPROTONOSUPPORT);
        check(r == 0 || why != nullptr);
        if (r == 0) read_all(m);
        if (r == 0) read_graph(m);
    }
    return 0;
}
