// The main loop: deferred calls, timers, readable descriptors and the
// termination signals, all dispatched on the main thread.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "internal.h"

struct ox_main_loop {
    int wake_fd = -1;
    std::atomic<bool> quit{false};
    struct fd_source {
        int fd;
        ox::loop_fn fn;
        bool removed;
    };
    std::vector<std::shared_ptr<fd_source>> fds;
    struct deferred {
        const void *owner;
        ox::loop_fn fn;
    };
    std::deque<deferred> queue;
    struct timer {
        int id;
        uint64_t deadline;
        ox_main_loop_func func;
        void *data;
    };
    std::vector<timer> timers;
    int next_timer_id = 1;
};

namespace ox {

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void loop_defer(ox_main_loop *loop, const void *owner, loop_fn fn) {
    loop->queue.push_back({owner, std::move(fn)});
}

void loop_cancel(ox_main_loop *loop, const void *owner) {
    for (auto &d : loop->queue)
        if (d.owner == owner) d.fn = nullptr;
}

void loop_add_fd(ox_main_loop *loop, int fd, loop_fn fn) {
    loop->fds.push_back(std::make_shared<ox_main_loop::fd_source>(
        ox_main_loop::fd_source{fd, std::move(fn), false}));
}

void loop_remove_fd(ox_main_loop *loop, int fd) {
    for (auto it = loop->fds.begin(); it != loop->fds.end(); ++it) {
        if ((*it)->fd == fd) {
            (*it)->removed = true;
            loop->fds.erase(it);
            return;
        }
    }
}

} // namespace ox

using namespace ox;

namespace {

// The loop that ox_main_loop_run serves, for the signal handler.
std::atomic<ox_main_loop *> signal_loop{nullptr};

void on_signal(int) {
    ox_main_loop *loop = signal_loop.load();
    if (loop != nullptr) {
        loop->quit.store(true);
        uint64_t one = 1;
        (void)!write(loop->wake_fd, &one, sizeof(one));
    }
}

} // namespace

OX_API ox_main_loop *ox_main_loop_new(void) {
    OX_CHECK_MAIN();
    auto *loop = new (std::nothrow) ox_main_loop();
    if (loop == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wake_fd < 0) {
        int err = errno;
        delete loop;
        errno = err;
        return nullptr;
    }
    if (get_thread_role() == thread_role::unknown) set_thread_role(thread_role::main);
    return loop;
}

OX_API void ox_main_loop_destroy(ox_main_loop *loop) {
    OX_CHECK_MAIN();
    if (loop == nullptr) return;
    ox_main_loop *expected = loop;
    signal_loop.compare_exchange_strong(expected, nullptr);
    close(loop->wake_fd);
    delete loop;
}

OX_API int ox_main_loop_quit(ox_main_loop *loop) {
    if (loop == nullptr) return -EINVAL;
    loop->quit.store(true);
    uint64_t one = 1;
    (void)!write(loop->wake_fd, &one, sizeof(one));
    return 0;
}

OX_API int ox_main_loop_iterate(ox_main_loop *loop, int timeout_ms) {
    OX_CHECK_MAIN();
    if (loop == nullptr) return -EINVAL;
    uint64_t now = monotonic_ns();
    int timeout = timeout_ms;
    if (!loop->queue.empty()) timeout = 0;
    for (const auto &t : loop->timers) {
        int64_t left = t.deadline > now ? int64_t((t.deadline - now + 999999) / 1000000) : 0;
        if (timeout < 0 || left < timeout) timeout = int(left);
    }
    std::vector<pollfd> pfds;
    std::vector<std::shared_ptr<ox_main_loop::fd_source>> sources = loop->fds;
    pfds.push_back({loop->wake_fd, POLLIN, 0});
    for (const auto &s : sources)
        pfds.push_back({s->fd, POLLIN, 0});
    int r = poll(pfds.data(), nfds_t(pfds.size()), timeout);
    if (r < 0 && errno != EINTR) return -errno;
    int dispatched = 0;
    if (r > 0 && (pfds[0].revents & POLLIN)) {
        uint64_t v;
        (void)!read(loop->wake_fd, &v, sizeof(v));
    }
    for (size_t i = 0; r > 0 && i < sources.size(); i++) {
        if ((pfds[i + 1].revents & (POLLIN | POLLERR | POLLHUP)) && !sources[i]->removed) {
            auto fn = sources[i]->fn; // the source may be removed while it runs
            fn();
            dispatched++;
        }
    }
    now = monotonic_ns();
    std::vector<int> due;
    for (const auto &t : loop->timers)
        if (t.deadline <= now) due.push_back(t.id);
    for (int id : due) {
        for (auto it = loop->timers.begin(); it != loop->timers.end(); ++it) {
            if (it->id == id) {
                auto t = *it;
                loop->timers.erase(it);
                t.func(t.data);
                dispatched++;
                break;
            }
        }
    }
    // Only what was queued before this pass runs now; work queued by these
    // calls waits for the next pass.
    size_t n = loop->queue.size();
    for (size_t i = 0; i < n && !loop->queue.empty(); i++) {
        auto d = std::move(loop->queue.front());
        loop->queue.pop_front();
        if (d.fn) {
            d.fn();
            dispatched++;
        }
    }
    return dispatched;
}

OX_API int ox_main_loop_run(ox_main_loop *loop) {
    OX_CHECK_MAIN();
    if (loop == nullptr) return -EINVAL;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int {
    }, old_term{};
    signal_loop.store(loop);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    loop->quit.store(false);
    while (!loop->quit.load()) {
        int r = ox_main_loop_iterate(loop, -1);
        if (r < 0) break;
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    signal_loop.store(nullptr);
    return 0;
}

OX_API int ox_main_loop_add_timer(ox_main_loop *loop, uint64_t delay_ms, ox_main_loop_func func,
                                  void *data) {
    OX_CHECK_MAIN();
    if (loop == nullptr || func == nullptr) return -EINVAL;
    int id = loop->next_timer_id++;
    loop->timers.push_back({id, monotonic_ns() + delay_ms * 1000000ull, func, data});
    return id;
}

OX_API void ox_main_loop_remove_timer(ox_main_loop *loop, int id) {
    OX_CHECK_MAIN();
    if (loop == nullptr) return;
    for (auto it = loop->timers.begin(); it != loop->timers.end(); ++it) {
        if (it->id == id) {
            loop->timers.erase(it);
            return;
        }
    }
}

OX_API int ox_main_loop_invoke(ox_main_loop *loop, ox_main_loop_func func, void *data) {
    OX_CHECK_MAIN();
    if (loop == nullptr || func == nullptr) return -EINVAL;
    loop_defer(loop, nullptr, [func, data] { func(data); });
    return 0;
}
