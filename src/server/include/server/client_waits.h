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

    // A conversation's waits for its client: until the socket is ready for
    // want, for at most ms (co_await w.until(want, ms)). One lies in the
    // conversation's frame for all its waits, and each co_await holds only
    // a pointer to it, so that the frame holds one wait, not one for each
    // place it waits. The conversation is resumed on the poller's thread,
    // or at once when the wait cannot be made.
    class wait {
      public:
        wait(client_waits &waits, const net::socket &s) : waits_(waits) { parked_.sock = &s; }
        wait(const wait &) = delete;
        wait &operator=(const wait &) = delete;

        // The socket waited on from now: the same connection's, moved.
        void watch(const net::socket &s) { parked_.sock = &s; }

        struct awaited {
            wait *w;
            bool await_ready() const noexcept { return false; }
            bool await_suspend(std::coroutine_handle<> conversation) {
                w->parked_.conversation = conversation;
                return w->waits_.park(w->parked_, w->want_, w->ms_);
            }
            wait_outcome await_resume() const noexcept { return w->parked_.outcome; }
        };
        awaited until(net::readiness want, int ms) {
            want_ = want;
            ms_ = ms;
            return {this};
        }

      private:
        client_waits &waits_;
        net::readiness want_ = net::readiness::readable;
        int ms_ = 0;
        parked_wait parked_;
    };

    // Ends the thread that waits on the poller, and waits for it to end:
    // for a server that stops once its conversations are over, so that no
    // wait on the poller is left under way when the process ends (Wine
    // keeps the sockets of one, and the process with them).
    void stop();

    // How many conversations are parked now.
    size_t parked() const;

  private:
    // True when parked: the conversation is resumed later, maybe before
    // this returns. False when it cannot be (outcome failed).
    bool park(parked_wait &p, net::readiness want, int ms);

    std::unique_ptr<client_waits_state> state_;
};

} // namespace server
