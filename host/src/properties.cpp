// Property sets: owned key/value texts in insertion order, viewed as a
// kel_dict through the record's first member, with a table from key to
// position once a set is large.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "internal.h"
#include "ombrix/properties.h"

namespace {

// A key's place in `items`, kept in an open-addressed table (linear probing)
// once a set outgrows a linear search; a slot holds the position plus one (0
// is a free slot) and the key's hash, so most misses compare no text.
struct index_slot {
    uint32_t pos1;
    uint32_t hash;
};
// Sets up to this size are searched linearly and carry no table.
constexpr size_t linear_items = 8;

struct props_impl {
    ox_properties base; // first: an ox_properties* is a props_impl*
    std::vector<kel_dict_item> items;
    // Empty, or a power-of-two table at most half full that holds every item.
    std::vector<index_slot> slots;
};

props_impl *impl_of(ox_properties *p) {
    return reinterpret_cast<props_impl *>(p);
}
const props_impl *impl_of(const ox_properties *p) {
    return reinterpret_cast<const props_impl *>(p);
}

void sync_view(props_impl *p) {
    p->base.dict.items = p->items.empty() ? nullptr : p->items.data();
    p->base.dict.n_items = uint32_t(p->items.size());
}

props_impl *alloc_props() {
    auto *p = ox::new_record<props_impl>(ox::record_kind::properties);
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    p->base.dict.flags = 0;
    p->base.flags = 0;
    sync_view(p);
    ox::counts().properties.fetch_add(1, std::memory_order_relaxed);
    return p;
}

uint32_t hash_key(const char *key) {
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a, folded
    for (const char *c = key; *c != '\0'; c++)
        h = (h ^ static_cast<unsigned char>(*c)) * 0x100000001b3ull;
    return uint32_t(h ^ (h >> 32));
}

constexpr size_t not_found = SIZE_MAX;

// Where `key` is in a set with a table: its position (and `*slot` its
// slot), or not_found (and `*slot` the free slot it would take).
size_t find_indexed(const props_impl *p, const char *key, uint32_t hash, size_t *slot) {
    const size_t mask = p->slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const index_slot &s = p->slots[i];
        if (s.pos1 == 0) {
            *slot = i;
            return not_found;
        }
        if (s.hash == hash && strcmp(p->items[s.pos1 - 1].key, key) == 0) {
            *slot = i;
            return s.pos1 - 1;
        }
    }
}

size_t find_item(const props_impl *p, const char *key) {
    if (p->slots.empty()) {
        for (size_t i = 0; i < p->items.size(); i++)
            if (strcmp(p->items[i].key, key) == 0) return i;
        return not_found;
    }
    size_t slot;
    return find_indexed(p, key, hash_key(key), &slot);
}

// Builds the table anew for at least `n` items; without memory for it the
// set goes back to linear searches.
void rebuild_index(props_impl *p, size_t n) {
    size_t cap = 32;
    while (cap < 2 * n)
        cap *= 2;
    try {
        p->slots.assign(cap, index_slot{0, 0});
    } catch (...) {
        std::vector<index_slot>().swap(p->slots);
        return;
    }
    const size_t mask = cap - 1;
    for (size_t pos = 0; pos < p->items.size(); pos++) {
        uint32_t h = hash_key(p->items[pos].key);
        size_t i = h & mask;
        while (p->slots[i].pos1 != 0)
            i = (i + 1) & mask;
        p->slots[i] = index_slot{uint32_t(pos + 1), h};
    }
}

// Frees slot `i` of the table, moving up the entries after it that probed
// past it, and counts down the positions behind the item that was at `pos`
// (already erased from `items`).
void unindex(props_impl *p, size_t i, size_t pos) {
    auto &slots = p->slots;
    const size_t mask = slots.size() - 1;
    for (size_t j = (i + 1) & mask; slots[j].pos1 != 0; j = (j + 1) & mask) {
        const size_t home = slots[j].hash & mask;
        if (((j - home) & mask) >= ((j - i) & mask)) {
            slots[i] = slots[j];
            i = j;
        }
    }
    slots[i] = index_slot{0, 0};
    if (pos == p->items.size()) return; // it was the last one
    for (auto &s : slots)
        if (s.pos1 > pos + 1) s.pos1--;
}

