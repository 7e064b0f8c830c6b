// Walks arbitrary text with the tokenizer, entering or abandoning containers
// as the input's first bytes decide. Checks that `cur` and every token stay
// inside the text, that errors are sticky and reach the parents, and that
// every call agrees with a plain byte-at-a-time model of the scanner that
// follows the rules one byte per step (kept here as the reference for the
// tokenizer's faster loops).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kel/utils/json-core.h"

namespace {

// ---- Reference model --------------------------------------------------------

int model_raise(struct kel_json *iter, uint32_t err) {
    iter->state = err;
    for (struct kel_json *below = iter, *p = iter->parent; p != nullptr; below = p, p = p->parent) {
        if (p->state & __ERROR_SYSTEM) break;
        p->state = err;
        p->cur = below->cur;
    }
    return -1;
}

// Returns the length of the next token at this level and points `*value` at
// it; 0 when the level holds no further token; -1 on error (see `state`).
int model_next(struct kel_json *iter, const char **value) {
    // Kinds of the containers being skipped, bit d-1 for one opened at depth d.
    uint64_t array_stack[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t utf8_remain = 0;
    const auto &tab = kel_json_bytes;

    *value = iter->cur;
    if (iter->state & __ERROR_SYSTEM) return -1;

    for (; iter->cur < iter->end; iter->cur++) {
        const uint8_t c = static_cast<uint8_t>(*iter->cur);
    again:
        uint32_t flag = iter->state & __FLAGS;
        switch (iter->state & ~__FLAGS) {
        case __NONE:
            iter->state = __STRUCT | (iter->state & 0xf90);
            iter->depth = 0;
            goto again;

        case __STRUCT:
            switch (tab.structural[c]) {
            case KEL_JSON_STRUCT_SKIP: continue;
            case KEL_JSON_STRUCT_COMMENT: iter->state = __COMMENT | flag; continue;
            case KEL_JSON_STRUCT_SEP:
                if (flag & __ARRAY_FLAG) return model_raise(iter, __ERROR_INVALID_ARRAY_SEPARATOR);
                if (!(flag & __KEY_FLAG)) return model_raise(iter, __ERROR_EXPECTED_OBJECT_KEY);
                iter->state |= __SUB_FLAG;
                continue;
            case KEL_JSON_STRUCT_OPEN: {
                const bool holder_is_array = (flag & __ARRAY_FLAG) != 0;
                if (!holder_is_array) {
                    if ((flag & __SUB_FLAG) && !(flag & __KEY_FLAG))
                        return model_raise(iter, __ERROR_EXPECTED_OBJECT_KEY);
                    flag &= ~__KEY_FLAG;
                }
                if (c == '[')
                    flag |= __ARRAY_FLAG | __SUB_FLAG;
                else
                    flag = (flag & ~__ARRAY_FLAG) | __SUB_FLAG;
                if (iter->depth == 0) {
                    flag =
                        holder_is_array ? (flag | __PREV_ARRAY_FLAG) : (flag & ~__PREV_ARRAY_FLAG);
                } else {
                    const uint32_t bit = iter->depth - 1;
                    if (bit > 511) return model_raise(iter, __ERROR_TOO_DEEP_NESTING);
                    const uint64_t mask = uint64_t(1) << (bit & 63);
                    if (holder_is_array)
                        array_stack[bit >> 6] |= mask;
                    else
                        array_stack[bit >> 6] &= ~mask;
                }
                iter->state = __STRUCT | flag;
                *value = iter->cur;
                if (++iter->depth == 1) {
                    iter->cur++;
                    return 1;
                }
                continue;
            }
            case KEL_JSON_STRUCT_CLOSE: {
                if (c == ']' && !(flag & __ARRAY_FLAG))
                    return model_raise(iter, __ERROR_EXPECTED_OBJECT_CLOSE);
                if (c == '}' && (flag & __ARRAY_FLAG))
                    return model_raise(iter, __ERROR_EXPECTED_ARRAY_CLOSE);
                if (flag & __KEY_FLAG) return model_raise(iter, __ERROR_EXPECTED_OBJECT_VALUE);
                flag |= __SUB_FLAG;
                iter->state = __STRUCT | flag;
                if (iter->depth == 0) {
                    if (iter->parent == nullptr)
                        return model_raise(iter, __ERROR_MISMATCHED_BRACKET);
                    // The parent resumes on this bracket and closes it itself.
                    iter->parent->cur = iter->cur;
                    return 0;
                }
                bool is_array;
                if (--iter->depth == 0) {
                    is_array = (flag & __PREV_ARRAY_FLAG) != 0;
                } else {
                    const uint32_t bit = iter->depth - 1;
                    if (bit > 511) return model_raise(iter, __ERROR_TOO_DEEP_NESTING);
                    is_array = (array_stack[bit >> 6] >> (bit & 63)) & 1;
                }
                flag = is_array ? (flag | __ARRAY_FLAG) : (flag & ~__ARRAY_FLAG);
                iter->state = __STRUCT | flag | __SUB_FLAG;
                continue;
            }
            case KEL_JSON_STRUCT_ESC: return model_raise(iter, __ERROR_ESCAPE_NOT_ALLOWED);
            case KEL_JSON_STRUCT_QUOTE:
            case KEL_JSON_STRUCT_BARE:
                // A token after a key is its value and marks the level as
                // holding pairs; outside arrays tokens alternate key, value.
                if (flag & __KEY_FLAG) flag |= __SUB_FLAG;
                if (!(flag & __ARRAY_FLAG)) flag ^= __KEY_FLAG;
                *value = iter->cur;
                iter->state = (c == '"' ? __STRING : __BARE) | flag;
                continue;
            default: return model_raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);
            }

        case __BARE:
            switch (tab.bare[c]) {
            case KEL_JSON_BARE_PART: continue;
            case KEL_JSON_BARE_END:
                iter->state = __STRUCT | flag;
                if (iter->depth == 0) return static_cast<int>(iter->cur - *value);
                goto again;
            case KEL_JSON_BARE_ESC: return model_raise(iter, __ERROR_ESCAPE_NOT_ALLOWED);
            default: return model_raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);
            }

        case __STRING:
            switch (tab.string[c]) {
            case KEL_JSON_STRING_PLAIN: continue;
            case KEL_JSON_STRING_QUOTE:
                iter->state = __STRUCT | flag;
                if (iter->depth == 0) {
                    iter->cur++;
                    return static_cast<int>(iter->cur - *value);
                }
                continue;
            case KEL_JSON_STRING_ESC: iter->state = __ESC | flag; continue;
            case KEL_JSON_STRING_UTF8_1:
            case KEL_JSON_STRING_UTF8_2:
            case KEL_JSON_STRING_UTF8_3:
                utf8_remain += tab.string[c];
                iter->state = __UTF8 | flag;
                continue;
            default: return model_raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);
            }

        case __UTF8:
            if (!tab.utf8[c]) return model_raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);
            if (--utf8_remain == 0) iter->state = __STRING | flag;
            continue;

