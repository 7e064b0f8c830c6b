// kel_json built with 16-byte vectors only, for the benchmark's table of
// walkers: the path of a processor without AVX2, timed on this one.
#define KEL_JSON_NO_AVX2 1
#include "kel/utils/json-blocks.h"

#include "kel_walkers.h"

const json_walker *kel_json_16_walker() {
    static const json_walker w = {"kel_json_16", kel_walk_all, kel_skip_top, kel_walk_all,
                                  kel_list};
    return &w;
}
