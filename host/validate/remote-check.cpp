// See remote-check.h. Every round starts a daemon of its own on a socket in
// a private runtime directory, so that no user's daemon is ever reached.
// The daemon and the client are processes of the check child's group, ended
// by the kernel when the check child dies (PR_SET_PDEATHSIG), so a timeout
// or a signal to the validator takes them with it.
#include "remote-check.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "command-line.h"
#include "host-call-watch.h"
#include "probe.h"
#include "runner.h"

namespace validate {

namespace {

constexpr const char *daemon_name = "validate";
// A module must have its destruction scheduled, and carried out, by then.
constexpr int64_t destroy_within_ms = 1000;
// Bounds of what normally takes milliseconds: a daemon's start, a client's
// first callbacks, the daemon's counts going back after a client died.
constexpr int64_t helper_wait_ms = 5000 * OMBRIX_VALIDATE_TIME_SCALE;
constexpr int64_t baseline_wait_ms = 2000 * OMBRIX_VALIDATE_TIME_SCALE;

// After how many process callbacks a round kills its peer; a round each.
std::vector<uint64_t> kill_points(int level) {
    if (level >= 3) return {8, 32, 128, 512};
    return {8, 32};
}

props_list client_props(const char *name) {
    return {{"context.graph", "false"}, {"remote.name", name}};
}

// --- the helper processes ----------------------------------------------------------

// Inside the check child's own working directory, which the validator
// removes after it whatever happens, when it runs in one; else in /tmp.
struct runtime_dir {
    std::string path;
    runtime_dir() {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) != nullptr &&
            strncmp(cwd, child_cwd_prefix, sizeof(child_cwd_prefix) - 1) == 0) {
            std::string p = std::string(cwd) + "/" + remote_runtime_name;
            if (mkdir(p.c_str(), 0700) == 0) path = p;
            return;
        }
        char t[] = "/tmp/ombrix-validate-remote-XXXXXX";
        if (mkdtemp(t) != nullptr) path = t;
    }
    ~runtime_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    runtime_dir(const runtime_dir &) = delete;
    runtime_dir &operator=(const runtime_dir &) = delete;
};

struct helper {
    pid_t pid = -1;
    int lines = -1; // its result_fd, read here
    helper() = default;
    helper(const helper &) = delete;
    helper &operator=(const helper &) = delete;
    ~helper() { kill_now(); }
    // SIGKILL, and reaped once it is gone.
    void kill_now() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
        if (lines >= 0) close(lines);
        lines = -1;
    }
};

// Starts this program with `argv` (a hidden mode). `in` becomes its args_fd
// when not negative; its stderr goes to `log`. 0, or a negative errno value.
int start_helper(helper *h, const std::vector<std::string> &argv, int in, const std::string &log) {
    std::string exe = self_path();
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(p[1], result_fd);
        if (log_fd >= 0) {
            dup2(log_fd, STDERR_FILENO);
            dup2(log_fd, STDOUT_FILENO);
        }
        if (in >= 0) {
            if (in != args_fd) dup2(in, args_fd);
            fcntl(args_fd, F_SETFD, 0);
        }
        execv(exe.c_str(), args.data());
        _exit(127);
    }
    int err = errno;
    close(p[1]);
    if (log_fd >= 0) close(log_fd);
    if (pid < 0) {
        close(p[0]);
        return -err;
    }
    h->pid = pid;
    h->lines = p[0];
    return 0;
}

// Reads `fd` until a line of kind `want` (true, its text in `text`), a
// "fail" line, the end of the stream or the deadline (false, why in `text`).
bool wait_line(int fd, const char *want, int64_t until_ms, std::string *text) {
    std::string buf;
    for (;;) {
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            size_t sp = line.find(' ');
            std::string kind = line.substr(0, sp);
            *text = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (kind == want) return true;
            if (kind == "fail") return false;
        }
        int64_t left = until_ms - monotonic_ms();
        if (left <= 0) {
            *text = "no answer in " + std::to_string(helper_wait_ms / 1000) + " s";
            return false;
        }
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[1024];
        ssize_t r = read(fd, chunk, sizeof(chunk));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            *text = "it ended before it said so";
            return false;
        }
        buf.append(chunk, static_cast<size_t>(r));
    }
}

