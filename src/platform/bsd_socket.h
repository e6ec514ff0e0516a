// Inside the platform layer only: what the BSD-socket code shared by both
// systems (bsd_socket.cpp) asks of each system's own file, and what it
// gives them. socket_shim.h is the system's own, found on its include path.
#pragma once

#include "platform/net.h"
#include "socket_shim.h"

namespace net::shim {

raw_socket raw(const socket &s);

os::result<void> set_blocking(raw_socket s, bool blocking);

enum class connect_start { connected, under_way };
// Begins connecting the non-blocking socket s to the address: connected at
// once, or under way (wait_until tells for writing when it ends, SO_ERROR
// how), or failed.
os::result<connect_start> start_connect(raw_socket s, const sockaddr *to, address_size size);

enum class readiness { ready, timed_out };
// Waits up to ms (-1: no limit) until s can be read, or written when
// for_writing; a connect that failed counts as ready to write. A signal
// does not cut the wait short.
os::result<readiness> wait_until(raw_socket s, bool for_writing, int ms);

// Bytes that have arrived and are not read yet; 0 when that cannot be told.
long unread_bytes(raw_socket s);

// A resolver's failure code as the failure to report: some codes say only
// that a system call failed, and that call's own error is the one to tell.
connect_failure resolve_failure(int code);

// A peer's address as the system gives it; IPv4 peers of an IPv6 socket
// (::ffff:a.b.c.d) are the IPv4 peers they are.
address peer_address(const sockaddr_storage &from);

} // namespace net::shim
