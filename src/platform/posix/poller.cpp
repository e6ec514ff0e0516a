// The poller on Linux: epoll, each watch one-shot, so that a socket is
// handed to one wait once and a waiter that is handed is never handed again
// behind its back.
#include "platform/poller.h"
#include "platform/thread.h"
#include "retry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace net {

struct poller_state {
    socket epoll; // closed as a socket is
};

namespace {

int fd_of(const socket &s) {
    return static_cast<int>(s.get());
}

// Enough ready sockets taken in one call that a burst costs few calls.
constexpr int ready_at_once = 256;

} // namespace

poller_core::poller_core(std::unique_ptr<poller_state> state) : state_(std::move(state)) {}
poller_core::poller_core(poller_core &&) noexcept = default;
poller_core &poller_core::operator=(poller_core &&) noexcept = default;
poller_core::~poller_core() = default;

os::result<poller_core> poller_core::open() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return os::system_error(errno);
    auto state = std::make_unique<poller_state>();
    state->epoll = socket(fd);
    return poller_core(std::move(state));
}

os::result<void> poller_core::watch(const socket &s, readiness want, void *waiter) {
    epoll_event event{};
    // A hang-up and an error are always told; a peer's close is readable.
    event.events = EPOLLONESHOT | (want == readiness::readable ? EPOLLIN | EPOLLRDHUP : EPOLLOUT);
    event.data.ptr = waiter;
    int epoll = fd_of(state_->epoll);
    // A socket watched before is known to epoll: its watch is re-armed.
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, fd_of(s), &event) == 0)
        return {};
    if (errno == ENOENT && epoll_ctl(epoll, EPOLL_CTL_ADD, fd_of(s), &event) == 0)
        return {};
    return os::system_error(errno);
}

void poller_core::forget(const socket &s) {
    // Gone already with a closed socket, or never known: nothing to end.
    (void)epoll_ctl(fd_of(state_->epoll), EPOLL_CTL_DEL, fd_of(s), nullptr);
}

void poller_core::wait(int ms, function_ref<void(void *waiter)> ready) {
    std::array<epoll_event, ready_at_once> events;
    int64_t deadline = os::clock_ms() + ms;
    // A wait that a signal cut short goes on for what is left of it.
    int n = os::posix::retry_on_eintr([&] {
        int64_t left = deadline - os::clock_ms();
        return epoll_wait(fd_of(state_->epoll), events.data(), ready_at_once,
                          ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(left, 0)));
    });
    for (int i = 0; i < n; i++)
        ready(events[i].data.ptr);
}

} // namespace net
