// The graveyard of ended records and the line a call on one of them ends
// with (record-life.h).
#include "record-life.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace ox {

namespace {

// One per process, as records of every context and thread end here: a fixed
// ring whose slots are swapped atomically, so burying takes no lock.
constexpr size_t graves = 64;
std::atomic<record_header *> graveyard[graves];
std::atomic<size_t> next_grave{0};

void free_grave(record_header *h) {
    void *block = h->block;
    std::align_val_t align = h->align;
    ::operator delete(block, align);
}

const char *const nouns[] = {"context", "core", "stream", "module", "property set"};
const char *const ended[] = {"destroyed", "destroyed", "destroyed", "destroyed", "freed"};

const char *article(const char *noun) {
    return noun[0] == 'a' || noun[0] == 'e' || noun[0] == 'i' || noun[0] == 'o' ? "an" : "a";
}

} // namespace

void graveyard_put(record_header *h) {
    size_t i = next_grave.fetch_add(1, std::memory_order_relaxed) % graves;
    if (record_header *old = graveyard[i].exchange(h, std::memory_order_acq_rel)) free_grave(old);
}

void graveyard_empty() {
    for (auto &slot : graveyard)
        if (record_header *old = slot.exchange(nullptr, std::memory_order_acq_rel)) free_grave(old);
}

void record_misuse(const char *func, record_kind k, const char *noun, const void *record) {
    const auto want = uint32_t(k);
    if (noun == nullptr) noun = nouns[want];
    uint64_t word = header_of(record)->word;
    char line[256];
    int n;
    if (word == dead_word(k)) {
        n = snprintf(line, sizeof(line), "ombrix: %s on %s %s already %s\n", func, article(noun),
                     noun, ended[want]);
    } else if ((word & ~0xffffull) == (live_word(k) & ~0xffffull) && (word & 0xffff) < 5) {
        // a record of another kind, live or not
        const char *other = nouns[word & 0xffff];
        n = snprintf(line, sizeof(line), "ombrix: %s on %s %s, not %s %s\n", func, article(other),
                     other, article(noun), noun);
    } else if ((word & ~0xffffull) == (dead_word(k) & ~0xffffull) && (word & 0xffff) < 5) {
        const char *other = nouns[word & 0xffff];
        n = snprintf(line, sizeof(line), "ombrix: %s on %s %s already %s, not %s %s\n", func,
                     article(other), other, ended[word & 0xffff], article(noun), noun);
    } else {
        n = snprintf(line, sizeof(line),
                     "ombrix: %s on no live %s (one %s long ago, or something else)\n", func, noun,
                     ended[want]);
    }
    if (n > 0)
        (void)!write(STDERR_FILENO, line, size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1);
    abort();
}

} // namespace ox
