// A plain reading of the tokenizer rules, one byte per step, with every
// character class written out as comparisons. It shares nothing with the
// tokenizer but the record and the state numbers, so that the tokenizer's
// tables, fast loops and SIMD paths can be checked against it.
//
// json_ref_compare() runs the tokenizer and the reference side by side on one
// text, entering and abandoning containers as a seed decides, and reports
// the first call on which they differ. Used by the tests and by the
// differential fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kel/utils/json-blocks.h"

namespace json_ref {

inline bool is_skip(uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',';
}

inline bool is_printable(uint8_t c) {
    return c >= 0x21 && c <= 0x7e;
}

// '[' and '{' are not in the list, so 'a[b' is one word. A backslash is not either; next() turns
// it into an error before asking here.
inline bool ends_bare(uint8_t c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '#' ||
           c == ',' || c == ':' || c == '=' || c == ']' || c == '}';
}

inline bool is_escape(uint8_t c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
           c == 't' || c == 'u';
}

// Puts the error and the position into iter and its ancestors, each taking cur from the one below.
// The walk ends at the outermost iterator or at one that already failed. Since iter's own state is
// set first, an iterator that is its own parent also ends it.
inline int raise(kel_json *iter, uint32_t err) {
    iter->state = err;
    for (kel_json *below = iter, *p = iter->parent; p != nullptr; below = p, p = p->parent) {
        if (p->state & __ERROR_SYSTEM) break;
        p->state = err;
        p->cur = below->cur;
    }
    return -1;
}

inline void init(kel_json *iter, const char *data, size_t size) {
    iter->cur = data;
    iter->end = data + size;
    iter->parent = nullptr;
    iter->state = __NONE;
    iter->depth = 0;
}

inline void enter(kel_json *iter, kel_json *sub) {
    kel_json copy = *iter;
    sub->cur = copy.cur;
    sub->end = copy.end;
    sub->parent = iter;
    sub->state = copy.state & __FLAGS;
    sub->depth = 0;
}

// Reads up to the next token of this level. The result is the length of a word or string, 1 for a
// bracket, 0 at the end and -1 for an error. Deeper containers are read in the same loop without
// returning, so a call made at depth 1 first skips what is left of that container.
inline int next(kel_json *iter, const char **value) {
    // One bit per skipped level, set if the level holding it is an array. It can be local because
    // a call returns without error only at depth 0 or right after the first bracket, whose
    // holder's kind is kept in __PREV_ARRAY_FLAG instead.
    uint64_t array_stack[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t utf8_remain = 0;

    *value = iter->cur;
    if (iter->state & __ERROR_SYSTEM) return -1;

    // A continue uses up the byte; a jump to again looks at the same byte under the new state.
    for (; iter->cur < iter->end; iter->cur++) {
        const uint8_t c = static_cast<uint8_t>(*iter->cur);
    again:
        uint32_t flag = iter->state & __FLAGS;
        switch (iter->state & ~static_cast<uint32_t>(__FLAGS)) {
        case __NONE:
            iter->state = __STRUCT | (iter->state & 0xf90);
            iter->depth = 0;
            goto again;

        case __STRUCT:
            if (is_skip(c)) continue;
            if (c == '#') {
                iter->state = __COMMENT | flag;
                continue;
            }
            if (c == ':' || c == '=') {
                if (flag & __ARRAY_FLAG) return raise(iter, __ERROR_INVALID_ARRAY_SEPARATOR);
                if (!(flag & __KEY_FLAG)) return raise(iter, __ERROR_EXPECTED_OBJECT_KEY);
                // Marks that a pair has been started, so a text ending here lacks a value: 'a='
                // fails where 'a' alone passes.
                iter->state |= __SUB_FLAG;
                continue;
            }
            if (c == '[' || c == '{') {
                const bool holder_is_array = (flag & __ARRAY_FLAG) != 0;
                if (!holder_is_array) {
                    // Without __SUB_FLAG this may be the lone value of the text, which needs no
                    // key: the first bracket of '[1] [2]' passes, the second fails.
                    if ((flag & __SUB_FLAG) && !(flag & __KEY_FLAG))
                        return raise(iter, __ERROR_EXPECTED_OBJECT_KEY);
                    flag &= ~static_cast<uint32_t>(__KEY_FLAG);
                }
                if (c == '[')
                    flag |= __ARRAY_FLAG | __SUB_FLAG;
                else
                    flag = (flag & ~static_cast<uint32_t>(__ARRAY_FLAG)) | __SUB_FLAG;
                if (iter->depth == 0) {
                    if (holder_is_array)
                        flag |= __PREV_ARRAY_FLAG;
                    else
                        flag &= ~static_cast<uint32_t>(__PREV_ARRAY_FLAG);
                } else {
                    // Bit 0 belongs to the second bracket. Closing lowers depth first and so finds
                    // the same bit again: a bracket opened at depth 200 uses bit 199, which is bit
                    // 7 of word 3.
                    const uint32_t bit = iter->depth - 1;
                    if (bit > 511) return raise(iter, __ERROR_TOO_DEEP_NESTING);
                    const uint64_t mask = uint64_t(1) << (bit % 64);
                    if (holder_is_array)
                        array_stack[bit / 64] |= mask;
                    else
                        array_stack[bit / 64] &= ~mask;
                }
                iter->state = __STRUCT | flag;
                *value = iter->cur;
                iter->depth++;
                if (iter->depth == 1) {
                    // Moves inside the bracket before returning, so that enter() can copy cur as
                    // it is and a later call starts with the content.
                    iter->cur++;
                    return 1;
                }
                continue;
            }
            if (c == ']' || c == '}') {
                if (c == ']' && !(flag & __ARRAY_FLAG))
                    return raise(iter, __ERROR_EXPECTED_OBJECT_CLOSE);
                if (c == '}' && (flag & __ARRAY_FLAG))
                    return raise(iter, __ERROR_EXPECTED_ARRAY_CLOSE);
                if (flag & __KEY_FLAG) return raise(iter, __ERROR_EXPECTED_OBJECT_VALUE);
                flag |= __SUB_FLAG;
                iter->state = __STRUCT | flag;
                if (iter->depth == 0) {
                    if (iter->parent == nullptr) return raise(iter, __ERROR_MISMATCHED_BRACKET);
                    // cur stays on the bracket in both iterators. The parent, still at depth 1,
                    // has to read it itself to get back to depth 0, and a repeated call here gives
                    // 0 again.
                    iter->parent->cur = iter->cur;
                    return 0;
                }
                iter->depth--;
                bool is_array;
                if (iter->depth == 0) {
                    is_array = (flag & __PREV_ARRAY_FLAG) != 0;
                } else {
                    const uint32_t bit = iter->depth - 1;
                    if (bit > 511) return raise(iter, __ERROR_TOO_DEEP_NESTING);
                    is_array = ((array_stack[bit / 64] >> (bit % 64)) & 1) != 0;
                }
                if (is_array)
                    flag |= __ARRAY_FLAG;
                else
                    flag &= ~static_cast<uint32_t>(__ARRAY_FLAG);
                iter->state = __STRUCT | flag | __SUB_FLAG;
                continue;
            }
            if (c == '\\') return raise(iter, __ERROR_ESCAPE_NOT_ALLOWED);
            if (c == '"' || is_printable(c)) {
                // In 'a b c', a sets __KEY_FLAG; b finds it set, adds __SUB_FLAG and clears it; c
                // sets it again. Both flags are then on at the end of the text, which means a
                // missing value. In an array the key flag is not toggled.
                if (flag & __KEY_FLAG) flag |= __SUB_FLAG;
                if (!(flag & __ARRAY_FLAG)) flag ^= __KEY_FLAG;
                *value = iter->cur;
                iter->state = (c == '"' ? __STRING : __BARE) | flag;
                continue;
            }
            return raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);

        case __BARE:
            if (c == '\\') return raise(iter, __ERROR_ESCAPE_NOT_ALLOWED);
            if (ends_bare(c)) {
                iter->state = __STRUCT | flag;
                // The ending byte is not used up. When skipping, it must be looked at again at
                // once, as it may be the ']' that closes the level.
                if (iter->depth == 0) return static_cast<int>(iter->cur - *value);
                goto again;
            }
            if (is_printable(c)) continue;
            return raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);

        case __STRING:
            if (c == '"') {
                iter->state = __STRUCT | flag;
                if (iter->depth == 0) {
                    iter->cur++;
                    return static_cast<int>(iter->cur - *value);
                }
                continue;
            }
            if (c == '\\') {
                iter->state = __ESC | flag;
                continue;
            }
            // Counts the bytes still to come: 0xe2 asks for two, 0x82 supplies one, and a quote in
            // place of the last is an error at its own offset.
            if (c >= 0xc0 && c <= 0xdf) {
                utf8_remain += 1;
                iter->state = __UTF8 | flag;
                continue;
            }
            if (c >= 0xe0 && c <= 0xef) {
                utf8_remain += 2;
                iter->state = __UTF8 | flag;
                continue;
            }
            if (c >= 0xf0 && c <= 0xf7) {
                utf8_remain += 3;
                iter->state = __UTF8 | flag;
                continue;
            }
            if (c >= 0x20 && c <= 0x7f) continue;
            return raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);

        case __UTF8:
            if (c < 0x80 || c > 0xbf) return raise(iter, __ERROR_CHARACTERS_NOT_ALLOWED);
            if (--utf8_remain == 0) iter->state = __STRING | flag;
            continue;

        case __ESC:
            if (!is_escape(c)) return raise(iter, __ERROR_INVALID_ESCAPE);
            iter->state = __STRING | flag;
            continue;

        case __COMMENT:
            if (c == '\n' || c == '\r') iter->state = __STRUCT | flag;
            continue;

        default: return raise(iter, __ERROR_INVALID_STATE);
        }
    }

    const uint32_t flag = iter->state & __FLAGS;
    // Comes before the string check, so a string left open inside an open container is reported as
    // a missing bracket.
    if (iter->depth > 0 || iter->parent != nullptr) return raise(iter, __ERROR_MISMATCHED_BRACKET);
    switch (iter->state & ~static_cast<uint32_t>(__FLAGS)) {
    case __STRING:
    case __UTF8:
    case __ESC: return raise(iter, __ERROR_UNFINISHED_STRING);
    case __COMMENT: return 0;
    }
    if ((flag & __KEY_FLAG) && (flag & __SUB_FLAG))
        return raise(iter, __ERROR_EXPECTED_OBJECT_VALUE);
    if ((iter->state & ~static_cast<uint32_t>(__FLAGS)) == __STRUCT) return 0;
    // The word was ended by the end of the text. An empty text also gets here, with *value still
    // equal to cur, and so gives 0.
    iter->state = __STRUCT | flag;
    return static_cast<int>(iter->cur - *value);
}

