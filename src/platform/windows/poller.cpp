// The poller on Windows: an I/O completion port. WSAPoll would do, but Wine
// answers it in time that grows with the square of the sockets polled, so
// that a server holding thousands of idle clients spends most of its time
// in it (620 ms a call at 15,000 under 32-bit Wine).
//
// A readable watch posts a receive of no bytes on the socket: nothing is
// read and no buffer is pinned while it waits, and it completes once there
// are bytes, the peer's close, a reset or an error to take. Its completion,
// whatever its status, hands the waiter. A watch that ends before (forget,
// a watch for the other readiness, the socket closing) cancels it, and its
// aborted completion is passed over. The kernel writes into the receive's
// OVERLAPPED until its completion is taken from the port, so that lives in
// a node of the poller's own, taken back only then; the completion names
// the node, never just the socket, so that a later watch of the same socket
// or of another socket with the same handle is not taken for it.
//
// Nothing tells room to send through the port (a send of no bytes always
// succeeds), and a writable watch is rare: a client that does not read its
// answer. Those are polled with WSAPoll, without waiting, on every round;
// while any is on, a round waits on the port a few milliseconds at most.
//
// Neither WSAPoll nor a pending receive learns of a socket shut down on
// this side, which epoll reports readable: net::shut_down tells every
// poller, which cancels that socket's receive (its completion then hands
// the waiter) or hands its writable watch at the next round. A receive
// posted after the shutdown fails at once, which hands the watch too.
#include "platform/poller.h"

#include "bsd_socket.h"
#include "platform/thread.h"
#include "util/checked_mutex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace net {

namespace {

// A readable watch: its receive, and the waiter that its completion hands.
struct watch_node {
    OVERLAPPED overlapped; // first, so that the completion's OVERLAPPED is the node
    SOCKET sock;
    // nullptr once the watch is over (handed, forgotten, taken over, closed):
    // what comes from the port for it is then passed over.
    void *waiter;
    // Completions still to come from the port: the node is not reused, nor
    // freed, before they have.
    int completions_due;
};

struct socket_entry {
    watch_node *reading = nullptr; // the readable watch on, if any
    // An association with a port lasts as long as the socket and cannot be
    // made twice: the entry goes when the socket is closed.
    bool associated = false;
};

struct writable_watch {
    void *waiter;
    bool shut = false; // shut down on this side: handed without polling
};

// Completions taken from the port in one call.
constexpr ULONG completions_at_once = 64;
// How long a round waits on the port at most while writable watches are
// on: each round polls them once.
constexpr DWORD writable_poll_ms = 15;
// How long a closing poller waits for the receives that it cancelled to
// come back before it leaves their nodes to the kernel for good.
constexpr int64_t cancelled_back_within_ms = 5000;

// What is posted to wake a round: no OVERLAPPED, which no receive has.
constexpr ULONG_PTR wake_key = 1;

} // namespace

struct poller_state {
    checked_mutex lock;
    HANDLE port = nullptr;
    // Entries and writable watches come and go with sockets: their nodes go
    // back to the pool, and steady watching allocates nothing.
    std::pmr::unsynchronized_pool_resource pool;
    std::pmr::unordered_map<SOCKET, socket_entry> sockets GUARDED_BY(lock){&pool};
    std::pmr::unordered_map<SOCKET, writable_watch> writable GUARDED_BY(lock){&pool};
    // Never moved while the kernel may write into one.
    std::deque<watch_node> nodes GUARDED_BY(lock);
    std::vector<watch_node *> free_nodes GUARDED_BY(lock);
    bool sleeping GUARDED_BY(lock) = false; // the waiting thread is on the port, or about to be
    bool woken GUARDED_BY(lock) = false;    // a wake-up is on its way to it

    // The waiting thread's own, kept from round to round.
    std::vector<WSAPOLLFD> polled;
    std::vector<void *> handed;
    std::array<OVERLAPPED_ENTRY, completions_at_once> completions;

    poller_state();
    ~poller_state();
    poller_state(const poller_state &) = delete;
    poller_state &operator=(const poller_state &) = delete;
};

