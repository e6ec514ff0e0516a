// Readiness of many sockets, told to one thread: what lets a server hold a
// connection that waits for its peer without holding a thread for it.
//
// A socket is watched for one readiness at a time and told once: a watch
// that has been told, or forgotten, is over until the socket is watched
// again. Whoever waits (the waiter) is named by reference at the watch and
// handed back as it was when the socket is ready; it must stay where it is
// until then, or until the watch is forgotten.
//
// watch and forget may be called from any thread, wait from one thread only.
#pragma once

#include "platform/net.h"
#include "platform/result.h"
#include "util/function_ref.h"

#include <memory>

namespace net {

enum class readiness : uint8_t {
    readable, // bytes, the peer's close, a reset or an error to take
    writable, // room to send, or an error to take
};

struct poller_state; // each system's own

// The system's poller, which knows its waiters only as addresses.
class poller_core {
  public:
    // A poller, or why the system has none to give (out of descriptors).
    static os::result<poller_core> open();
    poller_core(poller_core &&) noexcept;
    poller_core &operator=(poller_core &&) noexcept;
    ~poller_core();

    os::result<void> watch(const socket &s, readiness want, void *waiter);
    void forget(const socket &s);
    void wait(int ms, function_ref<void(void *waiter)> ready);

  private:
    explicit poller_core(std::unique_ptr<poller_state> state);
    std::unique_ptr<poller_state> state_;
};

// A poller whose waiters are all of type Waiter.
template <class Waiter> class poller {
  public:
    static os::result<poller> open() {
        os::result<poller_core> core = poller_core::open();
        if (!core)
            return core.error();
        return poller(*std::move(core));
    }

    // From now until s is ready for want, or the watch is forgotten, or the
    // socket closed: then waiter is handed to one wait. Fails when the
    // system cannot watch s (short of memory); waiter is then never handed.
    // Forget s before closing it while it is watched: Windows drops the
    // watch of a closed socket only at the next wait, and a socket opened
    // in the meantime may have its handle, and be taken for it.
    os::result<void> watch(const socket &s, readiness want, Waiter &waiter) {
        return core_.watch(s, want, &waiter);
    }

    // Ends the watch on s, if any: its waiter is handed to no wait that
    // begins after this. Called on the waiting thread only, so that no wait
    // under way can still hand it.
    void forget(const socket &s) { core_.forget(s); }

    // Waits up to ms for watched sockets to be ready, and hands each ready
    // one's waiter to ready, on this thread. Returns after ms even when none
    // was, and may return sooner.
    void wait(int ms, function_ref<void(Waiter &)> ready) {
        core_.wait(ms, [&ready](void *waiter) { ready(*static_cast<Waiter *>(waiter)); });
    }

  private:
    explicit poller(poller_core core) : core_(std::move(core)) {}
    poller_core core_;
};

} // namespace net