inline int enter_container(kel_json *iter, kel_json *sub, char type) {
    const char *value;
    int len = next(iter, &value);
    if (len <= 0) return len;
    if (!(*value == '{' || *value == '[')) return -EPROTO;
    if (*value != type) return -EINVAL;
    enter(iter, sub);
    return 1;
}

// Tries in place first, with iter as its own parent. Only -EPROTO, a first token that is no
// container, leads to the fallback, and the second init() takes back the token just read.
inline int begin_container(kel_json *iter, const char *data, size_t size, char type, bool relax) {
    init(iter, data, size);
    int res = enter_container(iter, iter, type);
    if (res == -EPROTO && relax) {
        init(iter, data, size);
        return 1;
    }
    return res > 0 ? 1 : res;
}

// ---- Side by side -----------------------------------------------------------

// An iterator of the tokenizer, its twin of the reference, and the pair of
// the enclosing level.
struct Pair {
    kel_json *real;
    kel_json *ref;
    Pair *up;
};

struct Compare {
    const char *start;
    const char *end;
    uint64_t rng;
    size_t calls;
    size_t max_calls;
    const char *failure; // first disagreement, or null
    char *message;       // room for its description, outliving the comparison

    // An xorshift generator: a state of zero would stay zero, which is why compare() sets the
    // lowest bit of the seed.
    uint32_t choice() {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<uint32_t>(rng >> 32);
    }

