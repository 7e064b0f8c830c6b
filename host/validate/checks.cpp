// The checks, as each child runs them. A child is a fresh process that loads
// the module through the host library; what it finds goes to result_fd, so a
// crash or a hang leaves the last "step" or "input" line as its position.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "elf-symbols.h"
#include "key-reads.h"
#include "key-sweep.h"
#include "probe.h"
#include "remote-check.h"
#include "runner.h"

#ifndef OMBRIX_VALIDATE_TIME_SCALE
// A build that needs longer, such as one with a sanitizer, defines a larger value. The slow-load
// threshold is multiplied by it, and check_load_unload takes any value above 1 to mean a sanitized
// build.
#define OMBRIX_VALIDATE_TIME_SCALE 1
#endif

namespace validate {

// The unit depends on the build: bytes when the sanitizer's function is linked in (its address is
// null otherwise), else a number of live blocks. Only differences between two calls mean anything,
// and heap_unit gives the word for them in messages.
int64_t heap_measure() {
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return int64_t(__sanitizer_get_current_allocated_bytes());
    return vprobe::live_blocks();
}

namespace {

// Lines of /proc/self/maps; with `file_backed`, only the regions that map a
// file (a sanitizer's runtime maps anonymous shadow and metadata regions in
// bursts as the heap grows, so there only those tell a leak).
size_t count_maps(bool file_backed) {
    // Stays 0 when the file cannot be opened. With file_backed, a "/" in the line is the sign of a
    // path.
    size_t n = 0;
    if (FILE *f = fopen("/proc/self/maps", "re")) {
        char line[4096];
        while (fgets(line, sizeof(line), f) != nullptr)
            if (!file_backed || strchr(line, '/') != nullptr) n++;
        fclose(f);
    }
    return n;
}

// The total includes ".", ".." and the descriptor opendir itself holds, so 4 open descriptors give
// 7. The excess is the same in each call, which is enough for comparing one round with another.
size_t count_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

// A maps line ends with the path of the mapped file, so the path is compared with the tail of each
// line: for a path of 30 characters and a line of 100, from offset 70. One match is enough, and an
// object usually has several lines.
bool object_mapped(const std::string &path) {
    bool found = false;
    if (FILE *f = fopen("/proc/self/maps", "re")) {
        char line[4096];
        while (!found && fgets(line, sizeof(line), f) != nullptr) {
            size_t n = strlen(line);
            // Without the newline removed, and n shortened with it, the tail would never equal the
            // path.
            if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
            found = n >= path.size() && path == line + (n - path.size());
        }
        fclose(f);
    }
    return found;
}

// The second field of statm is the resident size in pages. With pages of 4096 bytes the factor is
// 4, so 500 pages give 2000 KiB. A file that cannot be read gives 0.
long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "re")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// --- the data-thread probe -------------------------------------------------------

// What the watched callbacks cost, measured on the data thread around each:
// its processor time (a spin shows there; the thread's clock, since rusage
// times go by scheduler ticks) and the voluntary context switches it made (a
// sleep or a wait shows there, whatever call it went through).
struct callback_costs {
    timespec cpu_at_enter{};
    long switches_at_enter = 0;
    uint64_t longest_cpu_ns = 0;
    uint64_t longest_at = 0; // the callback's number
    uint64_t switches = 0;   // voluntary switches inside callbacks
    uint64_t switching = 0;  // callbacks that made one
    uint64_t first_switch_at = 0;
};
// Plain fields, not atomics: watching_probe writes them on the data thread, while check_realtime
// clears them before it installs the probe and reads them between batches of cycles and after the
// probe is removed. Keep to that order when adding a reader.
callback_costs costs;

// RUSAGE_THREAD covers the calling thread alone, so this has to run on the thread being measured.
// Being preempted counts as an involuntary switch and does not show here.
long voluntary_switches() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nvcsw;
}

// Called with a nonzero `enter` before each process callback and with 0 after it. On the way in
// the counters are read first and rt_enter comes last; on the way out rt_leave comes first. The
// probe's own system calls thus stay outside the stretch that vprobe watches.
void watching_probe(void *, int enter) {
    if (enter) {
        // Counted on entry, so the value loaded on the way out is this callback's own number,
        // starting at 1.
        process_calls.fetch_add(1, std::memory_order_relaxed);
        costs.switches_at_enter = voluntary_switches();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &costs.cpu_at_enter);
        vprobe::rt_enter();
        return;
    }
    vprobe::rt_leave();
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    long switches = voluntary_switches();
    uint64_t n = process_calls.load(std::memory_order_relaxed);
    // The nanosecond parts may differ downwards, and unsigned arithmetic still comes out right:
    // from 1.9 s to 2.1 s it is 1000000000 + 100000000 - 900000000 = 200000000 ns.
    uint64_t cpu = uint64_t(now.tv_sec - costs.cpu_at_enter.tv_sec) * 1000000000u +
                   uint64_t(now.tv_nsec) - uint64_t(costs.cpu_at_enter.tv_nsec);
    if (cpu > costs.longest_cpu_ns) {
        costs.longest_cpu_ns = cpu;
        costs.longest_at = n;
    }
    if (switches > costs.switches_at_enter) {
        costs.switches += uint64_t(switches - costs.switches_at_enter);
        // `switching` counts callbacks while `switches` counts the switches in them: one callback
        // that sleeps three times adds 1 and 3. The old value 0 marks the first such callback,
        // whose number is kept for the message.
        if (costs.switching++ == 0) costs.first_switch_at = n;
    }
}

