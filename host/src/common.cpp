// Thread roles and safe emission over hook lists.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "internal.h"

namespace ox {

namespace {
thread_local thread_role current_role = thread_role::unknown;
// Marks cursor hooks so that nested emissions skip them.
char cursor_tag;
} // namespace

void set_thread_role(thread_role role) {
    current_role = role;
}
thread_role get_thread_role() {
    return current_role;
}

void role_violation(const char *func) {
    char line[256];
    int n = snprintf(line, sizeof(line),
                     "ombrix: %s() is a main-thread call and was made on the data thread\n", func);
    if (n > 0)
        (void)!write(STDERR_FILENO, line, size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1);
    abort();
}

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
