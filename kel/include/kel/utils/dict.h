// Read-only dictionary of text pairs, and its lookups.
#pragma once

#include <cstring>

#include "kel/utils/defs.h"

#define KEL_DICT_FLAG_ORDERED (1u << 0) // items ascend by key in strcmp order

struct kel_dict_item {
    const char *key;   // always present
    const char *value; // may be absent
};

struct kel_dict {
    uint32_t flags;
    uint32_t n_items;
    const struct kel_dict_item *items; // not owned by the view
};

#define KEL_DICT_ITEM_INIT(key, value)                                                             \
    kel_dict_item {                                                                                \
        (key), (value)                                                                             \
    }
#define KEL_DICT_INIT(items, n_items)                                                              \
    kel_dict {                                                                                     \
        0, (n_items), (items)                                                                      \
    }
#define KEL_DICT_INIT_ARRAY(items)                                                                 \
    kel_dict {                                                                                     \
        0, (uint32_t)KEL_N_ELEMENTS(items), (items)                                                \
    }

// strcmp of the two items' keys; usable with qsort and bsearch.
static inline int kel_dict_item_compare(const void *i1, const void *i2) {
    const auto *a = static_cast<const kel_dict_item *>(i1);
    const auto *b = static_cast<const kel_dict_item *>(i2);
    return strcmp(a->key, b->key);
}

// The item whose key equals `key`, or null. Ordered dictionaries are searched
// by bisection only; others linearly, the first match winning.
static inline const struct kel_dict_item *kel_dict_lookup_item(const struct kel_dict *dict,
                                                               const char *key) {
    if ((dict->flags & KEL_DICT_FLAG_ORDERED) && dict->n_items > 0) {
        uint32_t lo = 0, hi = dict->n_items;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            int res = strcmp(key, dict->items[mid].key);
            if (res < 0)
                hi = mid;
            else if (res > 0)
                lo = mid + 1;
            else
                return &dict->items[mid];
        }
        return nullptr;
    }
    for (uint32_t i = 0; i < dict->n_items; i++) {
        if (strcmp(dict->items[i].key, key) == 0) return &dict->items[i];
    }
    return nullptr;
}

// The value for `key`, or null when the key is missing or its value absent.
static inline const char *kel_dict_lookup(const struct kel_dict *dict, const char *key) {
    const struct kel_dict_item *item = kel_dict_lookup_item(dict, key);
    return item != nullptr ? item->value : nullptr;
}