// "#2 playback_stream_process (libombrix-module-x.so+0x1a2b)"; `in_module`
// gets the first frame inside the module.
std::string describe_stack(const vprobe::violation &v, const std::string &module_path,
                           std::string *in_module) {
    std::string out;
    for (int i = 0; i < v.n_frames; i++) {
        Dl_info info{};
        std::string name = "?", object = "?";
        // Starts as the absolute address and becomes an offset into the object once dladdr has
        // found one. A frame that belongs to no known object is printed as "? (?+0x...)" with the
        // full address.
        uintptr_t off = reinterpret_cast<uintptr_t>(v.frames[i]);
        if (dladdr(v.frames[i], &info) != 0 && info.dli_fname != nullptr) {
            object = info.dli_fname;
            off -= reinterpret_cast<uintptr_t>(info.dli_fbase);
            // Frames hold return addresses: look one byte back for the call.
            std::string fn = elf_function_at(info.dli_fname, off > 0 ? off - 1 : off);
            // The name from the ELF file goes first, because dladdr sees only dynamic symbols and
            // gives the nearest one below the address. In a module that exports just its entry
            // point, that would name the entry for static functions too.
            if (!fn.empty())
                name = fn;
            else if (info.dli_sname != nullptr)
                name = info.dli_sname;
            // Matches only when the loader knows the object under exactly the path given to the
            // validator. The test for an empty string keeps the first match and ignores later
            // frames.
            if (object == module_path && in_module != nullptr && in_module->empty())
                *in_module = name;
        }
        // Only the file name is shown; an object without a slash is shown whole.
        size_t slash = object.rfind('/');
        char line[512];
        snprintf(line, sizeof(line), "#%d %s (%s+0x%" PRIxPTR ")", i, name.c_str(),
                 object.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), off);
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

// --- log capture without allocation (the sink may run on the data thread) ----------

std::atomic<uint64_t> lines_seen{0};
// A fixed buffer, so that keeping the line needs no heap. It is read after the sink has been
// removed.
char first_line[512];
std::atomic<bool> have_first_line{false};

// Counts every line and keeps the text of the first one only. check_quiet resets both flags before
// installing it.
void line_sink(void *, const char *line, size_t len) {
    lines_seen.fetch_add(1, std::memory_order_relaxed);
    // The exchange lets exactly one caller through, so two threads logging at once cannot both
    // write the buffer.
    if (have_first_line.exchange(true)) return;
    // Clips to 511 bytes, which leaves room for the terminator; `line` is used by its length and
    // need not be terminated.
    size_t n = len < sizeof(first_line) - 1 ? len : sizeof(first_line) - 1;
    memcpy(first_line, line, n);
    while (n > 0 && (first_line[n - 1] == '\n' || first_line[n - 1] == '\r'))
        n--;
    first_line[n] = '\0';
}

// --- exports -------------------------------------------------------------------------

int check_exports(const options &o) {
    // The file is only read here, never loaded, so no code of the module runs in this check.
    emit("step", "reading the dynamic symbol table");
    elf_exports ex;
    std::string why;
    if (int res = read_elf_exports(o.module_path.c_str(), &ex, &why); res < 0) {
        emit("fail", why);
        return 0;
    }
    // A missing entry point and surplus exports are separate findings, and one object can produce
    // both. "pass" needs neither.
    if (!ex.has_entry) emit("fail", std::string("no exported function ") + OX_MODULE_ENTRY_NAME);
    if (!ex.extra.empty()) {
        std::string list;
        // Keeps the message short: with 25 surplus symbols it names 20, adds ", ..." and still
        // gives 25 as the count.
        for (size_t i = 0; i < ex.extra.size() && i < 20; i++)
            list += (i ? ", " : "") + ex.extra[i];
        if (ex.extra.size() > 20) list += ", ...";
        emitf("fail", "exports %zu symbol(s) besides the entry point: %s", ex.extra.size(),
              list.c_str());
    }
    if (ex.has_entry && ex.extra.empty()) {
        emit("info", std::string("exports only ") + OX_MODULE_ENTRY_NAME);
        emit("pass");
    }
    return 0;
}

// --- init ----------------------------------------------------------------------------

struct linked_nodes {
    kel_hook hook{};
    std::vector<std::string> names;
};

// Gathers one line of text per linked node, such as: 42 "tone" Audio/Source rate 48000 channels 2.
// A null name becomes an empty pair of quotes and a null class is left out. The text is a copy, so
// nothing of `info` is kept after the call.
void on_node_linked(void *data, const ox_node_info *info) {
    auto *n = static_cast<linked_nodes *>(data);
    n->names.push_back(std::to_string(info->id) + " \"" + (info->name ? info->name : "") + "\"" +
                       (info->media_class ? std::string(" ") + info->media_class : "") + " rate " +
                       std::to_string(info->rate) + " channels " + std::to_string(info->channels));
}

const ox_context_events context_events = {
    .version = OX_VERSION_CONTEXT_EVENTS,
    .node_linked = on_node_linked,
    .node_failed = nullptr,
    .node_unlinked = nullptr,
    .playback_end = nullptr,
};

// The host's error lines while a module loads: they say why it failed.
std::vector<std::string> host_errors;

// Keeps the first eight lines, without their line ends. It allocates, unlike line_sink, so it is
// meant for the load on the main thread and not for running cycles.
void error_sink(void *, const char *line, size_t len) {
    std::string l(line, len);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    if (host_errors.size() < 8) host_errors.push_back(l);
}

// A load slower than this is worth a word.
constexpr double slow_load_ms = 5 * OMBRIX_VALIDATE_TIME_SCALE;

// Loads the module once with the user's arguments and reports what is seen from outside:
// environment reads, errors logged, nodes linked, time taken. It then destroys the module and
// compares the host's object counts with those from before the load.
int check_init(const options &o) {
    host_env h;
    linked_nodes nodes;
    // The sink and the listener go in before the load, since errors and nodes from the load itself
    // are what they are there to catch. The counts are taken after the listener is added, so that
    // it belongs to the baseline.
    ox_control_set_log_sink(error_sink, nullptr);
    ox_context_add_listener(h.context, &nodes.hook, &context_events, &nodes);
    ox_control_counts c0 = counts();
    emit("step", "initialising");
    // What the module reads of the environment while it loads and
    // initialises (its constructors included) makes its behaviour depend on
    // the caller's: worth a word.
    vprobe::watch_env_from(o.module_path.c_str());
    auto t0 = std::chrono::steady_clock::now();
    ox_impl_module *m =
        ox_context_load_module(h.context, o.module_path.c_str(), o.args.c_str(), nullptr);
    // Saved at once: the calls that follow may change errno before the failure is reported.
    int err = errno;
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The watch covers the load alone; the drain and the destroy below are outside it.
    vprobe::watch_env_from(nullptr);
    if (int n = vprobe::env_names(); n > 0) {
        std::string names;
        for (int i = 0; i < n; i++)
            names += (i ? ", " : "") + std::string(vprobe::env_name(i));
        emitf("warn", "the module read %d environment variable(s) at load: %s%s", n, names.c_str(),
              n == vprobe::max_env_names ? ", ..." : "");
    }
    // Runs before the sink is removed and the node list is read, so whatever it delivers is still
    // recorded.
    h.drain();
    ox_control_set_log_sink(nullptr, nullptr);
    if (m == nullptr) {
        std::string why;
        for (auto &l : host_errors)
            why += "; " + l;
        emitf("fail", "initialisation failed: %s after %.3f ms%s", errno_text(err).c_str(), ms,
              why.c_str());
        // `nodes` was declared after `h` and is therefore destroyed before it. A hook left in
        // place would have the context point into a dead object while it is taken down, so both
        // ways out remove it.
        kel_hook_remove(&nodes.hook);
        return 0;
    }
    std::string list;
    for (auto &n : nodes.names)
        list += (list.empty() ? "" : "; ") + n;
    emitf("info", "initialised in %.3f ms; %zu node(s) linked%s%s", ms, nodes.names.size(),
          list.empty() ? "" : ": ", list.c_str());
    // The arguments check loads the module once per input.
    if (ms > slow_load_ms)
        emitf("warn",
              "initialisation took %.1f ms: the arguments check's %" PRIu64
              " inputs at this level take %.0f s or more",
              ms, argument_count(o.level), ms * double(argument_count(o.level)) / 1000);
    emit("step", "destroying");
    // Asked first because the module may already have gone by itself, and `m` would then point to
    // nothing valid.
    if (module_alive(c0)) ox_impl_module_destroy(m);
    h.drain();
    kel_hook_remove(&nodes.hook);
    if (ox_control_counts c1 = counts(); !same(c0, c1))
        emit("fail", "objects left after destroy: " + diff(c0, c1));
    else
        emit("pass");
    return 0;
}

// --- load-unload -----------------------------------------------------------------------

size_t count_tasks() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// This process's children (it is their subreaper: a module's orphans come
// here): "process 1234 (sleep)", comma-joined.
std::vector<pid_t> child_processes(std::string *names) {
    // The kernel lists children under the thread that created them, so the lists of all threads
    // have to be joined. A thread that ended during the walk has no file to open and is passed
    // over.
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return pids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
        FILE *f = fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        long pid;
        while (fscanf(f, "%ld", &pid) == 1) {
            pids.push_back(static_cast<pid_t>(pid));
            // Callers that only want the ids pass null and skip the lookup of names.
            if (names == nullptr) continue;
            // Stays "?" when the process ends before its name can be read.
            char comm[64] = "?";
            std::string cpath = "/proc/" + std::to_string(pid) + "/comm";
            if (FILE *c = fopen(cpath.c_str(), "re")) {
                if (fgets(comm, sizeof(comm), c) != nullptr) comm[strcspn(comm, "\n")] = '\0';
                fclose(c);
            }
            *names += (names->empty() ? "" : ", ") + std::string("process ") + std::to_string(pid) +
                      " (" + comm + ")";
        }
        fclose(f);
    }
    closedir(d);
    return pids;
}