// The last line of a helper's log, for a finding about it.
std::string last_log_line(const std::string &log) {
    std::string last, line;
    if (FILE *f = fopen(log.c_str(), "re")) {
        char b[1024];
        while (fgets(b, sizeof(b), f) != nullptr) {
            line = b;
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            if (!line.empty()) last = line;
        }
        fclose(f);
    }
    return last.empty() ? "" : ": " + last;
}

bool start_daemon(helper *d, const runtime_dir &dir) {
    std::string log = dir.path + "/daemon.log";
    int res = start_helper(d, {"ombrix-validate", "--remote-daemon", daemon_name}, -1, log);
    std::string why;
    if (res < 0) {
        emitf("fail", "can't start the daemon: %s", errno_text(-res).c_str());
        return false;
    }
    if (!wait_line(d->lines, "ready", monotonic_ms() + helper_wait_ms, &why)) {
        emitf("fail", "the validator's daemon did not start (%s)%s", why.c_str(),
              last_log_line(log).c_str());
        return false;
    }
    return true;
}

// Runs the loop until the module's process callback has run `calls` times.
bool wait_calls(host_env &h, uint64_t calls, int64_t until_ms) {
    while (process_calls.load() < calls && monotonic_ms() < until_ms)
        ox_main_loop_iterate(h.loop, 10);
    return process_calls.load() >= calls;
}

// --- the daemon goes away ------------------------------------------------------------

struct module_end {
    kel_hook hook{};
    int64_t destroyed_ms = 0;
    int destroys = 0;
    // on the cores and streams it made, after its own listeners
    kel_hook cores[4]{}, streams[4]{};
};

void on_core_gone(void *core) {
    host_calls::mark_gone(core, "on a core already destroyed");
}
void on_stream_gone(void *stream) {
    host_calls::mark_gone(stream, "on a stream already destroyed");
}

const ox_proxy_events core_gone_events = {
    .version = OX_VERSION_PROXY_EVENTS,
    .destroy = on_core_gone,
    .bound = nullptr,
    .removed = nullptr,
    .done = nullptr,
    .error = nullptr,
    .bound_props = nullptr,
};

