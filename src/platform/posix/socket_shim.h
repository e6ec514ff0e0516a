// What the shared socket code needs to know of POSIX sockets: their headers,
// their handle, and the error codes that the two systems name differently.
#pragma once

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>

namespace net::shim {

using raw_socket = int;
using address_size = socklen_t;
constexpr raw_socket invalid_raw_socket = -1;

constexpr int connection_refused = ECONNREFUSED;
constexpr int shut_sending = SHUT_WR;
constexpr int shut_both = SHUT_RDWR;
// New sockets are never inherited by a program the process starts.
constexpr int socket_type_flags = SOCK_CLOEXEC;

inline int last_error() {
    return errno;
}

// epoll reports a socket shut down on this side as readable by itself.
inline void tell_pollers_shut_down(raw_socket) {}

// accept's failures that end that connection only, besides those that both
// systems give (bsd_socket.cpp).
inline constexpr auto accept_retry_also = std::to_array<std::errc>({
    std::errc::operation_not_permitted, // refused by a firewall rule
    // Linux hands over errors pending on the new connection as accept's own.
    std::errc::protocol_error,
    std::errc::no_protocol_option,
    std::errc::network_unreachable,
    std::errc{EHOSTDOWN},
    std::errc{ENONET},
    std::errc::operation_not_supported,
});
// accept's failures for want of resources, besides those that both give.
inline constexpr auto accept_back_off_also =
    std::to_array<std::errc>({std::errc::too_many_files_open_in_system});

} // namespace net::shim
