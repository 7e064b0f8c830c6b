// See alloc_probe.h: names over the one probe.
#include "alloc_probe.h"

#include "probe.h"

void alloc_probe_enter() {
    vprobe::rt_enter();
}
void alloc_probe_leave() {
    vprobe::rt_leave();
}

// The braces fill the result by position and its six fields are all uint64_t, so reordering them
// on one side only would still compile but swap totals.
alloc_probe_counts alloc_probe_get() {
    vprobe::counts c = vprobe::get();
    return {c.allocs, c.frees, c.locks, c.writes, c.syscalls, c.blocks};
}

// Null means no violation is recorded, so test the result before using it as a string.
const char *alloc_probe_first_call() {
    const vprobe::violation *v = vprobe::first_violation();
    return v != nullptr ? v->call : nullptr;
}

void alloc_probe_reset() {
    vprobe::reset();
}

void alloc_probe_fail_calloc_from(const char *object, int err) {
    vprobe::fail_calloc_from(object, err);
}

bool alloc_probe_calloc_failed() {
    return vprobe::calloc_failed();
}

// Whatever `data` points to must still be valid when the watched block is freed.
void alloc_probe_watch_calloc_from(const char *object, void (*freed)(void *data), void *data) {
    vprobe::watch_calloc_from(object, freed, data);
}
