// The threads that clients are served on. A client is handed straight to a
// thread that waits for one; only when none waits is a thread started for
// it, by a starter thread, so that the accepting thread never waits for a
// thread to start. A thread whose client has gone waits a while for the
// next one instead of ending.
#pragma once

#include "platform/net.h"

using client_routine = void (*)(net::accepted client);

// Runs routine(client) on a thread of its own, or, when no thread can be
// had, no_thread(client) instead: exactly one of the two, maybe at once,
// maybe later on another thread.
void client_threads_serve(client_routine routine, client_routine no_thread, net::accepted client);
