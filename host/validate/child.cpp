// See child.h.
#include "child.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace validate {

// Whole milliseconds, rounded down: 5 s and 1999999 ns give 5001. A --until-ms deadline is a time
// on this same clock, so the two compare directly.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void emit(const char *kind, const std::string &text) {
    std::string line = kind;
    if (!text.empty()) {
        line += ' ';
        for (char c : text)
            line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    // A pipe may take part of a line: if 25 of 40 bytes go out, p moves on by 25 and left falls to
    // 15. A failure other than EINTR drops the rest without a word.
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(result_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void emitf(const char *kind, const char *fmt, ...) {
    // A formatted text over 2047 bytes is cut to fit; emit() itself has no such limit.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    emit(kind, buf);
}

// Takes a positive errno value and prints it negated: 2 gives "-2 (No such file or directory)".
// Callers that hold a negative result therefore pass -res.
std::string errno_text(int err) {
    return std::to_string(-err) + " (" + strerror(err) + ")";
}

host_env::host_env(const props_list &extra) {
    loop = ox_main_loop_new();
    // The clock is set first, so that a "graph.clock" in `extra` replaces it.
    ox_properties *props = ox_properties_new("graph.clock", "free", nullptr);
    for (auto &[k, v] : extra)
        ox_properties_set(props, k, v);
    context = ox_context_new(loop, props, 0);
}

host_env::~host_env() {
    // The context was made on the loop, so it goes first.
    if (context != nullptr) ox_context_destroy(context);
    if (loop != nullptr) ox_main_loop_destroy(loop);
}

ox_impl_module *host_env::load(const options &o, const std::string &args) {
    ox_impl_module *m =
        ox_context_load_module(context, o.module_path.c_str(), args.c_str(), nullptr);
    // Serving the loop can change errno, and init_module() reports it after this returns.
    int err = errno;
    drain();
    errno = err;
    return m;
}

void host_env::drain() {
    // The zero timeout keeps this from waiting for events, and the cap of 100 rounds keeps a
    // source that is always ready from holding the child here.
    for (int i = 0; i < 100 && ox_main_loop_iterate(loop, 0) > 0; i++) {
    }
}

ox_impl_module *init_module(host_env &h, const options &o, const char *step) {
    emit("step", step);
    ox_impl_module *m = h.load(o, o.args);
    if (m == nullptr) emitf("fail", "initialisation failed: %s", errno_text(errno).c_str());
    return m;
}

bool module_alive(const ox_control_counts &baseline) {
    ox_control_counts c{};
    ox_control_get_counts(&c);
    // This compares totals and not identities, so the baseline must be taken before the module is
    // loaded.
    return c.modules > baseline.modules;
}

int run_cycles(host_env &h, uint64_t total) {
    while (total > 0) {
        // 120000 cycles run as 50000, 50000 and 20000. An error ends the run at once, with the
        // remaining slices not started.
        uint64_t n = total < 50000 ? total : 50000;
        int res = ox_control_run_cycles(h.context, n);
        if (res < 0) return res;
        total -= n;
    }
    return 0;
}

int run_probed_cycles(host_env &h, uint64_t total, ox_control_rt_probe probe, double *seconds) {
    auto t0 = std::chrono::steady_clock::now();
    ox_control_set_rt_probe(probe, nullptr);
    int res = run_cycles(h, total);
    // The probe comes off before the result is looked at, so a failed run doesn't leave it
    // installed, and *seconds is set in either case.
    ox_control_set_rt_probe(nullptr, nullptr);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (res < 0) emitf("fail", "running cycles failed: %s", errno_text(-res).c_str());
    return res;
}

uint64_t realtime_cycles(int level) {
    return level >= 3 ? 1000000 : level == 2 ? 100000 : 1000;
}

std::atomic<uint64_t> process_calls{0};

void counting_probe(void *, int enter) {
    // The probe is called on entry and on exit; counting entries alone gives one per callback.
    // Relaxed order is enough, as the count guards no other data.
    if (enter) process_calls.fetch_add(1, std::memory_order_relaxed);
}

ox_control_counts counts() {
    ox_control_counts c{};
    ox_control_get_counts(&c);
    return c;
}

bool same(const ox_control_counts &a, const ox_control_counts &b) {
    // diff() goes through the same five counts. A count added to one belongs in the other, or a
    // mismatch would be found with nothing to name it.
    return a.properties == b.properties && a.cores == b.cores && a.streams == b.streams &&
           a.buffers == b.buffers && a.modules == b.modules;
}

std::string diff(const ox_control_counts &a, const ox_control_counts &b) {
    std::string out;
    auto one = [&](const char *name, uint32_t x, uint32_t y) {
        if (x == y) return;
        if (!out.empty()) out += ", ";
        out += std::string(name) + " " + std::to_string(x) + " -> " + std::to_string(y);
    };
    one("properties", a.properties, b.properties);
    one("cores", a.cores, b.cores);
    one("streams", a.streams, b.streams);
    one("buffers", a.buffers, b.buffers);
    one("modules", a.modules, b.modules);
    return out;
}

void discard_sink(void *, const char *, size_t) {}

} // namespace validate

namespace validate {

int args_memory_file(const std::string &args) {
    int fd = memfd_create("ombrix-validate-args", MFD_CLOEXEC);
    if (fd < 0) return -errno;
    for (size_t done = 0; done < args.size();) {
        ssize_t n = write(fd, args.data() + done, args.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in for it.
            int err = n < 0 ? errno : EIO;
            close(fd);
            errno = err;
            return -err;
        }
        done += static_cast<size_t>(n);
    }
    // This takes the lowest free descriptor from 10 up. The first one is then closed, and errno is
    // kept across that close.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int err = errno;
    close(fd);
    errno = err;
    return high >= 0 ? high : -err;
}

int read_args_fd(int fd, std::string *out) {
    out->clear();
    char buf[65536];
    for (off_t off = 0;;) {
        // The writer left the shared file offset at the end of the text, so a plain read() would
        // find nothing. pread() counts from 0 by itself.
        ssize_t n = pread(fd, buf, sizeof(buf), off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        off += n;
        // Tested after the append: a text of just the cap passes, and on -E2BIG *out may hold up
        // to one buffer more.
        if (out->size() > OX_PROPERTIES_TEXT_MAX) return -E2BIG;
    }
    close(fd);
    return 0;
}

} // namespace validate