// The empty string means that no child is left, and callers test for just that.
std::string processes_left() {
    std::string names;
    child_processes(&names);
    return names;
}

// Reads the list again and kills what is on it, so that a process the module started does not
// outlive the failed check.
void end_processes_left() {
    for (pid_t pid : child_processes(nullptr))
        kill(pid, SIGKILL);
}

// Each round builds a host, loads and destroys the module, and takes the host down again. Object
// counts are compared inside the round and once more after the host is gone; figures of the whole
// process (threads, descriptors, mappings, heap, resident memory) are compared with those taken
// after the warm-up rounds. The first deviation ends the check, except for memory, which is judged
// over all rounds at the end.
int check_load_unload(const options &o) {
    int rounds = o.level >= 3 ? 1000 : o.level == 2 ? 200 : 20;
    // What the loader, the C library and the host allocate once and keep would look like a leak in
    // the first rounds. With 20 rounds, the baseline comes after the second and 18 are measured.
    constexpr int warm_up = 2;
    // A sanitizer's allocator keeps freed memory in quarantine and maps
    // regions for a while: there resident memory is bounded only loosely.
    constexpr bool sanitized = OMBRIX_VALIDATE_TIME_SCALE > 1;
    constexpr long rss_limit_kib = sanitized ? 512 * 1024 : 2048;
    constexpr size_t maps_slack = 4;
    size_t fds0 = 0, maps0 = 0, tasks0 = 0;
    long rss0 = 0;
    int64_t blocks0 = 0;
    // The baseline for after a round's context has gone, while c0 below is taken with the context
    // in place.
    ox_control_counts outside = counts();
    for (int r = 0; r < rounds; r++) {
        // Rounds 1 to 3 are announced, then every fiftieth (51, 101, ...), which keeps the output
        // short but still shows roughly where a crash came.
        if (r < 3 || r % 50 == 0) emitf("step", "round %d of %d", r + 1, rounds);
        {
            // The inner block ends the host's life before the counts, processes and descriptors
            // below are looked at; otherwise its own objects would be counted as left over.
            host_env h;
            ox_control_counts c0 = counts();
            ox_impl_module *m = h.load(o, o.args);
            if (m == nullptr) {
                emitf("fail", "round %d: initialisation failed: %s", r + 1,
                      errno_text(errno).c_str());
                return 0;
            }
            if (module_alive(c0)) ox_impl_module_destroy(m);
            h.drain();
            if (ox_control_counts c1 = counts(); !same(c0, c1)) {
                emitf("fail", "round %d: objects left after destroy: %s", r + 1,
                      diff(c0, c1).c_str());
                return 0;
            }
        }
        // Finds what the comparison inside the block cannot: objects that the context was still
        // entitled to hold then, but that should have gone with it.
        if (ox_control_counts c2 = counts(); !same(outside, c2)) {
            emitf("fail", "round %d: objects left after the context went: %s", r + 1,
                  diff(outside, c2).c_str());
            return 0;
        }
        if (std::string left = processes_left(); !left.empty()) {
            emitf("fail", "round %d: left %s running after the module was unloaded", r + 1,
                  left.c_str());
            // Only after the message has been written, since the names come from the live
            // processes.
            end_processes_left();
            return 0;
        }
        size_t fds = count_fds(), maps = count_maps(sanitized);
        size_t tasks = count_tasks();
        // r counts from 0, so this is the last warm-up round. Every later round is compared with
        // this one and not with the round before, so small steps add up.
        if (r == warm_up - 1) {
            fds0 = fds;
            maps0 = maps;
            tasks0 = tasks;
            rss0 = resident_kib();
            blocks0 = heap_measure();
        } else if (r >= warm_up) {
            // A thread the host joined can stay listed for a moment while the
            // kernel finishes its exit: only one that stays is left running.
            for (int i = 0; i < 500 && tasks > tasks0; i++) {
                // Up to 500 waits of 1 ms, so about half a second at most, and none when the count
                // is already back at the baseline.
                usleep(1000);
                tasks = count_tasks();
            }
            if (tasks > tasks0) {
                emitf("fail", "round %d: left %zu thread(s) running after the module was unloaded",
                      r + 1, tasks - tasks0);
                return 0;
            }
            // No slack here, and fewer descriptors fail as well as more: a module that closes a
            // descriptor it does not own changes the count too.
            if (fds != fds0) {
                emitf("fail", "round %d: %zu open descriptors, %zu after warm-up", r + 1, fds,
                      fds0);
                return 0;
            }
            // Allocators map arenas lazily: a few regions of slack, while a
            // leak per round soon exceeds them.
            size_t slack = maps_slack;
            // With 60 regions after warm-up, 64 still pass and 65 fail. The baseline is fixed, so
            // a leak of one region a round is found in the fifth measured round.
            if (maps > maps0 + slack) {
                emitf("fail", "round %d: %zu %smapped regions, %zu after warm-up", r + 1, maps,
                      sanitized ? "file-backed " : "", maps0);
                return 0;
            }
            // An object can stay mapped after its handle is closed, for instance when something
            // else still refers to it. The next load would then find its static data as the last
            // round left it.
            if (object_mapped(o.module_path)) {
                emitf("fail", "round %d: the object is still mapped after it was unloaded", r + 1);
                return 0;
            }
        }
    }
    // Negative when the process shrank, which passes.
    long growth = resident_kib() - rss0;
    int measured = rounds - warm_up;
    int64_t blocks = heap_measure() - blocks0;
    emitf("info",
          "%d rounds; descriptors %zu, mapped regions %zu, resident growth %ld KiB, heap %s "
          "%+" PRId64,
          rounds, fds0, maps0, growth, heap_unit, blocks);
    // Live heap blocks are counted exactly: a round that leaves even one
    // small block behind shows after enough rounds, far below a page count.
    int64_t least = __sanitizer_get_current_allocated_bytes != nullptr ? 64 : 1;
    // The threshold is one block, or 64 bytes under a sanitizer, for every second round. For 200
    // rounds, 198 are measured, so 99 blocks or 6336 bytes fail, while a few late one-time
    // allocations pass. Resident memory is only looked at when this finds nothing.
    if (blocks > 0 && blocks >= least * measured / 2)
        emitf("fail",
              "heap %s: %" PRId64 " more after %d rounds than after warm-up (%.1f a round): "
              "memory allocated at load and never freed",
              heap_unit, blocks, measured, double(blocks) / measured);
    else if (growth > rss_limit_kib)
        emitf("fail", "resident memory grew by %ld KiB over %d rounds (limit %ld KiB)", growth,
              rounds - warm_up, rss_limit_kib);
    else
        emit("pass");
    return 0;
}

