// What the shared socket code needs to know of Windows Sockets: their
// headers, their handle, and the error codes that the two systems name
// differently.
#pragma once

// winsock2.h must come before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

namespace net::shim {

using raw_socket = SOCKET;
using address_size = int;
constexpr raw_socket invalid_raw_socket = INVALID_SOCKET;

// A non-blocking connect that has begun says "would block" here.
constexpr int connect_in_progress = WSAEWOULDBLOCK;
constexpr int connection_refused = WSAECONNREFUSED;
constexpr int shut_sending = SD_SEND;
constexpr int shut_both = SD_BOTH;
// Winsock sockets are not inherited unless asked for.
constexpr int socket_type_flags = 0;

inline int last_error() {
    return WSAGetLastError();
}

} // namespace net::shim
