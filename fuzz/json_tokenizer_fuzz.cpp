// Walks arbitrary text with the tokenizer, entering or abandoning containers
// as the input's first bytes decide. Checks that `cur` and every token stay
// inside the text, that errors are sticky and reach the parents, and that
// every call agrees with the byte-at-a-time reference of the tests, which
// spells the rules out with comparisons of its own and shares none of the
// tokenizer's tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/kel/utils/json_reference.h"

namespace {

// ---- Walk -------------------------------------------------------------------

void require(bool ok) {
    if (!ok) abort();
}

bool is_error(uint32_t state) {
    return (state & __ERROR_SYSTEM) != 0;
}

// The pairs and the comparison of the reference's side-by-side run.
using json_ref::Pair;
using json_ref::same;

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

void check_in_text(const Run &run, const kel_json *it) {
    require(it->cur >= run.start && it->cur <= run.end);
    require(it->end == run.end);
    require(it->depth <= 513);
}

// One call, with the checks that hold after any call.
int next(Run &run, Pair &p) {
    kel_json *it = p.real;
    const char *v = nullptr, *rv = nullptr;
    const bool failed_before = is_error(it->state);
    const uint32_t state_before = it->state;
    const char *cur_before = it->cur;
    int r = kel_json_next(it, &v);
    int rr = json_ref::next(p.ref, &rv);
    run.calls++;
    check_in_text(run, it);
    require(r >= -1);
    require(r == rr && same(it, p.ref));
    if (p.up != nullptr) require(same(p.up->real, p.up->ref));
    if (failed_before) {
        // Sticky: nothing but *value changes.
        require(r == -1 && it->state == state_before && it->cur == cur_before);
    }
    if (r == -1) {
        require(is_error(it->state));
        for (Pair *a = p.up; a != nullptr; a = a->up) {
            require(same(a->real, a->ref));
            require(is_error(a->real->state));
        }
    }
    if (r > 0) {
        require(v == rv);
        require(v >= run.start && v + r <= run.end && v + r <= it->cur);
        if (*v == '[' || *v == '{')
            require(r == 1 && it->depth == 1);
        else if (*v == '"')
            require(r >= 2 && v[r - 1] == '"');
    }
    return r;
}

// Reads the pair's level to its end or its error; returns the last result.
int walk(Run &run, Pair &p, int level) {
    for (;;) {
        if (run.calls > run.max_calls) abort(); // the scanner must make progress
        int r = next(run, p);
        if (r <= 0) {
            // Exhausted or failed: the same again.
            int again = next(run, p);
            require(again == r);
            return r;
        }
        if (p.real->depth != 1 || level > 600) continue;
        const uint32_t c = run.choice() % 8;
        if (c < 2) continue; // skipped by the next call
        if (c == 2 && level == 0) {
            // In place: the iterator forgets its own level. Only at the top,
            // where no parent waits for the closing bracket.
            kel_json_enter(p.real, p.real);
            json_ref::enter(p.ref, p.ref);
            return walk(run, p, level + 1);
        }
        kel_json *parent = p.real;
        kel_json sub, rsub;
        kel_json_enter(p.real, &sub);
        json_ref::enter(p.ref, &rsub);
        require(sub.parent == parent && sub.depth == 0 && sub.cur == parent->cur);
        require(same(&sub, &rsub));
        Pair sp{&sub, &rsub, &p};
        int sr;
        if (c == 3) {
            sr = next(run, sp); // abandoned after one token
            if (sr != -1) continue;
        } else {
            sr = walk(run, sp, level + 1);
        }
        if (sr == -1) {
            // The parent had just returned a token, so it had not failed.
            require(parent->state == sub.state && parent->cur == sub.cur);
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

    {
        Run run{text, text + len, seed | 1, 0, 8 * len + 64};
        kel_json it, ref;
        kel_json_init(&it, text, len);
        json_ref::init(&ref, text, len);
        Pair p{&it, &ref, nullptr};
        walk(run, p, 0);
    }

    // The relaxed opening of an array, then the same walk.
    kel_json a, ref;
    const int r = kel_json_begin_array_relax(&a, text, len);
    require(r == json_ref::begin_container(&ref, text, len, '[', true));
    require(same(&a, &ref) && (a.parent == &a) == (ref.parent == &ref));
    if (r > 0) {
        require(a.parent == nullptr || a.parent == &a);
        Run run{text, text + len, seed | 1, 0, 8 * len + 64};
        check_in_text(run, &a);
        Pair p{&a, &ref, nullptr};
        walk(run, p, 0);
    }
    return 0;
}
