// The tokenizer as built for this machine (the widest vectors it has)
// against the reference.
#include "kel/utils/json_reference_cases.h"
