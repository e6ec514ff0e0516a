// The poller on Windows: WSAPoll over every watched socket, on the thread
// that waits. WSAPoll takes its sockets when it starts, so a watch that comes
// in while it sleeps cannot join that call: the watch wakes it instead, with
// a datagram on a loopback socket that every call polls, and the next round
// polls the new socket too. Watches end when they are handed, as epoll's
// one-shot watches do on Linux.
//
// WSAPoll does not report a socket shut down on this side, which epoll
// reports readable: net::shut_down tells every poller, which hands a watch
// of that socket without asking WSAPoll, until the socket is closed.
#include "platform/poller.h"

#include "bsd_socket.h"
#include "platform/thread.h"

#include <algorithm>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace net {

namespace {

struct watch_entry {
    void *waiter;
    SHORT events; // POLLRDNORM or POLLWRNORM: WSAPoll refuses any other
    // Tells this watch from a later one of the same socket, made while a
    // round polled the earlier: the round's readiness is the earlier one's.
    uint32_t number;
    bool shut = false; // shut down on this side: handed without polling
};

} // namespace

struct poller_state {
    std::mutex lock;
    // A watch that ends gives its node back to the pool, and the next watch
    // takes it again: watching in the steady state allocates nothing.
    std::pmr::unsynchronized_pool_resource nodes;
    std::pmr::unordered_map<SOCKET, watch_entry> watched{&nodes};
    uint32_t watches_made = 0;
    bool polling = false; // the waiting thread is in WSAPoll, or about to be
    bool woken = false;   // a datagram is on its way to wake it
    socket wake_in;       // polled in every round
    socket wake_out;      // connected to wake_in, and wake_in to it

    // The waiting thread's own, kept from round to round so that a round
    // allocates nothing once they are large enough.
    std::vector<WSAPOLLFD> polled;
    std::vector<uint32_t> polled_numbers;
    std::vector<void *> handed;

    poller_state();
    ~poller_state();
    poller_state(const poller_state &) = delete;
    poller_state &operator=(const poller_state &) = delete;
};

namespace {

// The pollers of the process, and the sockets shut down on this side and
// not closed yet. Its lock is taken before a poller's, never after.
struct shut_down_sockets {
    std::mutex lock;
    std::vector<poller_state *> pollers;
    std::unordered_set<SOCKET> shut;
};

shut_down_sockets &shut_down_registry() {
    // Never destroyed: a poller or a socket may still go after exit begins.
    static shut_down_sockets *registry = new shut_down_sockets;
    return *registry;
}

bool was_shut_down(SOCKET s) {
    shut_down_sockets &registry = shut_down_registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    return registry.shut.count(s) != 0;
}

} // namespace

poller_state::poller_state() {
    shut_down_sockets &registry = shut_down_registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.pollers.push_back(this);
}

poller_state::~poller_state() {
    shut_down_sockets &registry = shut_down_registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    std::erase(registry.pollers, this);
}

namespace {

SOCKET to_socket(const socket &s) {
    return static_cast<SOCKET>(s.get());
}

os::result<void> failure() {
    return os::system_error(WSAGetLastError());
}

// Two UDP sockets on the loopback, each connected to the other, so that
// nothing but the other can put a datagram into wake_in.
os::result<void> open_wake_pair(poller_state &state) {
    for (socket *end : {&state.wake_in, &state.wake_out}) {
        *end = socket(static_cast<native_socket>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
        if (!*end)
            return failure();
        if (os::result<uint16_t> bound = bind_loopback_ipv4(*end); !bound)
            return bound.error();
        if (!shim::set_blocking(to_socket(*end), false))
            return failure();
    }
    for (int i = 0; i < 2; i++) {
        const socket &from = i == 0 ? state.wake_in : state.wake_out;
        const socket &to = i == 0 ? state.wake_out : state.wake_in;
        sockaddr_in addr{};
        int size = sizeof addr;
        if (getsockname(to_socket(to), reinterpret_cast<sockaddr *>(&addr), &size) != 0 ||
            connect(to_socket(from), reinterpret_cast<sockaddr *>(&addr), size) != 0)
            return failure();
    }
    return {};
}

void drain(const socket &wake_in) {
    char sink[64];
    while (::recv(to_socket(wake_in), sink, sizeof sink, 0) > 0) {
    }
}

// Wakes a round under way, with state.lock held: false when the datagram
// could not be sent, and the round sleeps on.
bool wake(poller_state &state) {
    if (!state.polling || state.woken)
        return true;
    if (::send(to_socket(state.wake_out), "", 1, 0) != 1)
        return false;
    state.woken = true;
    return true;
}

// With state.lock held.
void hand_at_once(poller_state &state, SOCKET s) {
    auto found = state.watched.find(s);
    if (found == state.watched.end())
        return;
    found->second.shut = true;
    // Not woken, the round hands it when its time is up.
    (void)wake(state);
}

} // namespace

void shim::tell_pollers_shut_down(raw_socket s) {
    shut_down_sockets &registry = shut_down_registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.shut.insert(s);
    for (poller_state *state : registry.pollers) {
        std::lock_guard<std::mutex> hold_poller(state->lock);
        hand_at_once(*state, s);
    }
}

void shim::tell_pollers_closing(raw_socket s) {
    shut_down_sockets &registry = shut_down_registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    if (!registry.shut.empty())
        registry.shut.erase(s);
}

poller_core::poller_core(std::unique_ptr<poller_state> state) : state_(std::move(state)) {}
poller_core::poller_core(poller_core &&) noexcept = default;
poller_core &poller_core::operator=(poller_core &&) noexcept = default;
poller_core::~poller_core() = default;

os::result<poller_core> poller_core::open() {
    auto state = std::make_unique<poller_state>();
    if (os::result<void> opened = open_wake_pair(*state); !opened)
        return opened.error();
    return poller_core(std::move(state));
}

os::result<void> poller_core::watch(const socket &s, readiness want, void *waiter) {
    poller_state &state = *state_;
    SOCKET sock = to_socket(s);
    {
        std::lock_guard<std::mutex> hold(state.lock);
        SHORT events = want == readiness::readable ? POLLRDNORM : POLLWRNORM;
        // A socket watched already is watched anew, as epoll re-arms it.
        state.watched.insert_or_assign(sock, watch_entry{waiter, events, ++state.watches_made});
        if (!wake(state)) {
            os::result<void> failed = failure();
            // A round that is not woken would not see this socket until its
            // time is up: better no watch than a late one.
            state.watched.erase(sock);
            return failed;
        }
    }
    // Asked after the watch is in place, so that a shut-down under way
    // either finds the watch or is found here.
    if (was_shut_down(sock)) {
        std::lock_guard<std::mutex> hold(state.lock);
        hand_at_once(state, sock);
    }
    return {};
}

void poller_core::forget(const socket &s) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->watched.erase(to_socket(s));
}

