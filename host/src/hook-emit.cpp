// Emission over hook lists that survives listeners removing hooks, or
// freeing the records that hold them, while the event is emitted.
#include "internal.h"

namespace ox {

namespace {
// Marks cursor hooks so that nested emissions skip them.
char cursor_tag;
} // namespace

// The cursor is a local linked into the list for the duration of the call and
// unlinked before returning; g++ cannot see the unlink and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
void hook_emit(kel_hook_list *list, const std::function<void(kel_hook *)> &call) {
    kel_hook cursor{};
    cursor.priv = &cursor_tag;
    kel_list *head = &list->list;
    kel_list_insert(head, &cursor.link);
    while (true) {
        kel_list *next = cursor.link.next;
        // the end, or the list was torn down by a listener (the cursor was
        // detached with every other hook)
        if (next == head || next == &cursor.link) break;
        // Step the cursor past `next` before calling, so that whatever the
        // listener unlinks, the cursor stays a valid position.
        kel_list_remove(&cursor.link);
        kel_list_insert(next, &cursor.link);
        kel_hook *h = KEL_CONTAINER_OF(next, kel_hook, link);
        if (h->priv == &cursor_tag) continue;
        call(h);
    }
    kel_list_remove(&cursor.link);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void hook_list_detach_all(kel_hook_list *list) {
    kel_list *head = &list->list;
    while (head->next != head) {
        kel_list *l = head->next;
        kel_list_remove(l);
        l->next = l;
        l->prev = l;
    }
}

} // namespace ox
