// The context: the host's process-wide state a module is loaded into.
#pragma once

#include "ombrix/core.h"
#include "ombrix/defs.h"
#include "ombrix/properties.h"

struct ox_context;

// [main] An object the context holds under interface name `type`, such as
// the daemon's own core under OX_TYPE_INTERFACE_Core, or null.
OX_API void *ox_context_get_object(struct ox_context *context, const char *type);

// [main] Opens a new core connection to the graph named by "remote.name" in
// `props` (absent or empty: the name the host was started with, else
// $OMBRIX_REMOTE, else "ombrix-0"): the context's own graph when it runs one
// under that name, else the daemon serving it. Takes over `props` in every
// case. `user_data_size` bytes of zeroed user data come with the core. Null
// with errno set on failure (ECONNREFUSED: nobody serves that name; EINVAL:
// a name with a '/' or too long).
OX_API struct ox_core *ox_context_connect(struct ox_context *context, struct ox_properties *props,
                                          size_t user_data_size);