// Sets or removes one key; returns 1 when changed, 0 when not, -ENOMEM.
int set_item(props_impl *p, const char *key, const char *value) {
    uint32_t hash = 0;
    size_t slot = 0, pos;
    if (p->slots.empty()) {
        pos = find_item(p, key);
    } else {
        hash = hash_key(key);
        pos = find_indexed(p, key, hash, &slot);
    }
    if (pos != not_found) {
        kel_dict_item &it = p->items[pos];
        if (value == nullptr) {
            free(const_cast<char *>(it.key));
            free(const_cast<char *>(it.value));
            p->items.erase(p->items.begin() + long(pos)); // the rest keep their order
            if (!p->slots.empty()) unindex(p, slot, pos);
            sync_view(p);
            return 1;
        }
        if (it.value != nullptr && strcmp(it.value, value) == 0) return 0;
        char *v = strdup(value);
        if (v == nullptr) return -ENOMEM;
        free(const_cast<char *>(it.value));
        it.value = v; // replaced in place: the order stays
        return 1;
    }
    if (value == nullptr) return 0;
    char *k = strdup(key);
    char *v = strdup(value);
    if (k == nullptr || v == nullptr) {
        free(k);
        free(v);
        return -ENOMEM;
    }
    try {
        p->items.push_back(kel_dict_item{k, v});
    } catch (...) {
        free(k);
        free(v);
        return -ENOMEM;
    }
    sync_view(p);
    const size_t n = p->items.size();
    if (!p->slots.empty() && 2 * n <= p->slots.size()) {
        p->slots[slot] = index_slot{uint32_t(n), hash};
    } else if (n > linear_items) {
        rebuild_index(p, n);
    }
    return 1;
}

// Room for `n` items in all, so that a set read in one go grows once.
void reserve_items(props_impl *p, size_t n) {
    try {
        p->items.reserve(n);
    } catch (...) {
        return; // grown item by item instead
    }
    if (n > linear_items && 2 * n > p->slots.size()) rebuild_index(p, n);
}

int update_pairs(props_impl *p, const std::vector<ox::prop_pair> &pairs) {
    int changed = 0;
    for (const auto &pr : pairs) {
        int r = set_item(p, pr.key.c_str(), pr.value.c_str());
        if (r < 0) return r;
        changed += r;
    }
    return changed;
}

int injected(ox_seam_point point) {
    int err = ox::ask_control(point);
    if (err != 0) errno = err;
    return err;
}

} // namespace

namespace ox {

bool properties_text_too_long(const char *what, size_t len) {
    if (len <= OX_PROPERTIES_TEXT_MAX) return false;
    ox_log_error(&log_host, "%s: text longer than the %s cap (%u bytes)", what,
                 OX_PROPERTIES_TEXT_MAX_NAME, OX_PROPERTIES_TEXT_MAX);
    return true;
}

ox_properties *new_empty_properties() {
    props_impl *p = alloc_props();
    return p ? &p->base : nullptr;
}
} // namespace ox

OX_API ox_properties *ox_properties_new(const char *key, ...) {
    if (injected(OX_SEAM_PROPERTIES_NEW)) return nullptr;
    props_impl *p = alloc_props();
    if (p == nullptr) return nullptr;
    va_list args;
    va_start(args, key);
    for (const char *k = key; k != nullptr; k = va_arg(args, const char *)) {
        const char *v = va_arg(args, const char *);
        if (set_item(p, k, v) < 0) {
            va_end(args);
            ox_properties_free(&p->base);
            errno = ENOMEM;
            return nullptr;
        }
    }
    va_end(args);
    return &p->base;
}

