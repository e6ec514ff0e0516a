// How long the server waits on a client, and how a long wait costs the
// client's thread few stack pages.
#pragma once

#include "platform/net.h"
#include "platform/result.h"

#include <cstddef>
#include <span>

namespace server {

// The longest a receive or a send waits for its client: a client that sends
// nothing, or vanishes without a word, gives its thread back after this.
// Long enough for a person typing at a terminal client.
constexpr int client_wait_ms = 60 * 1000;

// Gives every connection accepted from listener from now on its waits:
// client_wait_ms for each send, and the first part of each receive's wait
// (receive_from_client waits the rest).
void limit_client_waits(const net::socket &listener);

// One receive from a client, waiting at most client_wait_ms for it. A
// receive that runs out of time ends the connection both ways, so that every
// later call on it fails at once, as after a reset.
os::result<size_t> receive_from_client(const net::socket &s, std::span<char> into);

} // namespace server
