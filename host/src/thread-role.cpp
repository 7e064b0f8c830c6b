// Thread roles: the host's own threads say what they are, so that
// main-thread entry points refuse to run on the data thread.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "internal.h"

namespace ox {

namespace {
thread_local thread_role current_role = thread_role::unknown;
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

} // namespace ox
