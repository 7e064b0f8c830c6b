// The daemon's reading of a client's messages (and a client's of the
// daemon's) against arbitrary bytes: the first byte says how many
// descriptors came with them. Whatever decodes must be readable through
// every accessor its table allows without leaving the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pod-reader.h"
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
    }
    return 0;
}
