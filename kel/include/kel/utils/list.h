// Intrusive doubly linked list. A list head is a `kel_list` whose `next` and
// `prev` point to itself when the list is empty.
#pragma once

#include "kel/utils/defs.h"

struct kel_list {
    struct kel_list *next;
    struct kel_list *prev;
};

static inline void kel_list_init(struct kel_list *list) {
    list->next = list;
    list->prev = list;
}

static inline bool kel_list_is_empty(const struct kel_list *list) {
    return list->next == list;
}

// Links `elem` right after `list`.
static inline void kel_list_insert(struct kel_list *list, struct kel_list *elem) {
    elem->prev = list;
    elem->next = list->next;
    list->next = elem;
    elem->next->prev = elem;
}

// Links `elem` at the tail of the list headed by `head`.
static inline void kel_list_append(struct kel_list *head, struct kel_list *elem) {
    kel_list_insert(head->prev, elem);
}

// Unlinks `elem` from its neighbours. The element's own link keeps its old
// values, so callers that may remove twice must clear it themselves.
static inline void kel_list_remove(struct kel_list *elem) {
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
}
