// Logging: one line per message, formatted on the thread that logs into a
// fixed buffer, with no allocation and no lock, so the data thread may log
// too. The logger thread writes it (log-writer.cpp) when one runs.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <string>
#include <vector>

#include "internal.h"
#include "ombrix/log.h"

// Formats log messages and decides which level each topic has. The C entry points that take a
// message and the method table in host_log all end in ox_log_logtv, which builds the line on its
// own stack and hands it to the sink if one is set, else to the logger thread's queue, else
// straight to stderr. It does not compare the level with any threshold. The levels live in
// ox_log_level, host_log.level and the topics themselves; the patterns are matched again when a
// topic is registered and whenever the level or the patterns change. The topic list and the
// patterns have no lock, so they belong to the main thread.
OX_EXPORT enum kel_log_level ox_log_level = KEL_LOG_LEVEL_WARN;

namespace ox {

// Until log_register_own_topics lists these three, apply_all passes them over and no pattern gives
// them a level.
kel_log_topic log_host{0, "ox.host", KEL_LOG_LEVEL_NONE, false};
kel_log_topic log_graph{0, "ox.graph", KEL_LOG_LEVEL_NONE, false};
kel_log_topic log_module{0, "ox.module", KEL_LOG_LEVEL_NONE, false};

namespace {

struct level_pattern {
    std::string glob;
    kel_log_level level;
};

// Main-thread state of the log: the registered topics and the patterns.
struct log_state {
    // Borrowed pointers, each held once: a topic must be unregistered before its memory goes, or
    // the next apply_all writes into freed memory.
    std::vector<kel_log_topic *> topics;
    // Kept in the order they were written, because apply_patterns lets a later match override an
    // earlier one.
    std::vector<level_pattern> patterns;
};
log_state &state() {
    // Built on first use, so a call made from another file's static initialiser still finds it
    // constructed.
    static log_state s;
    return s;
}

// The sink is read on any thread; the pair is published data first.
std::atomic<ox_seam_log_sink> sink_func{nullptr};
std::atomic<void *> sink_data{nullptr};

// Indexed by the numeric level, so the order must follow the values 0 to 5; parsing and printing
// both rely on it.
constexpr char level_letters[] = {'N', 'E', 'W', 'I', 'D', 'T'};

// Takes exactly one character, a digit 0 to 5 or a capital from level_letters: "4" and "D" both
// give 4, while "d", "6" and "10" fail and leave *out untouched.
bool parse_level(const char *s, size_t len, kel_log_level *out) {
    if (len != 1) return false;
    char c = s[0];
    if (c >= '0' && c <= '5') {
        *out = kel_log_level(c - '0');
        return true;
    }
    for (int i = 0; i < 6; i++) {
        if (c == level_letters[i]) {
            *out = kel_log_level(i);
            return true;
        }
    }
    return false;
}

// Works the level out afresh each time, so a topic that no longer matches loses the level an older
// pattern gave it. With "mod.*:4,mod.a:2" the topic mod.a gets 2 and mod.b gets 4. A topic without
// a name matches nothing.
void apply_patterns(kel_log_topic *topic) {
    bool found = false;
    kel_log_level level = KEL_LOG_LEVEL_NONE;
    for (const auto &p : state().patterns) {
        if (topic->topic != nullptr && fnmatch(p.glob.c_str(), topic->topic, 0) == 0) {
            found = true;
            level = p.level; // the last matching pattern wins
        }
    }
    // The flag is needed beside the level, since a pattern such as "mod.*:0" sets NONE on purpose
    // and would otherwise look like no match.
    topic->has_custom_level = found;
    topic->level = found ? level : KEL_LOG_LEVEL_NONE;
}

void apply_all() {
    for (auto *t : state().topics)
        apply_patterns(t);
}

// "3", "D", "mod.*:4", "2,mod.*:4,ox.*:T". Returns false when not parsed.
bool parse_debug(const char *text, bool *has_global, kel_log_level *global,
                 std::vector<level_pattern> &out) {
    *has_global = false;
    const char *p = text;
    // One entry per turn: "2,mod.*:4,ox.*:T" sets the global level to 2 and appends {mod.*, 4} and
    // {ox.*, 5}. On failure the outputs may already be partly filled, so the caller must discard
    // them.
    while (*p != '\0') {
        const char *end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        std::string entry(p, len);
        // blanks around an entry are harmless
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.erase(0, 1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.pop_back();
        // Empty entries are skipped, so ",,3," reads as "3" and an empty string parses as no
        // patterns at all.
        if (!entry.empty()) {
            // a level alone, or one glob and its level; a glob that reads as
            // a level ("3:4") is a level with a field too many
            size_t colon = entry.find(':');
            kel_log_level lev;
            if (colon == std::string::npos) {
                // A later bare level replaces an earlier one: "2,4" leaves 4.
                if (!parse_level(entry.c_str(), entry.size(), &lev)) return false;
                *has_global = true;
                *global = lev;
            } else {
                kel_log_level ignored;
                // Refuses ":4" (no glob), "a:b:4" (a second colon) and "a:9" (no such level); one
                // bad entry fails the entire text.
                if (colon == 0 || entry.find(':', colon + 1) != std::string::npos ||
                    parse_level(entry.c_str(), colon, &ignored) ||
                    !parse_level(entry.c_str() + colon + 1, entry.size() - colon - 1, &lev))
                    return false;
                out.push_back({entry.substr(0, colon), lev});
            }
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return true;
}

// Formats CLOCK_REALTIME as "YYYY-MM-DD HH:MM:SS.uuuuuu" (UTC) by hand:
// localtime may take a lock and read files.
size_t format_time(char *buf, size_t size) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t secs = ts.tv_sec;
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    // Division truncates towards zero, so times before 1970 need a step down: -1 second gives day
    // 0 and rem -1, corrected to day -1 and 86399, which is 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // civil date from days since 1970-01-01
    int64_t z = days + 719468;
    // Splits the days into 400-year eras of 146097 days. The shift for negative z makes the
    // division round down, which keeps doe within 0 to 146096.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
    // 135080, which gives yoe 369 and so y 1969.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, which puts the leap day at the end of the year. In the same example
    // doy is 306, mp 10, d 1 and m 1.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year: 1969 becomes 1970 in the example.
    if (m <= 2) y += 1;
    int n = snprintf(buf, size, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%06ld", (long long)y,
                     (long long)m, (long long)d, (long long)(rem / 3600),
                     (long long)(rem / 60 % 60), (long long)(rem % 60), long(ts.tv_nsec / 1000));
    return n > 0 ? size_t(n) : 0;
}

// Declared apart from its definition because GCC does not accept the attribute on a definition in
// this position. The positions count the unnamed first parameter.
void log_method_log(void *, kel_log_level level, const char *file, int line, const char *func,
                    const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void log_method_log(void *, kel_log_level level, const char *file, int line, const char *func,
                    const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ox_log_logtv(level, nullptr, file, line, func, fmt, args);
    va_end(args);
}
// The 0 stands for "no arguments to check": with a va_list the compiler can only check the format
// string itself.
void log_method_logv(void *, kel_log_level level, const char *file, int line, const char *func,
                     const char *fmt, va_list args) __attribute__((format(printf, 6, 0)));
void log_method_logv(void *, kel_log_level level, const char *file, int line, const char *func,
                     const char *fmt, va_list args) {
    ox_log_logtv(level, nullptr, file, line, func, fmt, args);
}
void log_method_logt(void *, kel_log_level level, const kel_log_topic *topic, const char *file,
                     int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
void log_method_logt(void *, kel_log_level level, const kel_log_topic *topic, const char *file,
                     int line, const char *func, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ox_log_logtv(level, topic, file, line, func, fmt, args);
    va_end(args);
}
void log_method_logtv(void *, kel_log_level level, const kel_log_topic *topic, const char *file,
                      int line, const char *func, const char *fmt, va_list args)
    __attribute__((format(printf, 7, 0)));
void log_method_logtv(void *, kel_log_level level, const kel_log_topic *topic, const char *file,
                      int line, const char *func, const char *fmt, va_list args) {
    ox_log_logtv(level, topic, file, line, func, fmt, args);
}
// Sets the level from the patterns in force now, but does not list the topic; only
// ox_log_topic_register does that.
void log_method_topic_init(void *, kel_log_topic *topic) {
    if (topic != nullptr) apply_patterns(topic);
}

const kel_log_methods log_methods = {
    KEL_VERSION_LOG_METHODS, log_method_log,   log_method_logv,
    log_method_logt,         log_method_logtv, log_method_topic_init,
};

// Starts at the same level as ox_log_level; ox_log_set_level and ox_log_set_patterns write both,
// and they must stay equal.
kel_log host_log = {{KEL_TYPE_INTERFACE_Log, KEL_VERSION_LOG, {&log_methods, nullptr}},
                    KEL_LOG_LEVEL_WARN};

} // namespace

// The release store of the function pairs with the acquire load in ox_log_logtv, so a thread that
// sees the new sink also sees the data stored before it. A null sink sends lines back to the
// logger thread or stderr.
void log_set_sink(ox_seam_log_sink sink, void *data) {
    sink_data.store(data, std::memory_order_release);
    sink_func.store(sink, std::memory_order_release);
}

size_t log_format_dropped(char *buf, size_t size, uint64_t n) {
    if (size < 2) return 0;
    size_t pos = 0;
    buf[pos++] = 'W';
    buf[pos++] = ' ';
    pos += format_time(buf + pos, size - pos);
    int k = snprintf(buf + pos, size - pos, " [ox.host] %llu line%s dropped: stderr fell behind\n",
                     (unsigned long long)n, n == 1 ? "" : "s");
    if (k > 0) pos += size_t(k);
    // snprintf returns the length it wanted, so a line that was cut is brought back to the buffer,
    // less the byte of its terminator.
    return KEL_MIN(pos, size - 1);
}

// Compares the text, not the pointer; when two topics share a name, the one registered first is
// returned.
const kel_log_topic *log_topic_find(const char *name) {
    if (name == nullptr) return nullptr;
    for (auto *t : state().topics)
        if (t->topic != nullptr && strcmp(t->topic, name) == 0) return t;
    return nullptr;
}

void log_register_own_topics() {
    static bool done = false;
    if (done) return;
    done = true;
    ox_log_topic_register(&log_host);
    ox_log_topic_register(&log_graph);
    ox_log_topic_register(&log_module);
}

void log_init_from_env() {
    // once per process: later calls must not undo levels set since
    static bool done = false;
    if (done) return;
    done = true;
    const char *env = getenv("OMBRIX_DEBUG");
    // An empty variable counts as unset here, whereas ox_log_set_patterns("") would drop the
    // patterns in force.
    if (env == nullptr || *env == '\0') return;
    if (ox_log_set_patterns(env) < 0)
        ox_log_warn(&log_host, "OMBRIX_DEBUG=\"%s\" does not parse; levels unchanged", env);
}

} // namespace ox

using namespace ox;

OX_API kel_log *ox_log_get(void) {
    return &host_log;
}

OX_API void ox_log_logtv(kel_log_level level, const kel_log_topic *topic, const char *file,
                         int line, const char *func, const char *fmt, va_list args) {
    // Formatting and writing may change errno; it is put back at the end so that a caller can log
    // between a failed call and its own look at errno.
    int saved_errno = errno;
    char buf[2048];
    size_t cap = sizeof(buf) - 1; // room for the final newline
    size_t pos = 0;
    // A negative level turns into a large unsigned value, so anything out of range prints as 'T'
    // and never indexes past the table.
    unsigned li = unsigned(level) < 6 ? unsigned(level) : 5;
    buf[pos++] = level_letters[li];
    buf[pos++] = ' ';
    pos += format_time(buf + pos, cap - pos);
    const char *base = file ? strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "?");
    int n = snprintf(buf + pos, cap - pos,
                     " [%s] %s:%d %s(): ", (topic && topic->topic) ? topic->topic : "ombrix", base,
                     line, func ? func : "?");
    // The length wanted may exceed the room. Capping pos at cap - 1, here 2046, keeps a byte for
    // the newline however long the message is.
    if (n > 0) pos = KEL_MIN(cap - 1, pos + size_t(n));
    errno = saved_errno; // "%m" must show the caller's errno
    n = vsnprintf(buf + pos, cap - pos, fmt, args);
    if (n > 0) pos = KEL_MIN(cap - 1, pos + size_t(n));
    // Messages may or may not end in newlines: "done" and "done\n\n" both come out with exactly
    // one.
    while (pos > 0 && buf[pos - 1] == '\n')
        pos--;
    buf[pos++] = '\n';
    ox_seam_log_sink sink = sink_func.load(std::memory_order_acquire);
    // The buffer is on this stack and the newline may have replaced its terminator, so a sink must
    // go by the length and copy what it keeps.
    if (sink != nullptr)
        sink(sink_data.load(std::memory_order_acquire), buf, pos);
    else if (!log_writer_push(buf, pos))
        log_write_stderr(buf, pos);
    errno = saved_errno;
}

OX_API void ox_log_logt(kel_log_level level, const kel_log_topic *topic, const char *file, int line,
                        const char *func, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ox_log_logtv(level, topic, file, line, func, fmt, args);
    va_end(args);
}

OX_API void ox_log_topic_register(kel_log_topic *topic) {
    OX_CHECK_MAIN();
    if (topic == nullptr) return;
    auto &topics = state().topics;
    for (auto *t : topics)
        if (t == topic) return;
    topics.push_back(topic);
    // Patterns set before the topic was registered take effect here.
    apply_patterns(topic);
}

OX_API void ox_log_topic_unregister(kel_log_topic *topic) {
    OX_CHECK_MAIN();
    auto &topics = state().topics;
    for (auto it = topics.begin(); it != topics.end(); ++it) {
        if (*it == topic) {
            topics.erase(it);
            return;
        }
    }
}

OX_API void ox_log_set_level(kel_log_level level) {
    OX_CHECK_MAIN();
    // Out-of-range values are clamped: -3 becomes NONE and 9 becomes TRACE.
    if (int(level) < 0) level = KEL_LOG_LEVEL_NONE;
    if (int(level) > 5) level = KEL_LOG_LEVEL_TRACE;
    ox_log_level = level;
    host_log.level = level;
    apply_all();
}

OX_API int ox_log_set_patterns(const char *patterns) {
    OX_CHECK_MAIN();
    if (patterns == nullptr) return -EINVAL;
    bool has_global = false;
    kel_log_level global = ox_log_level;
    std::vector<level_pattern> parsed;
    // Parsed into locals first, so text that fails leaves the levels and patterns as they were.
    if (!parse_debug(patterns, &has_global, &global, parsed)) return -EINVAL;
    // Replaces the old patterns and does not add to them; without a bare level in the text, the
    // global level stays.
    state().patterns = std::move(parsed);
    if (has_global) {
        ox_log_level = global;
        host_log.level = global;
    }
    apply_all();
    return 0;
}
