// The threads that clients are served on. A client is handed straight to a
// thread that waits for one; only when none waits is a thread started for
// it, by a starter thread, so that the accepting thread never waits for a
// thread to start. A thread whose client has gone waits a while for the
// next one instead of ending.
#pragma once

#include "server/online_users.h"

#include <functional>

namespace server {

// What serves a client, with what it needs of the server: the pool keeps it
// as long as the process runs.
// The client is taken by reference to what the pool holds, not as a copy:
// each copy would lie on the stack of a thread that may wait long for its
// client, where a few dozen bytes more cost an idle client a page.
using client_routine = std::function<void(client_on_line &&client)>;

struct client_pool_state;

class client_pool {
  public:
    // Clients are served by routine, or when no thread can be had, ended by
    // no_thread.
    client_pool(client_routine routine, client_routine no_thread);
    client_pool(const client_pool &) = delete;
    client_pool &operator=(const client_pool &) = delete;

    // Runs routine(client) on a thread of its own, or, when no thread can be
    // had, no_thread(client) instead: exactly one of the two, maybe at once,
    // maybe later on another thread.
    void serve(client_on_line client);

  private:
    // Never destroyed: the pool's threads wait on it for as long as the
    // process runs, and destroying a condition variable waits for its
    // waiters.
    client_pool_state &state_;
};

} // namespace server
