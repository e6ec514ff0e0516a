// Where a conversation waits for its client without a thread: its socket is
// watched by the platform's poller, its deadline kept in a heap, and when
// either comes the conversation is resumed on the work pool. One thread
// waits on the poller for all of them.
#pragma once

#include "platform/net.h"
#include "platform/poller.h"
#include "server/work_threads.h"

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace server {

// The longest a receive or a send waits for its client: a client that sends
// nothing, or vanishes without a word, is let go after this. Long enough
// for a person typing at a terminal client.
constexpr int client_wait_ms = 60 * 1000;

enum class wait_outcome : uint8_t {
    ready,     // the socket is ready (or the peer closed, or it was shut down)
    timed_out, // the time ran out first
    failed,    // the poller could not watch the socket (short of memory)
};

struct client_waits_state;

// A conversation parked until its socket is ready or its time runs out. It
// lies in the conversation's frame while it waits; the waiting thread alone
// hands it back.
struct parked_wait {
    const net::socket *sock = nullptr;
    std::coroutine_handle<> conversation;
    int64_t deadline_ms = 0;
    size_t heap_index = 0; // its place among the deadlines, while parked
    wait_outcome outcome = wait_outcome::failed;
};

class client_waits {
  public:
    // Starts no thread yet: start does.
    explicit client_waits(work_pool &pool);
    ~client_waits();
    client_waits(const client_waits &) = delete;
    client_waits &operator=(const client_waits &) = delete;

    // Opens the poller and starts the thread that waits on it; false, with
    // the system's error, when either cannot be had.
    os::result<void> start();

    // What a conversation awaits: until s is ready for want, for at most ms.
    // The conversation is resumed on the pool, or at once when the wait
    // fails.
    class wait {
      public:
        wait(client_waits &waits, const net::socket &s, net::readiness want, int ms)
            : waits_(waits), want_(want), ms_(ms) {
            parked_.sock = &s;
        }
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> conversation) {
            parked_.conversation = conversation;
            return waits_.park(parked_, want_, ms_);
        }
        wait_outcome await_resume() const noexcept { return parked_.outcome; }

      private:
        client_waits &waits_;
        net::readiness want_;
        int ms_;
        parked_wait parked_;
    };

    wait until(const net::socket &s, net::readiness want, int ms) { return {*this, s, want, ms}; }

    // How many conversations are parked now.
    size_t parked() const;

  private:
    // True when parked: the conversation is resumed later, maybe before
    // this returns. False when it cannot be (outcome failed).
    bool park(parked_wait &p, net::readiness want, int ms);

    std::unique_ptr<client_waits_state> state_;
};

} // namespace server
