// Listener registrations. A `kel_hook` is embedded in the listener's own
// record and linked into the emitter's `kel_hook_list`.
#pragma once

#include "kel/utils/defs.h"
#include "kel/utils/list.h"

struct kel_hook {
    struct kel_list link;
    struct kel_callbacks cb; // event table and user data
    // Called by kel_hook_remove after unlinking, when set.
    void (*removed)(struct kel_hook *hook);
    void *priv;
};

struct kel_hook_list {
    struct kel_list list;
};

static inline void kel_hook_list_init(struct kel_hook_list *list) {
    kel_list_init(&list->list);
}

static inline bool kel_hook_list_is_empty(const struct kel_hook_list *list) {
    return kel_list_is_empty(&list->list);
}

// Registers `hook` with event table `funcs` and user data `data` at the tail.
static inline void kel_hook_list_append(struct kel_hook_list *list, struct kel_hook *hook,
                                        const void *funcs, void *data) {
    hook->cb.funcs = funcs;
    hook->cb.data = data;
    kel_list_append(&list->list, &hook->link);
}

// Unlinks a hook that was added (its `prev` is set) and then calls its
// `removed` callback when set. A zero-filled hook that was never added is
// left alone. The hook's own link is not cleared.
static inline void kel_hook_remove(struct kel_hook *hook) {
    if (hook->link.prev != nullptr) kel_list_remove(&hook->link);
    if (hook->removed != nullptr) hook->removed(hook);
}
