// The main loop: deferred calls, timers, readable descriptors and the
// termination signals, all dispatched on the main thread.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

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
    // A deferred call, in two lists at once: the queue, in the order of
    // queueing, and its owner's entries, so that cancelling an owner visits
    // only those and frees them at once.
    struct deferred {
        deferred *prev = nullptr, *next = nullptr;             // the queue
        deferred *owner_prev = nullptr, *owner_next = nullptr; // the owner's entries
        const void *owner;
        uint64_t seq; // order of queueing, to tell a pass what was queued before it
        ox::loop_fn fn;
    };
    deferred *head = nullptr, *tail = nullptr;
    std::unordered_map<const void *, deferred *> owners; // each owner's newest entry
    uint64_t next_seq = 0;
    struct timer {
        int id;
        uint64_t deadline;
        ox_main_loop_func func;
        void *data;
    };
    std::vector<timer> timers;
    int next_timer_id = 1;

    ~ox_main_loop() {
        while (head != nullptr) {
            deferred *d = head;
            head = d->next;
            delete d;
        }
    }
    // Queues `d` last, and first among its owner's entries (their order
    // matters only in the queue; a running entry is then mostly the last of
    // its owner's and leaves without a look-up).
    void link(deferred *d) {
        auto [it, added] = owners.try_emplace(d->owner, d); // first: it may throw
        if (!added) {
            d->owner_next = it->second;
            it->second->owner_prev = d;
            it->second = d;
        }
        d->prev = tail;
        (tail ? tail->next : head) = d;
        tail = d;
    }
    void unqueue(deferred *d) {
        (d->prev ? d->prev->next : head) = d->next;
        (d->next ? d->next->prev : tail) = d->prev;
    }
    // Takes `d` out of both lists; the caller frees it.
    void unlink(deferred *d) {
        unqueue(d);
        if (d->owner_next != nullptr) d->owner_next->owner_prev = d->owner_prev;
        if (d->owner_prev != nullptr) {
            d->owner_prev->owner_next = d->owner_next;
            return;
        }
        auto it = owners.find(d->owner);
        if (d->owner_next != nullptr)
            it->second = d->owner_next;
        else
            owners.erase(it);
    }
};

namespace ox {

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void loop_defer(ox_main_loop *loop, const void *owner, loop_fn fn) {
    auto d = std::make_unique<ox_main_loop::deferred>();
    d->owner = owner;
    d->seq = loop->next_seq++;
    d->fn = std::move(fn);
    loop->link(d.get());
    d.release(); // the loop's now
}

void loop_cancel(ox_main_loop *loop, const void *owner) {
    auto it = loop->owners.find(owner);
    if (it == loop->owners.end()) return;
    ox_main_loop::deferred *d = it->second;
    loop->owners.erase(it);
    while (d != nullptr) {
        ox_main_loop::deferred *next = d->owner_next;
        loop->unqueue(d);
        delete d; // what the call holds goes now, not when the loop runs
        d = next;
    }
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
    if (loop->head != nullptr) timeout = 0;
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
    const uint64_t pass_end = loop->next_seq;
    while (loop->head != nullptr && loop->head->seq < pass_end) {
        ox_main_loop::deferred *d = loop->head;
        loop->unlink(d);
        loop_fn fn = std::move(d->fn);
        delete d;
        // it may queue, and cancel any owner's entries, its own included
        if (fn) {
            fn();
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
    }, old_term{}, old_hup{};
    signal_loop.store(loop);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    // a closed terminal ends the run as an interrupt does
    sigaction(SIGHUP, &sa, &old_hup);
    loop->quit.store(false);
    while (!loop->quit.load()) {
        int r = ox_main_loop_iterate(loop, -1);
        if (r < 0) break;
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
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