// --- failing-host ------------------------------------------------------------------------

struct op_info {
    ox_control_op op;
    const char *name;
    int err; // what the injected failure sets
};

// Each operation here needs a case in op_call_fails; without one the injected failure is never
// recognised and count_calls returns -1.
const op_info failing_ops[] = {
    {OX_CONTROL_PROPERTIES_NEW, "ox_properties_new", ENOMEM},
    {OX_CONTROL_PROPERTIES_NEW_STRING, "ox_properties_new_string", ENOMEM},
    {OX_CONTROL_CONTEXT_CONNECT, "ox_context_connect", ECONNREFUSED},
    {OX_CONTROL_STREAM_NEW, "ox_stream_new", ENOMEM},
    {OX_CONTROL_STREAM_CONNECT, "ox_stream_connect", EIO},
};

// Makes one call of `op` with arguments the host rejects at once; true when
// the call failed with the injected `err` rather than for its arguments.
bool op_call_fails(ox_control_op op, int err) {
    // Cleared so that a value left by an earlier call cannot pass for the injected one.
    errno = 0;
    switch (op) {
    case OX_CONTROL_PROPERTIES_NEW: {
        // Null is a valid argument here, so the call may succeed, and the new object must be freed
        // to keep the counts unchanged.
        ox_properties *p = ox_properties_new(nullptr);
        if (p != nullptr) {
            ox_properties_free(p);
            return false;
        }
        return errno == err;
    }
    case OX_CONTROL_PROPERTIES_NEW_STRING:
        return ox_properties_new_string(nullptr) == nullptr && errno == err;
    case OX_CONTROL_CONTEXT_CONNECT:
        return ox_context_connect(nullptr, nullptr, 0) == nullptr && errno == err;
    case OX_CONTROL_STREAM_NEW:
        return ox_stream_new(nullptr, nullptr, nullptr) == nullptr && errno == err;
    case OX_CONTROL_STREAM_CONNECT:
        // This call gives its error as a negative return value, so errno is not looked at.
        return ox_stream_connect(nullptr, KEL_DIRECTION_INPUT, 0, 0, nullptr, 0) == -err;
    default: return false;
    }
}

// Calls of `op` one successful initialisation makes: the failure is armed
// far ahead, and what is left of the skip after the entry tells the count.
int count_calls(const options &o, const op_info &op) {
    // For an entry that makes 3 calls, 9997 of the 10000 skips are left: the probes with j from 0
    // to 9996 use them up, the one with j = 9997 fails, and 10000 - 9997 = 3.
    constexpr uint32_t ahead = 10000;
    // A value unlike the errors the calls give for bad arguments, so a probe that fails with it
    // has hit the injected failure.
    constexpr int marker = ENOTRECOVERABLE;
    host_env h;
    ox_control_counts c0 = counts();
    // Armed only after the host exists, so that calls made while building the host are not
    // counted.
    ox_control_fail(op.op, marker, ahead, 1);
    ox_impl_module *m = h.load(o, o.args);
    int made = -1;
    if (m != nullptr) {
        // The bound includes `ahead` itself: when the entry made no call at all, only probe number
        // 10000 fails and the result is 0.
        for (uint32_t j = 0; j <= ahead; j++) {
            if (op_call_fails(op.op, marker)) {
                made = static_cast<int>(ahead - j);
                break;
            }
        }
        // Comes after the probing, so calls made while destroying are not part of the count.
        if (module_alive(c0)) ox_impl_module_destroy(m);
        h.drain();
    }
    // Done after a failed load too, or the armed failure would strike in a later run.
    ox_control_reset();
    return m == nullptr ? -1 : made;
}

