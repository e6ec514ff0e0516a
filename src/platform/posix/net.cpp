// Sockets on Linux and other POSIX systems: what is not shared with Windows
// in bsd_socket.cpp.
#include "bsd_socket.h"

#include "platform/thread.h"
#include "retry.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int fd_of(const net::socket &s) {
    return static_cast<int>(s.get());
}

// A call's count of bytes, or the error it left in errno.
os::result<size_t> bytes_or_error(ssize_t n) {
    if (n < 0)
        return os::system_error(errno);
    return static_cast<size_t>(n);
}

} // namespace

namespace net {

void close_native(native_socket s) {
    close(static_cast<int>(s));
}

os::result<void> start() {
    return {};
}

void allow_address_reuse(const socket &s) {
    int on = 1;
    setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

os::result<accepted> accept(const socket &listener) {
    sockaddr_storage client_addr{}; // an inherited listener may be IPv6
    socklen_t client_addr_size = 0;
    socket sock(os::posix::retry_on_eintr([&] {
        client_addr_size = sizeof client_addr;
        return accept4(fd_of(listener), reinterpret_cast<sockaddr *>(&client_addr),
                       &client_addr_size, SOCK_CLOEXEC);
    }));
    if (!sock)
        return os::system_error(errno);
    return accepted{std::move(sock), shim::peer_address(client_addr)};
}

namespace {

void set_wait(int fd, int option, int ms) {
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &wait, sizeof wait);
}

} // namespace

// Connections inherit the listening socket's time-outs. accept() heeds the
// receive time-out too, and then fails with EAGAIN, which is a retry.
void set_receive_wait(const socket &s, int ms) {
    set_wait(fd_of(s), SO_RCVTIMEO, ms);
}

void set_send_wait(const socket &s, int ms) {
    set_wait(fd_of(s), SO_SNDTIMEO, ms);
}

bool peer_gone(const socket &s) {
    pollfd p{fd_of(s), POLLRDHUP, 0};
    return os::posix::retry_on_eintr([&] { return poll(&p, 1, 0); }) == 1 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

// One receive with flags; an empty span receives nothing, and an
// interrupted call is made again.
long recv_with(const socket &s, std::span<char> into, int flags) {
    if (into.empty())
        return 0;
    return os::posix::retry_on_eintr(
        [&] { return ::recv(fd_of(s), into.data(), into.size(), flags); });
}

// A send that ran out of time (see set_send_wait) ends the connection both
// ways, so that every later call on it fails at once, as after a reset,
// instead of waiting its own full time again.
os::result<size_t> send_with(const socket &s, std::string_view bytes, int flags) {
    ssize_t n = os::posix::retry_on_eintr(
        [&] { return ::send(fd_of(s), bytes.data(), bytes.size(), flags | MSG_NOSIGNAL); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        shutdown(fd_of(s), SHUT_RDWR);
        return os::system_error(ETIMEDOUT);
    }
    return bytes_or_error(n);
}

} // namespace

os::result<size_t> recv(const socket &s, std::span<char> into) {
    long n = recv_with(s, into, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return std::make_error_code(std::errc::timed_out);
    return bytes_or_error(n);
}

os::result<size_t> recv_arrived(const socket &s, std::span<char> into) {
    long n = recv_with(s, into, MSG_DONTWAIT);
    return bytes_or_error(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n);
}

os::result<size_t> send(const socket &s, std::string_view bytes) {
    return send_with(s, bytes, 0);
}

os::result<size_t> send_last(const socket &s, std::string_view bytes) {
    return send_with(s, bytes, MSG_MORE);
}

os::result<size_t> try_recv(const socket &s, std::span<char> into) {
    return bytes_or_error(recv_with(s, into, MSG_DONTWAIT));
}

os::result<size_t> try_send(const socket &s, std::string_view bytes, bool last) {
    int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (last ? MSG_MORE : 0);
    return bytes_or_error(os::posix::retry_on_eintr(
        [&] { return ::send(fd_of(s), bytes.data(), bytes.size(), flags); }));
}

shim::raw_socket shim::raw(const socket &s) {
    return fd_of(s);
}

os::result<void> shim::set_blocking(raw_socket fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return os::system_error(errno);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) != 0)
        return os::system_error(errno);
    return {};
}

os::result<shim::connect_start> shim::start_connect(raw_socket fd, const sockaddr *to,
                                                    address_size size) {
    if (::connect(fd, to, size) == 0)
        return connect_start::connected;
    // A connect that a signal cut short goes on by itself, as one that would
    // have waited does; made again, it would only fail with EALREADY. So it
    // is the one call here that is waited for, not retried, after EINTR.
    if (errno == EINPROGRESS || errno == EINTR)
        return connect_start::under_way;
    return os::system_error(errno);
}

os::result<shim::readiness> shim::wait_until(raw_socket fd, bool for_writing, int ms) {
    int64_t deadline = os::clock_ms() + ms;
    pollfd p{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    // A wait that a signal cut short goes on for what is left of it.
    int ready = os::posix::retry_on_eintr([&] {
        int64_t left = deadline - os::clock_ms();
        return poll(&p, 1, ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(left, 0)));
    });
    if (ready < 0)
        return os::system_error(errno);
    return ready > 0 ? readiness::ready : readiness::timed_out;
}

long shim::unread_bytes(raw_socket fd) {
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 ? unread : 0;
}

connect_failure shim::resolve_failure(int code) {
    // A system error is told by errno, not by the resolver's code (and
    // glibc's resolver codes are negative: never errno values).
    if (code == EAI_SYSTEM)
        return {connect_failure::step::resolve, os::system_error(errno)};
    return {connect_failure::step::resolve, {code, os::resolver_category()}};
}

} // namespace net
