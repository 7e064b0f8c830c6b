// The tokenizer with its 64-byte path (AVX-512 BW and VBMI) against the
// reference. The path is compiled in every build; on a processor without
// those instructions each case is skipped with a line that says so (the 32-
// and 16-byte paths have tests of their own).
#include "kel/utils/json-blocks.h"

#define KEL_JSON_REFERENCE_NEEDS_64 1
#include "kel/utils/json_reference_cases.h"