namespace {

// The pollers of the process, and the sockets shut down on this side and
// not closed yet.
struct shut_down_sockets {
    checked_mutex lock ACQUIRED_BEFORE(poller_state::lock);
    std::vector<poller_state *> pollers GUARDED_BY(lock);
    std::unordered_set<SOCKET> shut GUARDED_BY(lock);
};

shut_down_sockets &shut_down_registry() {
    // Never destroyed: a socket or a poller that a static object owns may
    // go after exit begins, once a registry made on first use would be gone.
    static shut_down_sockets *registry = new shut_down_sockets;
    return *registry;
}

bool was_shut_down(SOCKET s) {
    shut_down_sockets &registry = shut_down_registry();
    checked_lock hold(registry.lock);
    return registry.shut.count(s) != 0;
}

SOCKET to_socket(const socket &s) {
    return static_cast<SOCKET>(s.get());
}

HANDLE as_handle(SOCKET s) {
    return reinterpret_cast<HANDLE>(s);
}

watch_node *take_node(poller_state &state) REQUIRES(state.lock) {
    if (state.free_nodes.empty()) {
        state.nodes.emplace_back();
        state.free_nodes.push_back(&state.nodes.back());
    }
    watch_node *node = state.free_nodes.back();
    state.free_nodes.pop_back();
    *node = watch_node{};
    return node;
}

// Wakes a round that waits on the port: fails when nothing could be
// posted, and the round sleeps on.
os::result<void> wake(poller_state &state) REQUIRES(state.lock) {
    if (!state.sleeping || state.woken)
        return {};
    if (!PostQueuedCompletionStatus(state.port, 0, wake_key, nullptr))
        return os::system_error(static_cast<int>(GetLastError()));
    state.woken = true;
    return {};
}

// Hands node's watch through the port, as its receive's completion would:
// fails when nothing could be posted.
os::result<void> post_completion(poller_state &state, watch_node &node) {
    if (!PostQueuedCompletionStatus(state.port, 0, 0, &node.overlapped))
        return os::system_error(static_cast<int>(GetLastError()));
    node.completions_due++;
    return {};
}

// Ends a readable watch before its receive completes, with its poller's
// lock held.
// The receive is cancelled so that its node comes back soon; where it
// completed already, its completion is on its way all the same.
void end_reading(socket_entry &entry, bool cancel) {
    watch_node *node = entry.reading;
    entry.reading = nullptr;
    node->waiter = nullptr;
    if (cancel)
        (void)CancelIoEx(as_handle(node->sock), &node->overlapped);
}

// A socket shut down on this side is ready now.
void hand_shut_down(poller_state &state, SOCKET s) REQUIRES(state.lock) {
    if (auto found = state.sockets.find(s);
        found != state.sockets.end() && found->second.reading != nullptr) {
        watch_node &node = *found->second.reading;
        // Cancelled, the receive completes, and its completion hands the
        // waiter. One that completed already has its completion queued.
        if (!CancelIoEx(as_handle(s), &node.overlapped) && GetLastError() != ERROR_NOT_FOUND)
            (void)post_completion(state, node);
    }
    if (auto found = state.writable.find(s); found != state.writable.end()) {
        found->second.shut = true;
        // Not woken, the round hands it when it next polls.
        (void)wake(state);
    }
}

os::result<void> failure(DWORD error) {
    return os::system_error(static_cast<int>(error));
}

// Receives that fail for want of the system's memory: the watch fails.
bool short_of_memory(int error) {
    return error == WSAENOBUFS || error == WSA_NOT_ENOUGH_MEMORY ||
           error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES;
}

os::result<void> watch_readable(poller_state &state, SOCKET sock, void *waiter)
    REQUIRES(state.lock) {
    state.writable.erase(sock);
    socket_entry &entry = state.sockets[sock];
    // Its receive still waits: its completion hands the new waiter instead.
    if (entry.reading != nullptr) {
        entry.reading->waiter = waiter;
        return {};
    }
    if (!entry.associated) {
        if (CreateIoCompletionPort(as_handle(sock), state.port, 0, 0) == nullptr) {
            DWORD error = GetLastError();
            state.sockets.erase(sock);
            return failure(error);
        }
        entry.associated = true;
    }
    watch_node *node = take_node(state);
    node->sock = sock;
    node->waiter = waiter;
    // Not read from: a receive of no bytes only waits for there to be some.
    static char nothing;
    WSABUF buffer{0, &nothing};
    DWORD flags = 0;
    if (WSARecv(sock, &buffer, 1, nullptr, &flags, &node->overlapped, nullptr) == 0) {
        // Done at once, and its completion is queued all the same.
        node->completions_due = 1;
    } else if (int error = WSAGetLastError(); error == WSA_IO_PENDING) {
        node->completions_due = 1;
    } else if (short_of_memory(error)) {
        state.free_nodes.push_back(node);
        return failure(static_cast<DWORD>(error));
    } else if (os::result<void> posted = post_completion(state, *node); !posted) {
        // A receive that fails at once queues nothing: any failure other
        // than the system's shortage is an error to take, handed through
        // the port as the others are (and here it could not be).
        state.free_nodes.push_back(node);
        return posted;
    }
    entry.reading = node;
    return {};
}

} // namespace

