// A core: one connection to a graph. A core is also a proxy: a pointer to an
// `ox_core` may be passed where an `ox_proxy` is expected. It begins with a
// `kel_interface` whose method table is `ox_core_methods`.
#pragma once

#include "kel/utils/dict.h"
#include "kel/utils/hook.h"
#include "ombrix/defs.h"
#include "ombrix/proxy.h"

struct ox_core;

#define OX_TYPE_INTERFACE_Core "Ombrix:Interface:Core"
#define OX_VERSION_CORE 4

// The object id of the core itself, as carried by core events.
#define OX_CORE_OBJECT_ID 0
#define OX_ID_ANY 0xffffffffu

struct ox_core_info {
    uint32_t id;
    uint32_t cookie;
    const char *user_name;
    const char *host_name;
    const char *version;
    const char *name;
    const struct kel_dict *props;
};

#define OX_VERSION_CORE_EVENTS 1

// Events of a core, delivered on the main thread. Empty slots are allowed. A
// listener may close the core from inside any of them.
struct ox_core_events {
    uint32_t version; // OX_VERSION_CORE_EVENTS
    void (*info)(void *data, const struct ox_core_info *info);
    void (*done)(void *data, uint32_t id, int seq);
    void (*ping)(void *data, uint32_t id, int seq);
    // an error on object `id`; res is a negative errno value
    void (*error)(void *data, uint32_t id, int seq, int res, const char *message);
    void (*remove_id)(void *data, uint32_t id);
    void (*bound_id)(void *data, uint32_t id, uint32_t global_id);
    void (*add_mem)(void *data, uint32_t id, uint32_t type, int fd, uint32_t flags);
    void (*remove_mem)(void *data, uint32_t id);
    void (*bound_props)(void *data, uint32_t id, uint32_t global_id, const struct kel_dict *props);
};

#define OX_VERSION_CORE_METHODS 0

struct ox_core_methods {
    uint32_t version; // OX_VERSION_CORE_METHODS
    int (*add_listener)(void *object, struct kel_hook *listener,
                        const struct ox_core_events *events, void *data);
    int (*hello)(void *object, uint32_t version);
    int (*sync)(void *object, uint32_t id, int seq);
    int (*pong)(void *object, uint32_t id, int seq);
    int (*error)(void *object, uint32_t id, int seq, int res, const char *message);
};

// [main] Registers core events through the core's interface: the method
// table's `add_listener` gets the interface's data pointer, the hook, the
// table and the user data. No version check; the result is passed on, and is
// 0 when the interface has no such method.
static inline int ox_core_add_listener(struct ox_core *core, struct kel_hook *listener,
                                       const struct ox_core_events *events, void *data) {
    const auto *iface = reinterpret_cast<const struct kel_interface *>(core);
    const auto *methods = static_cast<const struct ox_core_methods *>(iface->cb.funcs);
    if (methods == nullptr || methods->add_listener == nullptr) return 0;
    return methods->add_listener(iface->cb.data, listener, events, data);
}

// [main] Closes the connection. The core's proxy delivers `destroy` to its
// listeners, possibly inside this call; afterwards no event of the core
// reaches any listener.
OX_API int ox_core_disconnect(struct ox_core *core);
