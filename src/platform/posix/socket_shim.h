// What the shared socket code needs to know of POSIX sockets: their headers,
// their handle, and the error codes that the two systems name differently.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace net::shim {

using raw_socket = int;
using address_size = socklen_t;
constexpr raw_socket invalid_raw_socket = -1;

constexpr int connect_in_progress = EINPROGRESS;
constexpr int connection_refused = ECONNREFUSED;
constexpr int shut_sending = SHUT_WR;
constexpr int shut_both = SHUT_RDWR;
// New sockets are never inherited by a program the process starts.
constexpr int socket_type_flags = SOCK_CLOEXEC;

inline int last_error() {
    return errno;
}

} // namespace net::shim