const ox_stream_events stream_gone_events = {
    .version = OX_VERSION_STREAM_EVENTS,
    .destroy = on_stream_gone,
    .state_changed = nullptr,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = nullptr,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

// Listens for the end of what the module made while it initialised.
void watch_ends(module_end &end) {
    void *made[4];
    size_t n = host_calls::objects_made(host_calls::object_kind::core, made, 4);
    for (size_t i = 0; i < n; i++)
        ox_proxy_add_listener(static_cast<ox_proxy *>(made[i]), &end.cores[i], &core_gone_events,
                              made[i]);
    n = host_calls::objects_made(host_calls::object_kind::stream, made, 4);
    for (size_t i = 0; i < n; i++)
        ox_stream_add_listener(static_cast<ox_stream *>(made[i]), &end.streams[i],
                               &stream_gone_events, made[i]);
}

// The module's object, held loaded across the host's load so that its
// references can be redirected before its entry runs.
struct pinned_object {
    void *handle = nullptr;
    explicit pinned_object(const std::string &path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~pinned_object() {
        if (handle != nullptr) dlclose(handle);
    }
    pinned_object(const pinned_object &) = delete;
    pinned_object &operator=(const pinned_object &) = delete;
};

void on_module_destroy(void *data) {
    auto *e = static_cast<module_end *>(data);
    if (e->destroys++ == 0) e->destroyed_ms = monotonic_ms();
}

// The module's own listener came first: what it does in its free event is
// still its teardown; anything after is a call after its end.
void on_module_free(void *) {
    host_calls::mark_destroyed();
}

const ox_impl_module_events end_events = {
    .version = OX_VERSION_IMPL_MODULE_EVENTS,
    .destroy = on_module_destroy,
    .free = on_module_free,
    .initialized = nullptr,
    .registered = nullptr,
};

enum class outcome { ok, failed, skipped };

// The module's initialisation in a context without a graph of its own; null
// once a "fail" or "skip" line said why.
ox_impl_module *load_as_client(host_env &h, const options &o, outcome *out) {
    ox_impl_module *m = h.load(o, o.args);
    if (m != nullptr) return m;
    int err = errno;
    if (err == ENOTSUP) {
        emitf("skip",
              "the module connects to no daemon itself: in a context without a graph of its "
              "own its initialisation fails with %s, so it runs only on a context's own core",
              errno_text(err).c_str());
        *out = outcome::skipped;
    } else {
        emitf("fail", "initialisation as a client of a daemon failed: %s", errno_text(err).c_str());
        *out = outcome::failed;
    }
    return nullptr;
}

// The daemon is killed under the streaming module, which must destroy itself
// within a second, once, leaving nothing and calling the host no more.
outcome daemon_dies(const options &o, const runtime_dir &dir, uint64_t calls, bool measure_heap) {
    helper d;
    if (!start_daemon(&d, dir)) return outcome::failed;
    outcome out = outcome::ok;
    auto fail = [&out](const std::string &text) {
        emitf("fail", "daemon killed after %s", text.c_str());
        out = outcome::failed;
    };
    pinned_object pin(o.module_path);
    int watched = pin.handle != nullptr ? host_calls::watch(o.module_path.c_str()) : -ENOENT;
    int64_t heap0 = heap_measure();
    std::string at = std::to_string(calls) + " callbacks: ";
    {
        auto *h = new host_env(client_props(daemon_name));
        ox_control_counts c0 = counts();
        emit("step", "initialising as a client of the daemon");
        ox_impl_module *m = load_as_client(*h, o, &out);
        if (m == nullptr) {
            delete h;
            return out;
        }
        module_end end;
        ox_impl_module_add_listener(m, &end.hook, &end_events, &end);
        if (watched < 0)
            emitf("info", "its calls into the host are not watched: %s",
                  errno_text(-watched).c_str());
        else
            watch_ends(end);
        emitf("step", "streaming from the daemon (%" PRIu64 " callbacks)", calls);
        process_calls = 0;
        ox_control_set_rt_probe(counting_probe, nullptr);
        bool streaming = wait_calls(*h, calls, monotonic_ms() + helper_wait_ms);
        ox_control_set_rt_probe(nullptr, nullptr);
        if (!streaming)
            emitf("info",
                  "its stream ran %" PRIu64 " process callbacks in %" PRId64
                  " s; the daemon is killed all the same",
                  process_calls.load(), helper_wait_ms / 1000);

        // From here every block freed is poisoned and kept, as in teardown: a
        // crash in this step is most likely a pointer read from freed memory.
        emit("step", "killing the daemon mid-stream (SIGKILL), every block freed from here kept "
                     "poisoned");
        vprobe::quarantine_begin();
        int64_t killed_ms = monotonic_ms();
        d.kill_now();
        while (end.destroys == 0 && monotonic_ms() - killed_ms < destroy_within_ms)
            ox_main_loop_iterate(h->loop, 10);
        if (end.destroys == 0) {
            fail(at +
                 "the module did not destroy itself within 1 s of losing its connection "
                 "(its core's error -EPIPE \"connection to " +
                 daemon_name +
                 " lost\", then the core proxy's destroy): it must schedule its destruction "
                 "when the connection breaks");
            if (module_alive(c0)) ox_impl_module_destroy(m);
        }
        h->drain();
        char what[256] = "";
        int quarantined = vprobe::quarantine_end(what, sizeof(what));
        if (std::string refused = host_calls::describe_refused(o.module_path.c_str());
            !refused.empty())
            fail(at + "the module called the host " + refused + " (not carried out)");
        if (quarantined < 0)
            fail(at + what + " (use of freed memory after the connection was lost)");
        if (ox_control_counts c1 = counts(); !same(c0, c1)) {
            fail(at + "objects left after the module's end: " + diff(c0, c1));
            // What is left holds listeners into the module's code: the
            // context is left as it is, never destroyed.
            return out;
        }
        delete h;
        if (out == outcome::ok && end.destroys > 0)
            emitf("info",
                  "daemon killed after %" PRIu64 " callbacks: the module destroyed itself "
                  "%" PRId64 " ms later",
                  calls, end.destroyed_ms - killed_ms);
    }
    if (int64_t grew = heap_measure() - heap0; grew > 0 && measure_heap)
        fail(at + "heap " + heap_unit + " " + std::to_string(grew) +
             " more after the module's end than before it was loaded: memory allocated on the "
             "way and never freed");
    return out;
}

// --- the client goes away ------------------------------------------------------------

struct stats_field {
    const char *name;
    uint64_t ox_remote_stats::*value;
};
const stats_field stats_fields[] = {
    {"properties", &ox_remote_stats::properties},
    {"cores", &ox_remote_stats::cores},
    {"streams", &ox_remote_stats::streams},
    {"buffers", &ox_remote_stats::buffers},
    {"modules", &ox_remote_stats::modules},
    {"clients", &ox_remote_stats::clients},
    {"nodes", &ox_remote_stats::nodes},
    {"regions", &ox_remote_stats::regions},
    {"region bytes", &ox_remote_stats::region_bytes},
    {"descriptors", &ox_remote_stats::descriptors},
};

// "nodes 0 -> 1, regions 0 -> 1": only what differs.
std::string stats_diff(const ox_remote_stats &a, const ox_remote_stats &b) {
    std::string out;
    for (const stats_field &f : stats_fields)
        if (a.*f.value != b.*f.value)
            out += (out.empty() ? "" : ", ") + std::string(f.name) + " " +
                   std::to_string(a.*f.value) + " -> " + std::to_string(b.*f.value);
    return out;
}

// A client of the module is killed mid-stream: the daemon's counts, read
// through its stats request, must come back to what they were before it.
outcome client_dies(const options &o, const runtime_dir &dir, uint64_t calls) {
    helper d;
    if (!start_daemon(&d, dir)) return outcome::failed;
    ox_remote_stats base{};
    if (int res = ox_remote_get_stats(daemon_name, &base); res < 0) {
        emitf("fail", "the daemon's stats request failed: %s", errno_text(-res).c_str());
        return outcome::failed;
    }
    int in = args_memory_file(o.args);
    if (in < 0) {
        emitf("fail", "can't hand the argument string on: %s", errno_text(-in).c_str());
        return outcome::failed;
    }
    helper c;
    std::string log = dir.path + "/client.log";
    emitf("step", "a client streaming from the daemon (%" PRIu64 " callbacks)", calls);
    int res = start_helper(
        &c,
        {"ombrix-validate", "--remote-client", daemon_name, std::to_string(calls), o.module_path},
        in, log);
    close(in);
    if (res < 0) {
        emitf("fail", "can't start the client: %s", errno_text(-res).c_str());
        return outcome::failed;
    }
    std::string why;
    if (!wait_line(c.lines, "streaming", monotonic_ms() + helper_wait_ms, &why)) {
        emitf("fail", "the module in a client of its own did not stream: %s%s", why.c_str(),
              last_log_line(log).c_str());
        return outcome::failed;
    }
    emit("step", "killing the client mid-stream (SIGKILL)");
    int64_t killed_ms = monotonic_ms();
    c.kill_now();
    ox_remote_stats now{};
    std::string off;
    for (;;) {
        if (int r = ox_remote_get_stats(daemon_name, &now); r < 0) {
            emitf("fail", "the daemon's stats request failed after the client was killed: %s",
                  errno_text(-r).c_str());
            return outcome::failed;
        }
        off = stats_diff(base, now);
        if (off.empty() || monotonic_ms() - killed_ms >= baseline_wait_ms) break;
        usleep(5000);
    }
    if (!off.empty()) {
        emitf("fail",
              "client killed after %" PRIu64 " callbacks: %" PRId64
              " ms later the daemon's counts are still off their baseline: %s (something of "
              "the client, a helper process holding its socket perhaps, outlived it)",
              calls, monotonic_ms() - killed_ms, off.c_str());
        return outcome::failed;
    }
    emitf("info",
          "client killed after %" PRIu64 " callbacks: the daemon's counts back at their "
          "baseline %" PRId64 " ms later (nodes %" PRIu64 ", regions %" PRIu64
          ", descriptors %" PRIu64 ")",
          calls, monotonic_ms() - killed_ms, now.nodes, now.regions, now.descriptors);
    return outcome::ok;
}

// --- the hidden modes --------------------------------------------------------------------

int daemon_main(const char *name) {
    ox_main_loop *loop = ox_main_loop_new();
    ox_properties *props = ox_properties_new("core.name", name, "playback.silence", "true",
                                             "graph.quantum", "256", nullptr);
    ox_context *context = ox_context_new(loop, props, 0);
    if (context == nullptr) {
        emitf("fail", "can't create the daemon's context: %s", errno_text(errno).c_str());
        return 1;
    }
    char why[512] = "";
    ox_server *server = ox_context_serve(context, name, why, sizeof(why));
    if (server == nullptr) {
        emitf("fail", "can't serve %s: %s", name, why);
        return 1;
    }
    emitf("ready", "%d", static_cast<int>(getpid()));
    ox_main_loop_run(loop); // until a signal; mostly it is killed
    ox_server_destroy(server);
    ox_context_destroy(context);
    ox_main_loop_destroy(loop);
    return 0;
}

int client_main(const char *name, const char *calls_text, const char *module_path) {
    options o;
    o.module_path = module_path;
    if (fcntl(args_fd, F_GETFD) >= 0) {
        if (int res = read_args_fd(args_fd, &o.args); res < 0) {
            emitf("fail", "can't read the argument string: %s", errno_text(-res).c_str());
            return 1;
        }
    }
    uint64_t calls = strtoull(calls_text, nullptr, 10);
    host_env h(client_props(name));
    ox_impl_module *m = h.load(o, o.args);
    if (m == nullptr) {
        emitf("fail", "initialisation failed: %s", errno_text(errno).c_str());
        return 1;
    }
    process_calls = 0;
    ox_control_set_rt_probe(counting_probe, nullptr);
    if (!wait_calls(h, calls, monotonic_ms() + helper_wait_ms)) {
        emitf("fail",
              "its stream ran %" PRIu64 " of %" PRIu64 " process callbacks in %" PRId64 " s",
              process_calls.load(), calls, helper_wait_ms / 1000);
        return 1;
    }
    emit("streaming");
    for (;;) // until it is killed
        ox_main_loop_iterate(h.loop, 100);
}

} // namespace

int check_remote(const options &o) {
    if (o.level < 2) {
        emit("skip", "runs at levels 2 and 3 (it starts daemons of its own): --level 2");
        return 0;
    }
    runtime_dir dir;
    if (dir.path.empty()) {
        emitf("fail", "can't make a private runtime directory: %s", errno_text(errno).c_str());
        return 0;
    }
    // Every daemon and client of the check meets in that directory only.
    setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    unsetenv("OMBRIX_REMOTE");
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    // The first round also warms up what the host allocates once in a
    // process: the heap is measured from the second on.
    bool first = true;
    for (uint64_t k : kill_points(o.level)) {
        if (daemon_dies(o, dir, k, !first) != outcome::ok) return 0;
        first = false;
    }
    for (uint64_t k : kill_points(o.level))
        if (client_dies(o, dir, k) != outcome::ok) return 0;
    emit("pass");
    return 0;
}

double limit_remote(int level) {
    return level >= 3 ? 90 : 30;
}

int remote_helper_main(int argc, char **argv) {
    // What the module starts must not hold the line to the check's child.
    fcntl(result_fd, F_SETFD, FD_CLOEXEC);
    ox_init(&argc, &argv);
    ox_log_set_level(KEL_LOG_LEVEL_WARN);
    if (argc == 3 && strcmp(argv[1], "--remote-daemon") == 0) return daemon_main(argv[2]);
    if (argc == 5 && strcmp(argv[1], "--remote-client") == 0)
        return client_main(argv[2], argv[3], argv[4]);
    fprintf(stderr, "ombrix-validate: %s is a mode of the remote check's own\n", argv[1]);
    return exit_usage;
}

} // namespace validate