    bool fail(const char *what, const kel_json *a, const kel_json *b, int r, int rr) {
        if (failure == nullptr) {
            snprintf(message, 160,
                     "%s after %zu calls: result %d/%d cur %td/%td state %#x/%#x depth %u/%u", what,
                     calls, r, rr, a->cur - start, b->cur - start, a->state, b->state, a->depth,
                     b->depth);
            failure = message;
        }
        return false;
    }
};

// parent is not compared, because each twin points into its own chain.
inline bool same(const kel_json *a, const kel_json *b) {
    return a->cur == b->cur && a->end == b->end && a->state == b->state && a->depth == b->depth;
}

// One call on both; true when they agree on the result, the token, the
// iterator and every ancestor.
inline bool step(Compare &cmp, Pair &p, int *result) {
    const char *v = nullptr, *rv = nullptr;
    int r = kel_json_next(p.real, &v);
    int rr = next(p.ref, &rv);
    cmp.calls++;
    *result = r;
    if (r != rr || v != rv) return cmp.fail("token", p.real, p.ref, r, rr);
    if (!same(p.real, p.ref)) return cmp.fail("iterator", p.real, p.ref, r, rr);
    // Errors and closing brackets write into the iterators above, so the two sides can differ
    // there while p itself agrees.
    for (Pair *a = p.up; a != nullptr; a = a->up) {
        if (!same(a->real, a->ref)) return cmp.fail("ancestor", a->real, a->ref, r, rr);
    }
    if (p.real->cur < cmp.start || p.real->cur > cmp.end)
        return cmp.fail("cur outside the text", p.real, p.ref, r, rr);
    return true;
}

