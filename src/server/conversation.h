// One client's conversation: the file name, the symbol, the answer.
#pragma once

#include "server/online_users.h"

// The longest a receive or a send waits for its client: a client that sends
// nothing, or vanishes without a word, gives its thread back after this.
// Long enough for a person typing at a terminal client.
constexpr int client_wait_ms = 60 * 1000;

// Thread routine: logs the client's arrival with its host name, leads the
// whole conversation, then the client leaves, the departure is logged and
// the socket closed.
void serve_client(client_on_line client);

// Ends a client that never got a thread of its own: logs its arrival, it
// leaves, logs the departure and closes the socket.
void end_client(client_on_line client);
