// What the shared socket code needs to know of Windows Sockets: their
// headers, their handle, and the error codes that the two systems name
// differently.
#pragma once

// winsock2.h must come before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <array>
#include <system_error>

namespace net::shim {

using raw_socket = SOCKET;
using address_size = int;
constexpr raw_socket invalid_raw_socket = INVALID_SOCKET;

constexpr int connection_refused = WSAECONNREFUSED;
constexpr int shut_sending = SD_SEND;
constexpr int shut_both = SD_BOTH;
// Winsock sockets are not inherited unless asked for.
constexpr int socket_type_flags = 0;

inline int last_error() {
    return WSAGetLastError();
}

// Neither a pending receive nor WSAPoll learns of a socket shut down on
// this side (under Wine, never), where epoll reports it readable: shut_down
// tells every poller itself, and a poller hands a watch of such a socket at
// once, until the socket is closed (poller.cpp). Closing tells them too,
// before the socket's handle can be another's.
void tell_pollers_shut_down(raw_socket s);
void tell_pollers_closing(raw_socket s);

// accept's failures that end that connection only, besides those that both
// systems give (bsd_socket.cpp).
inline constexpr auto accept_retry_also = std::to_array<std::errc>({
    // The connection was reset before it could be accepted.
    std::errc::connection_reset,
    std::errc::network_reset,
    // Wine's word for a queued connection that was reset: a listening
    // socket that is not listening gives WSAEINVAL instead.
    std::errc::not_connected,
    // The wait itself was cut short; the listening socket is fine.
    std::errc::operation_in_progress,
});
// accept's failures for want of resources, besides those that both give.
inline constexpr std::array<std::errc, 0> accept_back_off_also{};

} // namespace net::shim