// Counts how often a normal initialisation makes each call, then repeats the initialisation once
// per call with just that one failing. The entry must either fail with a proper errno and leave
// nothing behind, or succeed with a complete instance.
int check_failing_host(const options &o) {
    ox_log_set_level(KEL_LOG_LEVEL_NONE); // every failure logs; the findings say enough
    int found = 0, tried = 0;
    std::string calls;
    ox_control_counts clean0{}, clean{};
    {
        host_env h;
        clean0 = counts();
        ox_impl_module *m = h.load(o, o.args);
        if (m == nullptr) {
            emit("fail", "initialisation fails without any injected failure");
            return 0;
        }
        // Taken before any drain, at the same point as c1 in the runs below, so that the two can
        // be compared.
        clean = counts();
        if (module_alive(clean0)) ox_impl_module_destroy(m);
        h.drain();
    }
    for (const op_info &op : failing_ops) {
        emitf("step", "counting calls of %s", op.name);
        int n = count_calls(o, op);
        if (n < 0) {
            emit("fail", "initialisation fails without any injected failure");
            return 0;
        }
        calls += (calls.empty() ? "" : ", ") + std::string(op.name) + " x" + std::to_string(n);
        // With three calls, k = 0, 1 and 2 fail the first, second and third in turn. The cap
        // bounds the time for a module that makes very many.
        for (int k = 0; k < n && k < 500; k++) {
            emitf("step", "call %d of %s fails with %s", k + 1, op.name, strerror(op.err));
            tried++;
            host_env h;
            ox_control_counts c0 = counts();
            // Skips k calls and fails the next one, once; later calls of the same operation work
            // again.
            ox_control_fail(op.op, op.err, static_cast<uint32_t>(k), 1);
            ox_impl_module *m = h.load(o, o.args);
            // Saved before the probes below, which set errno themselves.
            int err = errno;
            // Still armed: the entry made fewer calls this time.
            bool consumed = true;
            // At most k skips can be left, so k + 1 probes would reach a failure that is still
            // armed. For k = 2 and an entry that made one call, the first probe uses the last skip
            // and the second one fails: the failure never reached the module.
            for (int j = 0; j <= k + 1 && consumed; j++)
                if (op_call_fails(op.op, op.err)) consumed = false;
            // Disarmed before the destroy, which would otherwise run into the failure.
            ox_control_reset();
            if (m != nullptr) {
                // Success despite the failure is fine only for a working
                // instance: one that holds what a clean initialisation makes
                // (a module may hand a null set on to a call that accepts it).
                ox_control_counts c1 = counts();
                // Only fewer streams or cores than in the clean run count as a broken instance,
                // and only if the failure really reached the module. Missing properties alone are
                // accepted.
                if (consumed && (c1.streams - c0.streams < clean.streams - clean0.streams ||
                                 c1.cores - c0.cores < clean.cores - clean0.cores)) {
                    emitf("fail",
                          "call %d of %s failed (%s) and the entry still returned success "
                          "(0 or a positive value) without setting the instance up: %s, a clean "
                          "initialisation makes %s",
                          k + 1, op.name, strerror(op.err), diff(c0, c1).c_str(),
                          diff(clean0, clean).c_str());
                    found++;
                }
                if (module_alive(c0)) ox_impl_module_destroy(m);
                h.drain();
                continue;
            }
            h.drain();
            // `err` is the entry's result with its sign turned, so 1 to 4095 is the range of a
            // negative errno: a returned -12 arrives as 12 and is accepted.
            if (err <= 0 || err >= 4096) {
                emitf("fail",
                      "call %d of %s failed and the entry returned %d, not a negative errno", k + 1,
                      op.name, -err);
                found++;
            }
            // Looked at after the drain, so that releases the module had put off are not taken for
            // leaks.
            if (ox_control_counts c1 = counts(); !same(c0, c1)) {
                emitf("fail", "call %d of %s failed and objects were left: %s", k + 1, op.name,
                      diff(c0, c1).c_str());
                found++;
            }
            // Ten findings are enough to show the pattern; the check ends here without a "pass".
            if (found >= 10) return 0;
        }
    }
    emitf("info", "%d injected failures; calls per initialisation: %s", tried, calls.c_str());
    if (found == 0) emit("pass");
    return 0;
}

// --- teardown ---------------------------------------------------------------------------

enum class state_kind {
    after_init,
    connecting,
    paused,
    streaming,
    core_error,
    core_drop,
    stream_error,
    stream_unconnected,
    running,
};

// The name opens every finding of the case and is the text of its step line.
struct teardown_case {
    state_kind kind;
    const char *name;
};

// A state is tried only if it has a row here, and teardown_in_quarantine needs a matching case to
// bring it about.
const teardown_case teardown_cases[] = {
    {state_kind::after_init, "straight after initialisation"},
    {state_kind::connecting, "stream connecting"},
    {state_kind::paused, "stream paused"},
    {state_kind::streaming, "stream streaming"},
    {state_kind::core_error, "after a core error (-EPIPE on the core object)"},
    {state_kind::core_drop, "after the core proxy went away"},
    {state_kind::stream_error, "after the stream went to error"},
    {state_kind::stream_unconnected, "after the stream went unconnected"},
    {state_kind::running, "while the data thread runs cycles"},
};

// Fetches the stream anew each time, since an earlier event may have made the module give it up;
// without one, only the drain happens. The drain lets the module react before it is destroyed.
void set_state(host_env &h, ox_stream_state state, const char *error) {
    if (ox_stream *s = h.stream()) ox_control_stream_set_state(s, state, error);
    h.drain();
}

// What dropping the context's own core takes with it, module or not.
ox_control_counts drop_takes;

// Runs without a module, so the difference is what the context loses by itself.
// teardown_in_quarantine subtracts it from what it expects, and only a further difference is put
// down to the module.
void measure_core_drop() {
    host_env h;
    ox_control_counts before = counts();
    if (ox_core *core = h.core()) ox_control_core_drop(core);
    h.drain();
    ox_control_counts after = counts();
    drop_takes = {before.properties - after.properties, before.cores - after.cores,
                  before.streams - after.streams, before.buffers - after.buffers,
                  before.modules - after.modules};
}

