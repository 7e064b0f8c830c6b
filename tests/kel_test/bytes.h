// Byte dumps for pod tests: hex text in rows of eight bytes, so that a
// mismatch shows the row that differs.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kel_test {

// "04 00 00 00 / 05 00" -> bytes; blanks and slashes are separators.
inline std::vector<uint8_t> hex_bytes(const char *text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (const char *p = text; *p != '\0'; p++) {
        if (!isxdigit((unsigned char)*p)) continue;
        const int v =
            isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((uint8_t)(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string dump(const void *data, size_t size) {
    std::string out;
    const auto *p = static_cast<const uint8_t *>(data);
    char cell[4];
    for (size_t i = 0; i < size; i++) {
        if (i != 0) out += (i % 8 == 0) ? " / " : " ";
        snprintf(cell, sizeof(cell), "%02x", p[i]);
        out += cell;
    }
    return out;
}

inline std::string dump(const std::vector<uint8_t> &bytes) {
    return dump(bytes.data(), bytes.size());
}

// Normalises a hand-written dump to the form dump() prints.
inline std::string dump(const char *text) {
    return dump(hex_bytes(text));
}

} // namespace kel_test