        case __ESC:
            if (!tab.escape[c]) return model_raise(iter, __ERROR_INVALID_ESCAPE);
            iter->state = __STRING | flag;
            continue;

        case __COMMENT:
            if (tab.comment[c]) iter->state = __STRUCT | flag;
            continue;

        default: return model_raise(iter, __ERROR_INVALID_STATE);
        }
    }

    // End of the text.
    const uint32_t flag = iter->state & __FLAGS;
    if (iter->depth > 0 || iter->parent != nullptr)
        return model_raise(iter, __ERROR_MISMATCHED_BRACKET);
    switch (iter->state & ~__FLAGS) {
    case __STRING:
    case __UTF8:
    case __ESC: return model_raise(iter, __ERROR_UNFINISHED_STRING);
    case __COMMENT: return 0;
    }
    if ((flag & __KEY_FLAG) && (flag & __SUB_FLAG))
        return model_raise(iter, __ERROR_EXPECTED_OBJECT_VALUE);
    if ((iter->state & ~__FLAGS) == __STRUCT) return 0;
    // A bare word that runs to the end, or a fresh iterator over an empty text.
    iter->state = __STRUCT | flag;
    return static_cast<int>(iter->cur - *value);
}

// ---- Walk -------------------------------------------------------------------

void require(bool ok) {
    if (!ok) abort();
}

bool is_error(uint32_t state) {
    return (state & __ERROR_SYSTEM) != 0;
}

// An iterator and its model twin, with the pair of the enclosing level.
struct Pair {
    kel_json *real;
    kel_json *model;
    Pair *up;
};

bool same(const kel_json *a, const kel_json *b) {
    return a->cur == b->cur && a->end == b->end && a->state == b->state && a->depth == b->depth;
}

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
    const char *v = nullptr, *mv = nullptr;
    const bool failed_before = is_error(it->state);
    const uint32_t state_before = it->state;
    const char *cur_before = it->cur;
    int r = kel_json_next(it, &v);
    int mr = model_next(p.model, &mv);
    run.calls++;
    check_in_text(run, it);
    require(r >= -1);
    require(r == mr && same(it, p.model));
    if (p.up != nullptr) require(same(p.up->real, p.up->model));
    if (failed_before) {
        // Sticky: nothing but *value changes.
        require(r == -1 && it->state == state_before && it->cur == cur_before);
    }
    if (r == -1) {
        require(is_error(it->state));
        for (Pair *a = p.up; a != nullptr; a = a->up) {
            require(same(a->real, a->model));
            require(is_error(a->real->state));
        }
    }
    if (r > 0) {
        require(v == mv);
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
            kel_json_enter(p.model, p.model);
            return walk(run, p, level + 1);
        }
        kel_json *parent = p.real;
        kel_json sub, msub;
        kel_json_enter(p.real, &sub);
        kel_json_enter(p.model, &msub);
        require(sub.parent == parent && sub.depth == 0 && sub.cur == parent->cur);
        require(same(&sub, &msub));
        Pair sp{&sub, &msub, &p};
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
        kel_json it, model;
        kel_json_init(&it, text, len);
        kel_json_init(&model, text, len);
        Pair p{&it, &model, nullptr};
        walk(run, p, 0);
    }

    // The relaxed opening of an array, then the same walk.
    kel_json a;
    if (kel_json_begin_array_relax(&a, text, len) > 0) {
        require(a.parent == nullptr || a.parent == &a);
        kel_json model = a;
        if (a.parent == &a) model.parent = &model;
        Run run{text, text + len, seed | 1, 0, 8 * len + 64};
        check_in_text(run, &a);
        Pair p{&a, &model, nullptr};
        walk(run, p, 0);
    }
    return 0;
}
