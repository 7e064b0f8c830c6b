// Other JSON tokenizers, run beside kel_json on the same documents. Each
// peer is compiled in only when its package is installed (see
// json_peers.cmake); the list may be empty.
#pragma once

#include <cstddef>

// A tokenizer under test. Every walk returns the number of tokens or
// values seen, or -1 when the text was refused. A walk that a tokenizer
// cannot do is null. The text is followed by at least JSON_PEER_PADDING
// readable bytes, which peers that need padding may rely on.
struct json_walker {
    const char *name;
    // Every token, entering every container.
    long (*walk_all)(const char *data, size_t size);
    // The top-level container skipped whole.
    long (*skip_top)(const char *data, size_t size);
    // A six-name channel list: `list_text` in the tokenizer's own syntax.
    long (*list)(const char *data, size_t size);
    const char *list_text;
};

constexpr size_t JSON_PEER_PADDING = 64;

// The peers built into this binary; `*n` receives their number.
const json_walker *json_peers(size_t *n);
