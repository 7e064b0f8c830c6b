// Common definitions of the host library interface.
#pragma once

#include "kel/utils/defs.h"

#define OX_EXPORT __attribute__((visibility("default")))
#define OX_API extern "C" OX_EXPORT

// Thread annotations used in these headers:
//   [main]  only on the host's main thread (the thread that loads modules)
//   [data]  on the host's real-time data thread
//   [any]   on any thread
