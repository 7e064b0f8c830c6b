// The tokenizer as built for this machine (vector scanning where available)
// against the reference.
#include "kel/utils/json_reference_cases.h"