// One teardown, inside the quarantine (teardown_one); false after a finding.
bool teardown_in_quarantine(const options &o, const teardown_case &c) {
    props_list extra;
    // The timer makes the graph run cycles by itself in this one case; in the others cycles run
    // when run_cycles asks for them.
    if (c.kind == state_kind::running) extra = {{"graph.clock", "timer"}, {"graph.quantum", "64"}};
    host_env h(extra);
    ox_control_counts c0 = counts();
    ox_impl_module *m = h.load(o, o.args);
    if (m == nullptr) {
        emitf("fail", "%s: initialisation failed: %s", c.name, errno_text(errno).c_str());
        return false;
    }
    // Set only when there was a core to drop, because the expected counts are lowered by it.
    bool dropped = false;
    switch (c.kind) {
    case state_kind::after_init: break;
    case state_kind::connecting: set_state(h, OX_STREAM_STATE_CONNECTING, nullptr); break;
    case state_kind::paused: set_state(h, OX_STREAM_STATE_PAUSED, nullptr); break;
    case state_kind::streaming: set_state(h, OX_STREAM_STATE_STREAMING, nullptr); break;
    case state_kind::core_error:
        if (ox_core *core = h.core())
            ox_control_core_error(core, OX_CORE_OBJECT_ID, 0, -EPIPE, "validator: broken pipe");
        h.drain();
        break;
    case state_kind::core_drop:
        if (ox_core *core = h.core()) {
            ox_control_core_drop(core);
            dropped = true;
        }
        h.drain();
        break;
    case state_kind::stream_error:
        set_state(h, OX_STREAM_STATE_ERROR, "validator: forced error");
        break;
    case state_kind::stream_unconnected: set_state(h, OX_STREAM_STATE_UNCONNECTED, nullptr); break;
    // Waits until three buffers have gone round, so that the destroy meets a data thread that is
    // really working. Iterating the main loop meanwhile lets the stream get as far as it needs the
    // main thread for.
    case state_kind::running: {
        ox_stream *s = h.stream();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        ox_control_stream_stats st{};
        while (s != nullptr && std::chrono::steady_clock::now() < deadline) {
            ox_main_loop_iterate(h.loop, 1);
            ox_control_stream_get_stats(s, &st);
            if (st.queued >= 3) break;
        }
        // A stream that took nothing, or gave back all it took, goes on to the destroy even if it
        // never reached three. With 8 taken and none returned in 5 s, the module is keeping them.
        if (s != nullptr && st.queued < 3 && st.dequeued > st.queued) {
            emitf("fail",
                  "%s: %" PRIu64 " buffers dequeued and %" PRIu64
                  " queued back in 5 s of cycles: the module keeps the buffers it takes",
                  c.name, st.dequeued, st.queued);
            if (module_alive(c0)) ox_impl_module_destroy(m);
            h.drain();
            return false;
        }
        break;
    }
    }

    if (module_alive(c0)) ox_impl_module_destroy(m);
    h.drain();
    // A listener left on the shared core would now be called into an
    // unloaded object.
    if (ox_core *core = h.core()) ox_control_core_error(core, 1, 0, -EIO, "validator: probe");
    // Cleared after the destroy, so that any count above 0 is a callback that came too late.
    process_calls = 0;
    ox_control_set_rt_probe(counting_probe, nullptr);
    // The timer is already driving the graph here, so waiting is enough: 64 frames at 48000 Hz
    // last 1.33 ms, which makes about 15 cycles in 20 ms.
    if (c.kind == state_kind::running)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    else
        run_cycles(h, 16);
    ox_control_set_rt_probe(nullptr, nullptr);
    bool ok = true;
    if (uint64_t n = process_calls.load(); n > 0) {
        emitf("fail", "%s: %" PRIu64 " process callback(s) after destroy", c.name, n);
        ok = false;
    }
    // c0 was taken before the drop, so what the context lost through it has to come off. In the
    // other cases everything must be back to c0 exactly.
    ox_control_counts expect = c0;
    if (dropped) {
        expect.properties -= drop_takes.properties;
        expect.cores -= drop_takes.cores;
        expect.streams -= drop_takes.streams;
        expect.buffers -= drop_takes.buffers;
    }
    if (ox_control_counts c1 = counts(); !same(expect, c1)) {
        emitf("fail", "%s: objects left after destroy: %s", c.name, diff(expect, c1).c_str());
        ok = false;
    }
    return ok;
}

// Every block freed in the case, from the context's creation to its end, is
// poisoned and kept: a write into the instance record after its release shows
// when they are checked, and a pointer read from it leads nowhere; a host
// object the module destroyed earlier in the case (in one of its events) is
// still the host's when the module calls on it again, and the host names the
// call.
bool teardown_one(const options &o, const teardown_case &c, int *most_kept) {
    // Begins before the host is built and ends after it has gone, which is why the case itself is
    // a function of its own: its locals, the host among them, are destroyed inside the quarantine.
    vprobe::quarantine_begin();
    bool ok = teardown_in_quarantine(o, c);
    char what[256] = "";
    // Negative when a kept block was written to, with `what` describing it; otherwise the number
    // of blocks kept.
    int kept = vprobe::quarantine_end(what, sizeof(what));
    if (kept < 0) {
        emitf("fail", "%s: %s (use of freed memory during or after destroy)", c.name, what);
        ok = false;
    }
    if (kept > *most_kept) *most_kept = kept;
    return ok;
}

int check_teardown(const options &o) {
    // Has to come first, since the case that drops the core relies on drop_takes.
    measure_core_drop();
    bool ok = true;
    int most_kept = 0;
    for (const teardown_case &c : teardown_cases) {
        emit("step", c.name);
        // The call stands to the left of &&, so the remaining states are still tried after one has
        // failed.
        ok = teardown_one(o, c, &most_kept) && ok;
    }
    if (ok) {
        emitf("info", "%zu states, each with every block it freed kept (at most %d)",
              sizeof(teardown_cases) / sizeof(teardown_cases[0]), most_kept);
        emit("pass");
    }
    return 0;
}

// --- realtime ------------------------------------------------------------------------------

// The cycles the realtime and quiet checks run: `cycles` plain ones, then the
// rare paths (no free buffer, oversized chunks, pause and resume), which a
// fault may keep to itself. Each part begins with a step line; the plain
// cycles stop early once `stop()` says a finding is in.
template <class Stop>
int run_every_path(host_env &h, uint64_t cycles, Stop &&stop) {
    // Batches of up to 1000, so 2500 cycles run as 1000, 1000 and 500. `stop` is asked only
    // between batches, and the counts in a finding can therefore cover many callbacks.
    for (uint64_t left = cycles; left > 0 && !stop();) {
        uint64_t n = left < 1000 ? left : 1000;
        if (int res = ox_control_run_cycles(h.context, n); res < 0) return res;
        left -= n;
    }
    ox_stream *s = h.stream();
    // A module without a stream has none of the rare paths, which is no error.
    if (s == nullptr || stop()) return 0;
    emit("step", "cycles without a free buffer");
    ox_control_stream_starve(s, 32);
    if (int res = run_cycles(h, 64); res < 0) return res;
    emit("step", "cycles with oversized chunks");
    // Both figures are 1073741824, far beyond a real buffer: a module that uses them without
    // clamping them reaches outside its memory.
    ox_control_stream_override_chunk(s, 1u << 30, 1u << 30, 16);
    if (int res = run_cycles(h, 32); res < 0) return res;
    emit("step", "cycles after pause and resume");
    ox_control_stream_set_state(s, OX_STREAM_STATE_PAUSED, nullptr);
    h.drain();
    // The pause may have made the module give up its stream or make another one. Comparing with a
    // fresh lookup keeps `s` from being used after it has gone.
    if (h.stream() == s) {
        ox_control_stream_set_state(s, OX_STREAM_STATE_STREAMING, nullptr);
        h.drain();
        if (int res = run_cycles(h, 32); res < 0) return res;
    }
    return 0;
}

// The graph's period in the realtime check: its quantum at the default rate.
constexpr double realtime_quantum = 256, realtime_rate = 48000;