// Reads a level to its end or error, entering containers in place, in a
// sub-iterator, abandoned after one token, or not at all.
inline bool walk(Compare &cmp, Pair &p, int level) {
    for (;;) {
        if (cmp.calls > cmp.max_calls) return cmp.fail("no progress", p.real, p.ref, 0, 0);
        int r;
        if (!step(cmp, p, &r)) return false;
        if (r <= 0) {
            int again;
            if (!step(cmp, p, &again)) return false;
            if (again != r) return cmp.fail("not sticky", p.real, p.ref, again, r);
            return true;
        }
        // depth is 1 only after a bracket. The level limit bounds the recursion; containers below
        // it are skipped by the next step.
        if (p.real->depth != 1 || level > 600) continue;
        const uint32_t c = cmp.choice() % 8;
        if (c < 2) continue;
        // In place only at the outermost level: the iterator loses its link upward, so an
        // enclosing walk could not go on. This returns rather than continues because the outer
        // level is given up.
        if (c == 2 && level == 0 && p.up == nullptr) {
            kel_json_enter(p.real, p.real);
            enter(p.ref, p.ref);
            if (!same(p.real, p.ref)) return cmp.fail("enter in place", p.real, p.ref, 0, 0);
            return walk(cmp, p, level + 1);
        }
        kel_json sub, rsub;
        kel_json_enter(p.real, &sub);
        enter(p.ref, &rsub);
        if (!same(&sub, &rsub)) return cmp.fail("enter", &sub, &rsub, 0, 0);
        Pair sp{&sub, &rsub, &p};
        // Drops the sub-iterators after one step, so that the next step on p tests the parent of a
        // container that was entered but not read through.
        if (c == 3) {
            int sr;
            if (!step(cmp, sp, &sr)) return false;
            continue;
        }
        if (!walk(cmp, sp, level + 1)) return false;
    }
}

// Runs both over `text` from a fresh iterator, then from the relaxed opening
// of an array. Returns null when they agree throughout, else a description
// of the first difference.
inline const char *compare(const char *text, size_t len, uint64_t seed) {
    // Static, so the returned description stays readable until the next comparison on the same
    // thread.
    static thread_local char message[160];
    Compare cmp{text, text + len, seed | 1, 0, 8 * len + 64, nullptr, message};
    {
        kel_json it, ref;
        kel_json_init(&it, text, len);
        init(&ref, text, len);
        Pair p{&it, &ref, nullptr};
        if (!walk(cmp, p, 0)) return cmp.failure;
    }
    {
        kel_json it, ref;
        int r = kel_json_begin_array_relax(&it, text, len);
        int rr = begin_container(&ref, text, len, '[', true);
        // Two successes need only agree in sign, while 0 and errors must match exactly.
        if ((r > 0) != (rr > 0) || (r <= 0 && r != rr)) {
            cmp.fail("relaxed opening", &it, &ref, r, rr);
            return cmp.failure;
        }
        if ((it.parent == &it) != (ref.parent == &ref) || !same(&it, &ref)) {
            cmp.fail("relaxed opening", &it, &ref, r, rr);
            return cmp.failure;
        }
        if (r > 0) {
            cmp.calls = 0;
            Pair p{&it, &ref, nullptr};
            if (!walk(cmp, p, 0)) return cmp.failure;
        }
    }
    return nullptr;
}

} // namespace json_ref
