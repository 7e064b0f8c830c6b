// Proxies: the local side of an object of a core connection.
#pragma once

#include "kel/utils/dict.h"
#include "kel/utils/hook.h"
#include "ombrix/defs.h"

struct ox_proxy;

#define OX_VERSION_PROXY_EVENTS 0

// Events of a proxy, delivered on the main thread. Empty slots are allowed. A
// listener may destroy what the proxy stands for from inside any of them.
struct ox_proxy_events {
    uint32_t version; // OX_VERSION_PROXY_EVENTS
    // the proxy is being destroyed; its listeners go with it
    void (*destroy)(void *data);
    void (*bound)(void *data, uint32_t global_id);
    void (*removed)(void *data);
    void (*done)(void *data, int seq);
    void (*error)(void *data, int seq, int res, const char *message);
    void (*bound_props)(void *data, uint32_t global_id, const struct kel_dict *props);
};

// [main] Registers `events` with user data `data` on `proxy`.
OX_API void ox_proxy_add_listener(struct ox_proxy *proxy, struct kel_hook *listener,
                                  const struct ox_proxy_events *events, void *data);
