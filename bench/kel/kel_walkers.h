// kel_json's walks for the benchmark's table of walkers, built in each
// translation unit that includes this with the block paths its macros allow
// (json_bench.cpp: the widest the processor has; json_walkers_16.cpp: 16
// bytes). Every function here has internal linkage, so the builds never mix.
#pragma once

#include <cstddef>

#include "json_peers.h"
#include "kel/utils/json.h"

namespace {

long kel_walk_level(kel_json *it) {
    long n = 0;
    const char *v;
    int r;
    while ((r = kel_json_next(it, &v)) > 0) {
        n++;
        if (kel_json_is_container(v, r)) {
            kel_json sub;
            kel_json_enter(it, &sub);
            long m = kel_walk_level(&sub);
            if (m < 0) return -1;
            n += m;
        }
    }
    return r < 0 ? -1 : n;
}

long kel_walk_all(const char *data, size_t size) {
    kel_json it;
    kel_json_init(&it, data, size);
    return kel_walk_level(&it);
}

long kel_skip_top(const char *data, size_t size) {
    kel_json it;
    kel_json_init(&it, data, size);
    const char *v;
    long n = 0;
    int r;
    while ((r = kel_json_next(&it, &v)) > 0)
        n++;
    return r < 0 ? -1 : n;
}

const char kel_list[] = "[ FL FR FC LFE RL RR ]";

} // namespace

// kel_json kept to 16-byte vectors, as the tests force it (json_walkers_16.cpp).
const json_walker *kel_json_16_walker();
