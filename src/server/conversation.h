// One client's conversation: the file name, the symbol, the answer.
#pragma once

#include "platform/net.h"

// The longest a receive or a send waits for its client: a client that sends
// nothing, or vanishes without a word, gives its thread back after this.
// Long enough for a person typing at a terminal client.
constexpr int client_wait_ms = 60 * 1000;

// Thread routine: logs the client's arrival with its host name, leads the
// whole conversation, then logs the departure and closes the socket.
void serve_client(net::accepted client);

// Ends a client that never got a thread of its own: logs its arrival and
// departure, lowers the user count and closes the socket.
void end_client(net::accepted client);
