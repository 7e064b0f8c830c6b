// Helpers shared by the tokenizer tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kel/utils/json-blocks.h"

// A copy of the text in a heap block of exactly its size, so that the
// address sanitizer catches any read at or past `end`.
struct ExactText {
    explicit ExactText(std::string_view text) : size(text.size()), data(new char[text.size()]) {
        if (size > 0) memcpy(data.get(), text.data(), size);
    }
    size_t size;
    std::unique_ptr<char[]> data;
};

// Tokens of one level up to the first result that is not positive.
struct Walk {
    std::vector<std::string> tokens;
    int last = 0;
};

inline Walk walk_level(kel_json *iter, size_t max_tokens = 1000) {
    Walk w;
    const char *v;
    while (w.tokens.size() < max_tokens) {
        int r = kel_json_next(iter, &v);
        if (r <= 0) {
            w.last = r;
            break;
        }
        w.tokens.emplace_back(v, static_cast<size_t>(r));
    }
    return w;
}

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}
