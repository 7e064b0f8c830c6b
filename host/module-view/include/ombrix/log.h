// Logging through the host.
#pragma once

#include <cstdarg>

#include "kel/support/log.h"
#include "ombrix/defs.h"

// The host's global level, read at every level test.
extern "C" OX_EXPORT enum kel_log_level ox_log_level;

// [any] The host's log object, or null.
OX_API struct kel_log *ox_log_get(void);

// [any] Formats (printf-style, "%m" is the text of errno) and writes one
// line. Allocates nothing and takes no lock, so it may be called from the
// data thread.
OX_API void ox_log_logt(enum kel_log_level level, const struct kel_log_topic *topic,
                        const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// [any] The same with a va_list.
OX_API void ox_log_logtv(enum kel_log_level level, const struct kel_log_topic *topic,
                         const char *file, int line, const char *func, const char *fmt,
                         va_list args) __attribute__((format(printf, 6, 0)));

// [main] Registers a topic so that the host may set its level fields; the
// topic must stay alive until unregistered.
OX_API void ox_log_topic_register(struct kel_log_topic *topic);
// [main] Forgets a registered topic; an unknown one is ignored.
OX_API void ox_log_topic_unregister(struct kel_log_topic *topic);

// [any] The level test: the topic's own level when it has one, else the
// global.
static inline bool ox_log_topic_enabled(const struct kel_log_topic *topic,
                                        enum kel_log_level level) {
    enum kel_log_level effective =
        (topic != nullptr && topic->has_custom_level) ? topic->level : ox_log_level;
    return effective >= level;
}

#define ox_logt(lev, topic, ...)                                                                   \
    do {                                                                                           \
        if (ox_log_topic_enabled((topic), (lev)))                                                  \
            ox_log_logt((lev), (topic), __FILE__, __LINE__, __func__, __VA_ARGS__);                \
    } while (0)

#define ox_log_error(topic, ...) ox_logt(KEL_LOG_LEVEL_ERROR, topic, __VA_ARGS__)
#define ox_log_warn(topic, ...) ox_logt(KEL_LOG_LEVEL_WARN, topic, __VA_ARGS__)
#define ox_log_info(topic, ...) ox_logt(KEL_LOG_LEVEL_INFO, topic, __VA_ARGS__)
#define ox_log_debug(topic, ...) ox_logt(KEL_LOG_LEVEL_DEBUG, topic, __VA_ARGS__)
#define ox_log_trace(topic, ...) ox_logt(KEL_LOG_LEVEL_TRACE, topic, __VA_ARGS__)
