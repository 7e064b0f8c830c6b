// Log levels, topics and the log interface a host provides.
#pragma once

#include <cstdarg>

#include "kel/utils/defs.h"

enum kel_log_level {
    KEL_LOG_LEVEL_NONE = 0,
    KEL_LOG_LEVEL_ERROR = 1,
    KEL_LOG_LEVEL_WARN = 2,
    KEL_LOG_LEVEL_INFO = 3,
    KEL_LOG_LEVEL_DEBUG = 4,
    KEL_LOG_LEVEL_TRACE = 5,
};

// A named log topic. The host may give it a level of its own by setting
// `level` and `has_custom_level` once the topic is registered.
struct kel_log_topic {
    uint32_t version;
    const char *topic;
    enum kel_log_level level;
    bool has_custom_level;
};

#define KEL_TYPE_INTERFACE_Log "Kel:Pointer:Interface:Log"
#define KEL_VERSION_LOG 0

// A log object: its interface and the global level.
struct kel_log {
    struct kel_interface iface;
    enum kel_log_level level;
};

#define KEL_VERSION_LOG_METHODS 1

struct kel_log_methods {
    uint32_t version; // KEL_VERSION_LOG_METHODS
    void (*log)(void *object, enum kel_log_level level, const char *file, int line,
                const char *func, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
    void (*logv)(void *object, enum kel_log_level level, const char *file, int line,
                 const char *func, const char *fmt, va_list args)
        __attribute__((format(printf, 6, 0)));
    void (*logt)(void *object, enum kel_log_level level, const struct kel_log_topic *topic,
                 const char *file, int line, const char *func, const char *fmt, ...)
        __attribute__((format(printf, 7, 8)));
    void (*logtv)(void *object, enum kel_log_level level, const struct kel_log_topic *topic,
                  const char *file, int line, const char *func, const char *fmt, va_list args)
        __attribute__((format(printf, 7, 0)));
    // since version 1: lets the host give `topic` a level of its own
    void (*topic_init)(void *object, struct kel_log_topic *topic);
};

// Asks the log to initialise `topic` when it has a method table of version 1
// or higher with `topic_init`; does nothing otherwise.
static inline void kel_log_topic_init(struct kel_log *log, struct kel_log_topic *topic) {
    if (log == nullptr) return;
    const auto *m = static_cast<const kel_log_methods *>(log->iface.cb.funcs);
    if (m != nullptr && m->version >= 1 && m->topic_init != nullptr)
        m->topic_init(log->iface.cb.data, topic);
}