OX_API ox_properties *ox_properties_new_string(const char *args) {
    if (injected(OX_SEAM_PROPERTIES_NEW_STRING)) return nullptr;
    if (args == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = strnlen(args, size_t{OX_PROPERTIES_TEXT_MAX} + 1);
    if (ox::properties_text_too_long("properties", len)) {
        errno = E2BIG;
        return nullptr;
    }
    std::vector<ox::prop_pair> pairs;
    ox::prop_error err;
    if (ox::parse_properties(args, len, pairs, &err) < 0) {
        char what[512];
        ox::describe_prop_error(args, len, err, what, sizeof(what));
        ox_log_error(&ox::log_host, "properties: %s", what);
        errno = EINVAL;
        return nullptr;
    }
    props_impl *p = alloc_props();
    if (p == nullptr) return nullptr;
    reserve_items(p, pairs.size());
    if (update_pairs(p, pairs) < 0) {
        ox_properties_free(&p->base);
        errno = ENOMEM;
        return nullptr;
    }
    return &p->base;
}

OX_API ox_properties *ox_properties_new_dict(const kel_dict *dict) {
    props_impl *p = alloc_props();
    if (p == nullptr) return nullptr;
    if (dict != nullptr) reserve_items(p, dict->n_items);
    if (dict != nullptr && ox_properties_update(&p->base, dict) < 0) {
        ox_properties_free(&p->base);
        errno = ENOMEM;
        return nullptr;
    }
    return &p->base;
}

OX_API ox_properties *ox_properties_copy(const ox_properties *props) {
    OX_CHECK_RECORD(props, ox::record_kind::properties);
    if (props == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return ox_properties_new_dict(&props->dict);
}

OX_API void ox_properties_free(ox_properties *props) {
    if (props == nullptr) return;
    OX_CHECK_RECORD(props, ox::record_kind::properties);
    props_impl *p = impl_of(props);
    for (auto &it : p->items) {
        free(const_cast<char *>(it.key));
        free(const_cast<char *>(it.value));
    }
    // An empty view stays behind for a module that reads the dictionary of a
    // set it no longer has.
    new (ox::bury_record(p, ox::record_kind::properties)) ox_properties{};
    ox::counts().properties.fetch_sub(1, std::memory_order_relaxed);
}

OX_API int ox_properties_update_string(ox_properties *props, const char *str, size_t size) {
    OX_CHECK_RECORD(props, ox::record_kind::properties);
    if (props == nullptr || (str == nullptr && size > 0)) return -EINVAL;
    std::vector<ox::prop_pair> pairs;
    ox::prop_error err;
    const char *text = str ? str : "";
    size_t len = str ? strnlen(str, size) : 0;
    if (ox::properties_text_too_long("properties: can't merge", len)) return -E2BIG;
    // parse first: text that does not parse changes nothing
    if (ox::parse_properties(text, len, pairs, &err) < 0) {
        char head[160], what[512];
        ox::quote_excerpt(text, len, 32, head, sizeof(head));
        ox::describe_prop_error(text, len, err, what, sizeof(what));
        ox_log_warn(&ox::log_host, "properties: can't merge %s: %s", head, what);
        return -EINVAL;
    }
    return update_pairs(impl_of(props), pairs);
}

OX_API int ox_properties_update(ox_properties *props, const kel_dict *dict) {
    OX_CHECK_RECORD(props, ox::record_kind::properties);
    if (props == nullptr || dict == nullptr) return -EINVAL;
    int changed = 0;
    for (uint32_t i = 0; i < dict->n_items; i++) {
        const kel_dict_item &it = dict->items[i];
        if (it.key == nullptr) continue;
        int r = set_item(impl_of(props), it.key, it.value);
        if (r < 0) return r;
        changed += r;
    }
    return changed;
}

OX_API int ox_properties_set(ox_properties *props, const char *key, const char *value) {
    OX_CHECK_RECORD(props, ox::record_kind::properties);
    if (props == nullptr || key == nullptr) return -EINVAL;
    return set_item(impl_of(props), key, value);
}

OX_API int ox_properties_setva(ox_properties *props, const char *key, const char *format,
                               va_list args) {
    OX_CHECK_RECORD(props, ox::record_kind::properties);
    if (props == nullptr || key == nullptr) return -EINVAL;
    if (format == nullptr) return set_item(impl_of(props), key, nullptr);
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0) return -ENOMEM;
    int r = set_item(impl_of(props), key, text);
    free(text);
    return r;
}

OX_API int ox_properties_setf(ox_properties *props, const char *key, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = ox_properties_setva(props, key, format, args);
    va_end(args);
    return r;
}

OX_API const char *ox_properties_get(const ox_properties *props, const char *key) {
    OX_CHECK_RECORD(props, ox::record_kind::properties);
    if (props == nullptr || key == nullptr) return nullptr;
    const props_impl *p = impl_of(props);
    size_t pos = find_item(p, key);
    return pos != not_found ? p->items[pos].value : nullptr;
}
