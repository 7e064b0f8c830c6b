// The tokenizer's portable scanning path against the reference.
#define KEL_JSON_NO_SIMD 1
#include "kel/utils/json_reference_cases.h"
