// The tokenizer and the byte-at-a-time reference on the same input, with
// containers entered in place, in sub-iterators, abandoned or skipped as the
// input's first bytes decide; every call must give the same result, token,
// iterator and ancestors.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../tests/kel/utils/json_reference.h"

// Which of the tokenizer's paths this build tests: the widest one it was
// built with, which the processor must have.
#if KEL_JSON_AVX512
#define PATH_TESTED KEL_JSON_PATH_64
#define PATH_NAME "64-byte (AVX-512 BW and VBMI)"
#elif KEL_JSON_AVX2
#define PATH_TESTED KEL_JSON_PATH_32
#define PATH_NAME "32-byte (AVX2)"
#elif KEL_JSON_SIMD
#define PATH_TESTED KEL_JSON_PATH_16
#define PATH_NAME "16-byte (SSE2)"
#endif

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
#if KEL_JSON_SIMD
    if (kel_json_fastest_path() < PATH_TESTED) {
        printf("skipped: this processor lacks the tokenizer's " PATH_NAME " path\n");
        exit(77);
    }
    printf("testing the tokenizer's " PATH_NAME " path\n");
#else
    printf("testing the tokenizer's portable path\n");
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    const size_t skip = size < 2 ? size : 2;
    for (size_t i = 0; i < skip; i++)
        seed = (seed ^ data[i]) * 0x100000001b3ull;
    // A copy of exactly the text's size, so that any read at or past the
    // end is caught by the address sanitizer.
    const size_t len = size - skip;
    std::unique_ptr<char[]> text(new char[len]);
    if (len > 0) memcpy(text.get(), data + skip, len);
    const char *failure = json_ref::compare(text.get(), len, seed);
    if (failure != nullptr) {
        fprintf(stderr, "tokenizer and reference differ: %s\n", failure);
        abort();
    }
    return 0;
}
