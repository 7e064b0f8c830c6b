// Walks arbitrary text with the tokenizer, entering or abandoning containers
// as the input's first bytes decide. Checks that `cur` and every token stay
// inside the text, that errors are sticky, and that an error reaches the
// parents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kel/utils/json-core.h"

namespace {

struct Run {
    const char *start;
    const char *end;
    uint64_t rng;
    size_t calls;
    size_t max_calls;

    uint32_t choice() {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<uint32_t>(rng >> 32);
    }
};

void require(bool ok) {
    if (!ok) abort();
}

bool is_error(uint32_t state) {
    return (state & __ERROR_SYSTEM) != 0;
}

void check_in_text(const Run &run, const kel_json *it) {
    require(it->cur >= run.start && it->cur <= run.end);
    require(it->end == run.end);
    require(it->depth <= 513);
}

// One call, with the checks that hold after any call.
int next(Run &run, kel_json *it) {
    const char *v = nullptr;
    const bool failed_before = is_error(it->state);
    const uint32_t state_before = it->state;
    const char *cur_before = it->cur;
    int r = kel_json_next(it, &v);
    run.calls++;
    check_in_text(run, it);
    require(r >= -1);
    if (failed_before) {
        // Sticky: nothing but *value changes.
        require(r == -1 && it->state == state_before && it->cur == cur_before);
    }
    if (r == -1) require(is_error(it->state));
    if (r > 0) {
        require(v >= run.start && v + r <= run.end && v + r <= it->cur);
        if (*v == '[' || *v == '{')
            require(r == 1 && it->depth == 1);
        else if (*v == '"')
            require(r >= 2 && v[r - 1] == '"');
    }
    return r;
}

// Reads `it` to its end or its error; returns the last result.
int walk(Run &run, kel_json *it, int level) {
    for (;;) {
        if (run.calls > run.max_calls) abort(); // the scanner must make progress
        int r = next(run, it);
        if (r <= 0) {
            // Exhausted or failed: the same again.
            int again = next(run, it);
            require(again == r);
            return r;
        }
        if (it->depth != 1 || level > 600) continue;
        const uint32_t c = run.choice() % 8;
        if (c < 2) continue; // skipped by the next call
        kel_json sub;
        kel_json *parent = it;
        const bool parent_failed = is_error(parent->state);
        const uint32_t parent_state = parent->state;
        if (c == 2 && level == 0) {
            // In place: the iterator forgets its own level. Only at the top,
            // where no parent waits for the closing bracket.
            kel_json_enter(it, it);
            return walk(run, it, level + 1);
        }
        kel_json_enter(it, &sub);
        require(sub.parent == it && sub.depth == 0 && sub.cur == it->cur);
        int sr;
        if (c == 3) {
            sr = next(run, &sub); // abandoned after one token
            if (sr != -1) continue;
        } else {
            sr = walk(run, &sub, level + 1);
        }
        if (sr == -1) {
            require(is_error(parent->state));
            if (!parent_failed) {
                require(parent->state == sub.state && parent->cur == sub.cur);
            } else {
                require(parent->state == parent_state);
            }
        } else {
            require(sr == 0);
            // Parked on the closing bracket, for the parent to close.
            require(sub.cur < run.end && (*sub.cur == ']' || *sub.cur == '}'));
            require(parent->cur == sub.cur);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    size_t skip = size < 2 ? size : 2;
    for (size_t i = 0; i < skip; i++)
        seed = (seed ^ data[i]) * 0x100000001b3ull;
    const char *text = reinterpret_cast<const char *>(data + skip);
    const size_t len = size - skip;

    Run run{text, text + len, seed | 1, 0, 8 * len + 64};
    kel_json it;
    kel_json_init(&it, text, len);
    walk(run, &it, 0);

    // The opening operations on the same text.
    kel_json a;
    int r = kel_json_begin_array_relax(&a, text, len);
    if (r > 0) {
        Run run2{text, text + len, seed | 1, 0, 8 * len + 64};
        check_in_text(run2, &a);
        walk(run2, &a, 0);
    }
    return 0;
}
