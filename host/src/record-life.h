// The records a module holds pointers to (contexts, cores and their proxies,
// streams, modules, property sets) each sit behind a header that says whether
// the record still lives. A record's end runs its destructor at once but keeps
// its memory in a bounded graveyard, so a call on a record that ended reads
// only memory the host still owns, and aborts with a line that names the call
// and the kind ("ombrix: ox_stream_destroy on a stream already destroyed")
// instead of freeing it again or following what freed memory holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace ox {

enum class record_kind : uint32_t { context, core, stream, module, properties };

struct record_header {
    uint64_t word; // live_word or dead_word of the record's kind
    void *block;   // the allocation the header and the record share
    std::align_val_t align;
};

constexpr uint64_t live_word(record_kind k) {
    return 0x6f786c6976650000ull | uint64_t(k); // "oxlive"
}
constexpr uint64_t dead_word(record_kind k) {
    return 0x6f78646561640000ull | uint64_t(k); // "oxdead"
}

// The header sits right before the record.
inline record_header *header_of(const void *record) {
    return reinterpret_cast<record_header *>(const_cast<char *>(static_cast<const char *>(record)) -
                                             sizeof(record_header));
}

// [any] Aborts: `func` was called on `record`, which is no live record of
// kind `k`; `noun` names what the caller passed ("stream", "proxy").
[[noreturn]] void record_misuse(const char *func, record_kind k, const char *noun,
                                const void *record);

// [any] Checks a record handed to an entry point; null passes (the entry
// point says what null does).
inline void check_record(const void *record, record_kind k, const char *func,
                         const char *noun = nullptr) {
    if (record != nullptr && header_of(record)->word != live_word(k))
        record_misuse(func, k, noun, record);
}
#define OX_CHECK_RECORD(record, kind) ::ox::check_record((record), (kind), __func__)

// [any] Puts a dead record's header (and so its memory) in the graveyard; the
// oldest grave there is freed when it is full.
void graveyard_put(record_header *h);
// [main] Frees every grave: a context's end does, so that the graveyard
// holds no record of an earlier context for long.
void graveyard_empty();

template <class T>
constexpr size_t record_align() {
    return alignof(T) > alignof(record_header) ? alignof(T) : alignof(record_header);
}
template <class T>
constexpr size_t record_offset() {
    return (sizeof(record_header) + record_align<T>() - 1) / record_align<T>() * record_align<T>();
}

// [any] A value-initialised record of kind `k`, or null without memory.
template <class T>
T *new_record(record_kind k) {
    const auto align = std::align_val_t(record_align<T>());
    void *block = ::operator new(record_offset<T>() + sizeof(T), align, std::nothrow);
    if (block == nullptr) return nullptr;
    T *t = new (static_cast<char *>(block) + record_offset<T>()) T();
    new (header_of(t)) record_header{live_word(k), block, align};
    return t;
}

// [any] Frees a record that was never handed out, at once.
template <class T>
void free_record(T *t) {
    if (t == nullptr) return;
    record_header *h = header_of(t);
    void *block = h->block;
    std::align_val_t align = h->align;
    t->~T();
    ::operator delete(block, align);
}

// [any] Ends a record: its destructor runs now, its memory goes to the
// graveyard. Returns the memory it leaves, for a placeholder the kind needs
// there (a core's interface, a property set's empty view).
template <class T>
void *bury_record(T *t, record_kind k) {
    record_header *h = header_of(t);
    t->~T();
    h->word = dead_word(k);
    graveyard_put(h);
    return t;
}

} // namespace ox