// Measures the process callback from outside, by way of watching_probe and vprobe, over the plain
// cycles and the rare paths. Four things are findings: a forbidden call, a voluntary context
// switch, a callback that uses more processor time than one period, and buffers that are not given
// back.
int check_realtime(const options &o) {
    uint64_t cycles = realtime_cycles(o.level);
    // Must agree with realtime_quantum, from which the period is computed.
    host_env h(props_list{{"graph.quantum", "256"}});
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    ox_control_set_log_sink(discard_sink, nullptr);
    ox_control_counts c0 = counts();
    ox_impl_module *m = init_module(h, o, "initialising");
    if (m == nullptr) return 0;
    // What the initialisation added, taken as the stream's buffers and used for the test of held
    // buffers below.
    uint32_t stream_buffers = counts().buffers - c0.buffers;
    // The order matters: the reset after the warm-up drops what the warm-up recorded, and
    // everything is cleared before the probe goes in, so that the initialisation does not count.
    vprobe::warm_up();
    vprobe::reset();
    process_calls = 0;
    costs = {};
    emitf("step", "running %" PRIu64 " cycles", cycles);
    auto t0 = std::chrono::steady_clock::now();
    ox_control_set_rt_probe(watching_probe, nullptr);
    // 256 / 48000 * 1000 = 5.333 ms.
    double period_ms = realtime_quantum / realtime_rate * 1000;
    int res = run_every_path(h, cycles, [&] {
        return vprobe::violations() > 0 || costs.switching > 0 ||
               double(costs.longest_cpu_ns) / 1e6 > period_ms;
    });
    // Removed before the results are read, so that they no longer change.
    ox_control_set_rt_probe(nullptr, nullptr);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (res < 0) {
        emitf("fail", "running cycles failed: %s", errno_text(-res).c_str());
        return 0;
    }
    uint64_t calls = process_calls.load();
    bool found = false;
    if (uint64_t n = vprobe::violations(); n > 0) {
        const vprobe::violation *v = vprobe::first_violation();
        std::string in_module;
        std::string stack = v ? describe_stack(*v, o.module_path, &in_module) : "";
        emitf("fail",
              "%s() inside the process callback%s%s (%" PRIu64 " forbidden calls in %" PRIu64
              " callbacks)",
              v ? v->call : "?", in_module.empty() ? "" : ", called from ", in_module.c_str(), n,
              calls);
        emit("info", "backtrace: " + stack);
        found = true;
    }
    // Left out when a forbidden call was already found, since a blocking call usually causes the
    // switch as well and would be reported twice.
    if (costs.switching > 0 && !found) {
        emitf("fail",
              "the process callback gave up the processor %" PRIu64 " time(s), in %" PRIu64
              " of %" PRIu64 " callbacks (first in callback %" PRIu64
              "): it slept or waited on something",
              costs.switches, costs.switching, calls, costs.first_switch_at);
        found = true;
    }
    double longest_ms = double(costs.longest_cpu_ns) / 1e6;
    // This is processor time and not elapsed time, so a callback that was preempted on a busy
    // machine is not blamed for it.
    if (longest_ms > period_ms) {
        emitf("fail",
              "the longest process callback (callback %" PRIu64
              ") took %.3f ms of processor time, more than the cycle's period of %.3f ms: it spins "
              "or works too long",
              costs.longest_at, longest_ms, period_ms);
        found = true;
    }
    // With 4 buffers, 1000 taken and 996 returned means that all 4 are held, and that fails; with
    // 997 returned one is still free to go round. Without the test for 0 buffers, the comparison
    // would hold for every module.
    if (ox_stream *s = h.stream(); s != nullptr && stream_buffers > 0) {
        ox_control_stream_stats st{};
        ox_control_stream_get_stats(s, &st);
        if (st.dequeued - st.queued >= stream_buffers) {
            emitf("fail",
                  "the module holds all %u of its stream's buffers (%" PRIu64 " dequeued, %" PRIu64
                  " queued back): a buffer it takes must go back",
                  stream_buffers, st.dequeued, st.queued);
            found = true;
        }
    }
    if (found) return 0;
    // With no callback nothing was measured, so the result is "skip" and not "pass".
    if (calls == 0) {
        emit("skip", "the module's process callback never ran on the data thread");
        return 0;
    }
    emitf("info",
          "%" PRIu64 " cycles and the rare paths, %" PRIu64
          " process callbacks in %.3f s, nothing forbidden; longest callback %.3f ms of processor "
          "time (period %.3f ms)",
          cycles, calls, secs, longest_ms, period_ms);
    if (module_alive({})) ox_impl_module_destroy(m);
    h.drain();
    emit("pass");
    return 0;
}

// --- threads --------------------------------------------------------------------------------

int check_threads(const options &o) {
    host_env h(props_list{{"graph.quantum", "256"}});
    // INFO opens the paths modules keep for verbose runs; the lines go nowhere.
    ox_log_set_level(KEL_LOG_LEVEL_INFO);
    ox_control_set_log_sink(discard_sink, nullptr);
    ox_impl_module *m = init_module(h, o, "initialising");
    if (m == nullptr) return 0;
    // Looked up once and used for all the parts below; the lookup after the pause checks that it
    // is still the module's stream.
    ox_stream *s = h.stream();
    process_calls = 0;
    ox_control_set_rt_probe(counting_probe, nullptr);
    emit("step", "cycles with buffers");
    // The same paths as run_every_path, in a fixed and smaller number and without stopping early.
    // Nothing is compared along the way: reaching the end is the pass.
    run_cycles(h, 256);
    if (s != nullptr) {
        emit("step", "cycles without a free buffer");
        ox_control_stream_starve(s, 32);
        run_cycles(h, 64);
        emit("step", "cycles with oversized chunks");
        ox_control_stream_override_chunk(s, 1u << 30, 1u << 30, 16);
        run_cycles(h, 32);
        emit("step", "cycles after pause and resume");
        ox_control_stream_set_state(s, OX_STREAM_STATE_PAUSED, nullptr);
        h.drain();
        if (h.stream() == s) {
            ox_control_stream_set_state(s, OX_STREAM_STATE_STREAMING, nullptr);
            h.drain();
            run_cycles(h, 32);
        }
    }
    ox_control_set_rt_probe(nullptr, nullptr);
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    emitf("info", "%" PRIu64 " process callbacks, no main-thread call from the data thread",
          process_calls.load());
    emit("step", "destroying");
    if (module_alive({})) ox_impl_module_destroy(m);
    h.drain();
    // Comes last, so that lines logged while destroying are discarded too.
    ox_control_set_log_sink(nullptr, nullptr);
    emit("pass");
    return 0;
}

// --- arguments ---------------------------------------------------------------------------------

