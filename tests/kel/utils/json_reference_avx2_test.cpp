// The tokenizer with vectors of up to 32 bytes (no 64-byte path) against
// the reference.
#define KEL_JSON_NO_AVX512 1
#include "kel/utils/json_reference_cases.h"
