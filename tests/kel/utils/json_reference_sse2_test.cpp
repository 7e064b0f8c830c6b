// The tokenizer with 16-byte vectors only (no 32- or 64-byte paths) against the
// reference.
#define KEL_JSON_NO_AVX2 1
#include "kel/utils/json_reference_cases.h"
