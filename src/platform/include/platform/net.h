// Sockets: TCP for the server and the client, peer addresses and names.
// Every call that a signal can interrupt is retried inside. It knows
// sockets, not what is said over them.
#pragma once

#include "platform/handle.h"
#include "platform/result.h"
#include "util/cstring_view.h"
#include "util/fixed_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace net {

// Wide enough for a POSIX descriptor and for a Windows SOCKET alike.
using native_socket = intptr_t;
constexpr native_socket invalid_native_socket = -1;

void close_native(native_socket s);

// A socket of its own: closed when it goes, moved but never copied.
using socket = handle::unique<native_socket, invalid_native_socket, close_native>;

// A peer's address. IPv6 peers come only through a listener that a service
// manager handed over; IPv4 peers of such a listener are IPv4 addresses here.
struct address {
    enum class kind : uint8_t { none, ipv4, ipv6 };
    kind family = kind::none;
    std::array<uint8_t, 16> bytes{}; // network byte order; IPv4 in the first 4
    friend bool operator==(const address &, const address &) = default;
};

// An address as people write it: dotted decimal for IPv4, hex groups with
// the longest run of zeros shortened to :: for IPv6 (at most 45 characters,
// the IPv6 form with an IPv4 address at its end).
using address_text = fixed_text<45>;
address_text to_text(const address &peer);

// A host name as long as a resolver gives (NI_MAXHOST, with room to spare).
using host_name_text = fixed_text<1100>;

// The peer's registered host name, cut to fit; "" when it has none (never
// the number). May wait for a resolver.
host_name_text host_name(const address &peer);

// Brings the socket layer up.
os::result<void> start();

// ---- the server's side ----------------------------------------------------

os::result<socket> tcp_socket();

// Lets a restarted server bind while old connections linger, without letting
// a second live server share the port.
void allow_address_reuse(const socket &s);

os::result<void> bind_any_ipv4(const socket &s, uint16_t port);

// Binds s to 127.0.0.1 at a port that the system picks, and gives that
// port: for a process that talks to itself, which no other machine must
// reach and whose port nobody has to know beforehand.
os::result<uint16_t> bind_loopback_ipv4(const socket &s);

os::result<void> listen(const socket &s, int backlog);

struct accepted {
    socket sock;
    address peer;
};
// A connection from the listener's queue. On Windows it is non-blocking, as
// no single call there can be told not to wait: try_recv and try_send are
// the calls for it, and a recv or send on it fails at once where it would
// wait.
os::result<accepted> accept(const socket &listener);

enum class accept_failure {
    retry,    // the failed connection is gone; accept again at once
    back_off, // out of descriptors or memory; accept again after a pause
    fatal,    // the listening socket itself is broken
};
accept_failure sort_accept_error(std::error_code error);

// How long each receive, or each send, on s waits at most from now on (0:
// no limit). Connections accepted from a listener start with its waits.
void set_receive_wait(const socket &s, int ms);
void set_send_wait(const socket &s, int ms);

// Waits up to ms for a client to accept (or an error that accept will
// tell); false when none came in time.
bool wait_for_client(const socket &listener, int ms);

// True when the peer has closed its side of the connection or reset it:
// nothing it sends can arrive any more. Never waits.
bool peer_gone(const socket &s);

// One receive: the bytes that arrived, 0 when the peer closed (or into is
// empty). One that runs out of time (set_receive_wait) fails with
// std::errc::timed_out and leaves the connection as it was.
os::result<size_t> recv(const socket &s, std::span<char> into);

// A receive that never waits: what has arrived, up to into's size; 0 when
// nothing has (or the peer closed).
os::result<size_t> recv_arrived(const socket &s, std::span<char> into);

// One send: the bytes sent. Never raises a signal when the peer is gone.
// One that runs out of time (set_send_wait) ends the connection both ways,
// so that every later call on it fails at once, as after a reset.
os::result<size_t> send(const socket &s, std::string_view bytes);

// The last send before closing, as send, except that the bytes may wait to
// leave with the close, in one packet with it.
os::result<size_t> send_last(const socket &s, std::string_view bytes);

// ---- waiting on a poller instead of a thread (platform/poller.h) -----------

// A receive that never waits: the bytes that have arrived, up to into's
// size, 0 when the peer closed (or into is empty); fails with
// std::errc::operation_would_block when nothing has arrived yet.
os::result<size_t> try_recv(const socket &s, std::span<char> into);

// A send that never waits: the bytes the system took, maybe fewer than all;
// fails with std::errc::operation_would_block when it has room for none.
// Never raises a signal when the peer is gone. When last, the bytes may
// wait to leave with the close, in one packet with it (as send_last).
os::result<size_t> try_send(const socket &s, std::string_view bytes, bool last = false);

// The first step of closing after the last reply (see close_after_reply):
// shuts down the sending side, which sends a held last answer out. True
// when input is waiting unread, so that closing now would reset the
// connection: the caller then reads and discards what arrives (try_recv)
// until the peer closes or a while has passed, and closes.
bool shut_down_sending(const socket &s);

// Ends the connection both ways without closing the socket, from any
// thread: a receive or send that waits on it on another thread returns at
// once, as after the peer closed. The caller keeps the socket open until
// then, so that its descriptor is not another connection's.
void shut_down(const socket &s);

// Closes a connection whose peer may still be sending: shuts down the sending
// side, then reads and discards what still arrives for at most drain_ms
// before closing. Closing with unread input would send a reset, and a peer
// may then drop the answer before it has read it.
void close_after_reply(socket s, int drain_ms);

// ---- the client's side ----------------------------------------------------

// Where connecting failed, and why: resolving fails with the resolver's
// error, or the system's when a call of the resolver's failed; the other
// steps with the system's.
struct connect_failure {
    enum class step { resolve, create, set_up, connect, time_out };
    step where;
    std::error_code error;
};

struct connection {
    socket sock;
    // The index of the address after the one connected, or -1 when there is
    // none: where a caller that the server at this address turns away tries
    // next.
    int next_address = -1;
};

// What connecting gave: a connected socket, or where and why it failed.
using connect_result = os::result<connection, connect_failure>;

// Resolves host and connects to one of its addresses within wait_ms, from
// the first_address'th the resolver gives (0: its first); the socket is
// then blocking.
connect_result connect_to(cstring_view host, uint16_t port, int wait_ms, int first_address = 0);

// Sends all of bytes.
os::result<void> send_all(const socket &s, std::string_view bytes);

// Waits up to wait_ms (-1: no limit) for bytes, then receives into.
// The bytes received, 0 when the peer closed; the error is
// std::errc::timed_out when none came in time.
os::result<size_t> recv_within(const socket &s, std::span<char> into, int wait_ms);

} // namespace net