poller_state::poller_state() {
    shut_down_sockets &registry = shut_down_registry();
    checked_lock hold(registry.lock);
    registry.pollers.push_back(this);
}

poller_state::~poller_state() {
    {
        shut_down_sockets &registry = shut_down_registry();
        checked_lock hold(registry.lock);
        std::erase(registry.pollers, this);
    }
    if (port == nullptr)
        return;
    // The kernel writes into a node until its completion is taken: every
    // receive still on is cancelled and waited for.
    size_t due = 0;
    for (watch_node &node : nodes)
        if (node.completions_due > 0) {
            (void)CancelIoEx(as_handle(node.sock), &node.overlapped);
            due += static_cast<size_t>(node.completions_due);
        }
    int64_t deadline = os::clock_ms() + cancelled_back_within_ms;
    while (due > 0 && os::clock_ms() < deadline) {
        ULONG n = 0;
        if (!GetQueuedCompletionStatusEx(port, completions.data(), completions_at_once, &n, 100,
                                         FALSE))
            continue;
        for (ULONG i = 0; i < n; i++)
            if (completions[i].lpOverlapped != nullptr && due > 0)
                due--;
    }
    if (due > 0) {
        // Better a leak than memory that the kernel still writes into.
        auto *kept = new std::deque<watch_node>;
        kept->swap(nodes);
    }
    CloseHandle(port);
}

void shim::tell_pollers_shut_down(raw_socket s) {
    shut_down_sockets &registry = shut_down_registry();
    checked_lock hold(registry.lock);
    registry.shut.insert(s);
    for (poller_state *state : registry.pollers) {
        checked_lock hold_poller(state->lock);
        hand_shut_down(*state, s);
    }
}

void shim::tell_pollers_closing(raw_socket s) {
    shut_down_sockets &registry = shut_down_registry();
    checked_lock hold(registry.lock);
    if (!registry.shut.empty())
        registry.shut.erase(s);
    // The socket's handle may be another socket's once it is closed: that
    // one is not associated with any port, and its watches are its own.
    for (poller_state *state : registry.pollers) {
        checked_lock hold_poller(state->lock);
        auto found = state->sockets.find(s);
        if (found != state->sockets.end()) {
            // Closing cancels the receive; its completion is passed over.
            if (found->second.reading != nullptr)
                end_reading(found->second, false);
            state->sockets.erase(found);
        }
        state->writable.erase(s);
    }
}

poller_core::poller_core(std::unique_ptr<poller_state> state) : state_(std::move(state)) {}
poller_core::poller_core(poller_core &&) noexcept = default;
poller_core &poller_core::operator=(poller_core &&) noexcept = default;
poller_core::~poller_core() = default;

os::result<poller_core> poller_core::open() {
    auto state = std::make_unique<poller_state>();
    // One thread takes the completions, and only it.
    state->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (state->port == nullptr)
        return os::system_error(static_cast<int>(GetLastError()));
    return poller_core(std::move(state));
}