namespace {

// One WSAPoll over the wake-up socket and every watch made before it: the
// waiters of the ready ones go to state.handed, their watches over. True
// when a watch that came in meanwhile woke it. Sockets shut down on this
// side are handed without a WSAPoll.
bool poll_once(poller_state &state, int ms) {
    {
        std::lock_guard<std::mutex> hold(state.lock);
        state.polled.clear();
        state.polled_numbers.clear();
        state.polled.push_back(WSAPOLLFD{to_socket(state.wake_in), POLLRDNORM, 0});
        state.polled_numbers.push_back(0);
        for (auto it = state.watched.begin(); it != state.watched.end();) {
            if (it->second.shut) {
                state.handed.push_back(it->second.waiter);
                it = state.watched.erase(it);
                continue;
            }
            state.polled.push_back(WSAPOLLFD{it->first, it->second.events, 0});
            state.polled_numbers.push_back(it->second.number);
            ++it;
        }
        // Those are ready already: the others wait for the next round.
        if (!state.handed.empty())
            return false;
        state.polling = true;
    }
    int ready_count = WSAPoll(state.polled.data(), static_cast<ULONG>(state.polled.size()), ms);
    if (ready_count == SOCKET_ERROR) {
        {
            std::lock_guard<std::mutex> hold(state.lock);
            state.polling = false;
        }
        // Short of memory for so many sockets, most likely: a caller that
        // waits again at once would spin.
        os::sleep_ms(ms < 0 || ms > 10 ? 10 : ms);
        return false;
    }
    std::lock_guard<std::mutex> hold(state.lock);
    state.polling = false;
    bool woken = state.polled[0].revents != 0;
    if (woken) {
        // A watch that comes in from now on sends a datagram of its own.
        drain(state.wake_in);
        state.woken = false;
    }
    for (size_t i = 1; ready_count > 0 && i < state.polled.size(); i++) {
        SHORT got = state.polled[i].revents;
        if (got == 0)
            continue;
        auto found = state.watched.find(state.polled[i].fd);
        // Forgotten, or watched anew, while the round polled it.
        if (found == state.watched.end() || found->second.number != state.polled_numbers[i])
            continue;
        // A socket closed while watched has nobody left to tell.
        if ((got & POLLNVAL) != 0) {
            state.watched.erase(found);
            continue;
        }
        // A hang-up or an error ends the wait for either readiness: the
        // waiter takes the error from its next call.
        if ((got & (found->second.events | POLLHUP | POLLERR)) == 0)
            continue;
        state.handed.push_back(found->second.waiter);
        state.watched.erase(found);
    }
    return woken;
}

} // namespace

void poller_core::wait(int ms, function_ref<void(void *waiter)> ready) {
    poller_state &state = *state_;
    state.handed.clear();
    int64_t deadline = os::clock_ms() + (ms < 0 ? 0 : ms);
    // A round woken for a new watch has not polled it yet: it is polled in
    // the time left, as epoll would have taken it into the wait under way.
    for (;;) {
        int64_t left = ms < 0 ? -1 : std::max<int64_t>(deadline - os::clock_ms(), 0);
        bool woken = poll_once(state, static_cast<int>(left));
        if (!woken || !state.handed.empty() || left == 0)
            break;
    }
    for (void *waiter : state.handed)
        ready(waiter);
}

} // namespace net