// The keys the module reads through ox_properties_get while it initialises
// with the given arguments (or, when it fails with them, with none), and
// those its module.usage names: "key read K" and "key usage K" lines.
void find_keys(const options &o) {
    std::vector<std::string> read, usage;
    // The second attempt, without arguments, is there for modules that reject the given ones: the
    // keys read before the failure are kept and those of the second run added.
    for (const std::string &args : {o.args, std::string()}) {
        host_env h;
        ox_control_counts c0 = counts();
        // Recording spans the load alone, so keys read later, such as "module.usage" below, do not
        // get in.
        key_reads::begin();
        ox_impl_module *m = h.load(o, args);
        for (std::string &k : key_reads::end())
            if (std::find(read.begin(), read.end(), k) == read.end()) read.push_back(std::move(k));
        if (m != nullptr) {
            // Has to happen before the destroy, because the text belongs to the module's info.
            usage = usage_keys(ox_properties_get(ox_control_module_get_info(m), "module.usage"));
            if (module_alive(c0)) ox_impl_module_destroy(m);
        }
        h.drain();
        // Ends after a success, and also when the arguments were empty anyway and a second attempt
        // would repeat the first.
        if (m != nullptr || args.empty()) break;
    }
    for (const std::string &k : read)
        if (sweepable_key(k)) emit("key", "read " + k);
    for (const std::string &k : usage)
        emit("key", "usage " + k);
    emit("pass");
}

// Works in two modes. With find_keys set it only lists the keys worth trying; otherwise it loads
// the module once for each input number from `from` up to but not including `to`, each time in a
// new host.
int check_arguments(const options &o) {
    ox_log_set_level(KEL_LOG_LEVEL_NONE);
    if (o.find_keys) {
        find_keys(o);
        return 0;
    }
    const std::vector<std::string> swept = sweep_keys(o.keys);
    uint64_t k = o.from;
    // The time is looked at between inputs only, so one that has begun is finished. From 100 to
    // 300 with the time up at 180, inputs 100 to 179 have run and 80 are reported.
    for (; k < o.to && monotonic_ms() < o.until_ms; k++) {
        std::string input = argument_input(o.seed, k, o.args, swept);
        // Written before the load: an "input" line without its "ok" line names the input that
        // ended the process or hung.
        emitf("input", "%" PRIu64, k);
        host_env h;
        ox_control_counts c0 = counts();
        ox_impl_module *m = h.load(o, input);
        int err = errno;
        if (m != nullptr) {
            if (module_alive(c0)) ox_impl_module_destroy(m);
        } else if (err <= 0 || err >= 4096) {
            emitf("bad", "%" PRIu64 " the entry returned %d, not a negative errno", k, -err);
        }
        h.drain();
        if (ox_control_counts c1 = counts(); !same(c0, c1))
            emitf("bad", "%" PRIu64 " objects left: %s", k, diff(c0, c1).c_str());
        // Says that the input came to an end, not that it was without a finding: it follows "bad"
        // lines as well.
        emitf("ok", "%" PRIu64, k);
    }
    emitf("info", "%" PRIu64 " inputs", k - o.from);
    emit("pass");
    return 0;
}

// --- quiet ---------------------------------------------------------------------------------------

int check_quiet(const options &o) {
    uint64_t cycles = o.level >= 3 ? 100000 : o.level == 2 ? 10000 : 1000;
    host_env h(props_list{{"graph.quantum", "256"}});
    ox_log_set_patterns("");
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    // Done before line_sink is installed, so what the module logs while it initialises is not held
    // against it.
    ox_impl_module *m = init_module(h, o, "initialising");
    if (m == nullptr) return 0;
    lines_seen = 0;
    have_first_line = false;
    emitf("step", "running %" PRIu64 " cycles at WARN", cycles);
    ox_control_set_log_sink(line_sink, nullptr);
    // Never stops early: the message gives the number of lines over all the cycles.
    int res = run_every_path(h, cycles, [] { return false; });
    if (res < 0) emitf("fail", "running cycles failed: %s", errno_text(-res).c_str());
    // Removed before first_line is read, so that no other thread is still writing it.
    ox_control_set_log_sink(nullptr, nullptr);
    if (uint64_t n = lines_seen.load(); n > 0) {
        emitf("fail",
              "%" PRIu64 " line(s) logged in %" PRIu64
              " cycles and the rare paths at WARN; the first: %s",
              n, cycles, first_line);
        return 0;
    }
    emitf("info", "%" PRIu64 " cycles, no line", cycles);
    if (module_alive({})) ox_impl_module_destroy(m);
    h.drain();
    emit("pass");
    return 0;
}

// Takes the level only to fit the table's column.
double limit_short(int) {
    return 30;
}
// Grows with the rounds of check_load_unload, which are 20, 200 and 1000 at levels 1, 2 and 3;
// change the two together.
double limit_rounds(int level) {
    return level >= 3 ? 240 : level == 2 ? 90 : 30;
}
// Shared by the realtime and quiet checks, whose number of cycles depends on the level.
double limit_cycles(int level) {
    return level >= 3 ? 240 : level == 2 ? 60 : 30;
}
// The same at every level, because the work depends on how many host calls the module makes.
double limit_failing(int) {
    return 120;
}

} // namespace

using role = check_info::role_kind;

// The row of nulls marks the end for find_check and has to stay last. "arguments" has no limit
// function; its loop watches until_ms itself.
const check_info checks[] = {
    {"exports", "the object exports the entry point and nothing else a loader could bind",
     check_exports, limit_short, run_single, role::independent},
    {"init", "initialising with the given arguments succeeds; nodes created and time taken",
     check_init, limit_short, run_single, role::gate},
    {"load-unload",
     "repeated load, initialise, destroy, unload leave objects, fds, maps, memory flat",
     check_load_unload, limit_rounds, run_single, role::dependent},
    {"failing-host",
     "each failing host call makes the entry return a negative errno, leaking nothing",
     check_failing_host, limit_failing, run_single, role::dependent},
    {"teardown", "destroy in every reachable state leaves nothing and nothing calls back",
     check_teardown, limit_short, run_single, role::dependent},
    {"realtime",
     "the process callback allocates, frees, locks, sleeps and blocks on nothing (also under the "
     "real-time sanitizer, where it is installed)",
     check_realtime, limit_cycles, run_realtime, role::dependent},
    {"threads", "no main-thread host call from the data thread", check_threads, limit_short,
     run_single, role::dependent},
    {"arguments", "mutated argument strings fail cleanly: no crash, hang or leak", check_arguments,
     nullptr, run_arguments, role::independent},
    {"quiet", "at WARN the module logs nothing per cycle", check_quiet, limit_cycles, run_single,
     role::dependent},
    {"remote",
     "levels 2 and 3: as a client of a daemon killed mid-stream the module ends itself within 1 s, "
     "once, leaving nothing; a client killed mid-stream leaves the daemon's counts at baseline",
     check_remote, limit_remote, run_single, role::dependent},
    {nullptr, nullptr, nullptr, nullptr, nullptr, role::independent},
};

// The name must match in full. An unknown one gives null, which the caller has to test for.
const check_info *find_check(const char *name) {
    for (const check_info *c = checks; c->name != nullptr; c++)
        if (strcmp(c->name, name) == 0) return c;
    return nullptr;
}

} // namespace validate