os::result<void> poller_core::watch(const socket &s, readiness want, void *waiter) {
    poller_state &state = *state_;
    SOCKET sock = to_socket(s);
    if (want == readiness::readable) {
        checked_lock hold(state.lock);
        return watch_readable(state, sock, waiter);
    }
    {
        checked_lock hold(state.lock);
        if (auto found = state.sockets.find(sock);
            found != state.sockets.end() && found->second.reading != nullptr)
            end_reading(found->second, true);
        // A socket watched already is watched anew, as epoll re-arms it.
        state.writable.insert_or_assign(sock, writable_watch{waiter});
        if (os::result<void> woken = wake(state); !woken) {
            // A round that is not woken would not see this socket until its
            // time is up: better no watch than a late one.
            state.writable.erase(sock);
            return woken;
        }
    }
    // Asked after the watch is in place, so that a shut-down under way
    // either finds the watch or is found here.
    if (was_shut_down(sock)) {
        checked_lock hold(state.lock);
        hand_shut_down(state, sock);
    }
    return {};
}

void poller_core::forget(const socket &s) {
    poller_state &state = *state_;
    SOCKET sock = to_socket(s);
    checked_lock hold(state.lock);
    if (auto found = state.sockets.find(sock);
        found != state.sockets.end() && found->second.reading != nullptr)
        end_reading(found->second, true);
    state.writable.erase(sock);
}

namespace {

// The writable watches whose sockets have room, or were shut down here,
// to state.handed, their watches over. False when none is on.
bool poll_writable(poller_state &state) REQUIRES(state.lock) {
    if (state.writable.empty())
        return false;
    state.polled.clear();
    for (auto it = state.writable.begin(); it != state.writable.end();) {
        if (it->second.shut) {
            state.handed.push_back(it->second.waiter);
            it = state.writable.erase(it);
            continue;
        }
        state.polled.push_back(WSAPOLLFD{it->first, POLLWRNORM, 0});
        ++it;
    }
    if (state.polled.empty() ||
        WSAPoll(state.polled.data(), static_cast<ULONG>(state.polled.size()), 0) <= 0)
        return !state.writable.empty();
    for (const WSAPOLLFD &polled : state.polled) {
        if (polled.revents == 0)
            continue;
        auto found = state.writable.find(polled.fd);
        // A socket closed while watched has nobody left to tell.
        if ((polled.revents & POLLNVAL) == 0)
            state.handed.push_back(found->second.waiter);
        state.writable.erase(found);
    }
    return !state.writable.empty();
}

// What the port gave: the live watches' waiters to state.handed, and the
// nodes whose completions are all in to the pool.
void take_completions(poller_state &state, ULONG n) REQUIRES(state.lock) {
    for (ULONG i = 0; i < n; i++) {
        OVERLAPPED *overlapped = state.completions[i].lpOverlapped;
        if (overlapped == nullptr) {
            state.woken = false;
            continue;
        }
        auto *node = reinterpret_cast<watch_node *>(overlapped);
        if (node->waiter != nullptr) {
            state.handed.push_back(node->waiter);
            node->waiter = nullptr;
            auto found = state.sockets.find(node->sock);
            if (found != state.sockets.end() && found->second.reading == node)
                found->second.reading = nullptr;
        }
        if (--node->completions_due == 0)
            state.free_nodes.push_back(node);
    }
}

} // namespace

void poller_core::wait(int ms, function_ref<void(void *waiter)> ready) {
    poller_state &state = *state_;
    state.handed.clear();
    int64_t deadline = os::clock_ms() + (ms < 0 ? 0 : ms);
    for (;;) {
        bool polling_writable;
        {
            checked_lock hold(state.lock);
            polling_writable = poll_writable(state);
            state.sleeping = state.handed.empty();
        }
        int64_t left = ms < 0 ? -1 : std::max<int64_t>(deadline - os::clock_ms(), 0);
        DWORD timeout = !state.handed.empty() ? 0 : left < 0 ? INFINITE : static_cast<DWORD>(left);
        if (polling_writable)
            timeout = std::min(timeout, writable_poll_ms);
        ULONG n = 0;
        bool took = GetQueuedCompletionStatusEx(state.port, state.completions.data(),
                                                completions_at_once, &n, timeout, FALSE);
        DWORD error = took ? 0 : GetLastError();
        {
            checked_lock hold(state.lock);
            state.sleeping = false;
            if (took)
                take_completions(state, n);
        }
        if (!took && error != WAIT_TIMEOUT)
            // Not a wait that ran out, and one at once again might spin.
            os::sleep_ms(static_cast<int>(std::min<DWORD>(timeout, 10)));
        if (!state.handed.empty() || left == 0)
            break;
    }
    for (void *waiter : state.handed)
        ready(waiter);
}

} // namespace net
