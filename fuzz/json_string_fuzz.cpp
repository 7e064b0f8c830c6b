// Decodes arbitrary tokens into buffers of exactly `maxlen` bytes. Checks
// that the output stays within `maxlen` and is always terminated, that a
// token without room writes nothing, and that tokens the tokenizer returns
// never grow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kel/utils/json-blocks.h"
#include "kel/utils/json.h"

namespace {

void require(bool ok) {
    if (!ok) abort();
}

void decode(const char *val, int len, int maxlen) {
    // A heap block of exactly maxlen bytes: any write past it is caught.
    char *buf = static_cast<char *>(malloc(maxlen > 0 ? static_cast<size_t>(maxlen) : 1));
    memset(buf, 0x5a, maxlen > 0 ? static_cast<size_t>(maxlen) : 1);
    int r = kel_json_parse_stringn(val, len, buf, maxlen);
    if (len >= maxlen) {
        require(r < 0);
        for (int i = 0; i < maxlen; i++)
            require(buf[i] == 0x5a);
    } else {
        require(r > 0 && r <= maxlen && r <= len + 1);
        require(buf[r - 1] == '\0');
        if (!kel_json_is_string(val, len))
            require(r == len + 1 && memcmp(buf, val, static_cast<size_t>(len)) == 0);
    }
    free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const int len = static_cast<int>(size - 1);

    // The whole input as one token, with a buffer just fitting, one short,
    // and of a size the first byte picks.
    decode(text, len, len + 1);
    decode(text, len, len);
    decode(text, len, data[0]);

    // Every token the tokenizer finds, in a buffer of len + 1 bytes; a
    // decoded string loses at least its quotes (the terminator counted).
    kel_json it;
    kel_json_init(&it, text, static_cast<size_t>(len));
    const char *v;
    int r;
    while ((r = kel_json_next(&it, &v)) > 0) {
        decode(v, r, r + 1);
        if (kel_json_is_string(v, r)) {
            std::vector<char> buf(static_cast<size_t>(r) + 1);
            int n = kel_json_parse_stringn(v, r, buf.data(), r + 1);
            require(n > 0 && n <= r - 1);
        }
    }
    return 0;
}
