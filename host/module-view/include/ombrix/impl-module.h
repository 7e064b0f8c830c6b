// A loaded module as the host sees it.
#pragma once

#include "kel/utils/dict.h"
#include "kel/utils/hook.h"
#include "ombrix/context.h"
#include "ombrix/defs.h"
#include "ombrix/properties.h"

struct ox_impl_module;
struct ox_global;

// The entry point every module exports, called once per instance on the main
// thread. Returns 0, or a negative errno value after which nothing of the
// instance may remain in use. Any other value fails the load as well, but the
// instance is taken as running: it is destroyed (its destroy and free events)
// before the object is unloaded.
#define OX_MODULE_ENTRY ombrix__module_init
#define OX_MODULE_ENTRY_NAME "ombrix__module_init"
typedef int (*ox_module_init_func)(struct ox_impl_module *module, const char *args);

#define OX_VERSION_IMPL_MODULE_EVENTS 0

// Events of a loaded module, delivered on the main thread.
struct ox_impl_module_events {
    uint32_t version; // OX_VERSION_IMPL_MODULE_EVENTS
    // the module is being destroyed: release the instance
    void (*destroy)(void *data);
    // the module's memory is about to be released
    void (*free)(void *data);
    void (*initialized)(void *data);
    void (*registered)(void *data);
};

// [main] The context the module was loaded into.
OX_API struct ox_context *ox_impl_module_get_context(struct ox_impl_module *module);
// [main] The module's global object, whose id names the instance.
OX_API struct ox_global *ox_impl_module_get_global(struct ox_impl_module *module);
// [main] The properties the module was loaded with ("module.name" among them).
OX_API const struct ox_properties *ox_impl_module_get_properties(struct ox_impl_module *module);
// [any] The global identifier of a global object.
OX_API uint32_t ox_global_get_id(struct ox_global *global);

// [main] Registers `events` with user data `data`.
OX_API void ox_impl_module_add_listener(struct ox_impl_module *module, struct kel_hook *listener,
                                        const struct ox_impl_module_events *events, void *data);
// [main] Copies every item of `dict` into the module's info; returns the
// number of items changed.
OX_API int ox_impl_module_update_properties(struct ox_impl_module *module,
                                            const struct kel_dict *dict);
// [main] Queues the module's destruction on the main loop; it never happens
// inside this call, and repeated requests are harmless. Returns 0.
OX_API int ox_impl_module_schedule_destroy(struct ox_impl_module *module);
