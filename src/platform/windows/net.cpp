// Sockets on Windows (Windows Sockets 2.2): what is not shared with POSIX in
// bsd_socket.cpp.
#include "bsd_socket.h"

#include "lengths.h"

using os::windows::part_of;

namespace {

SOCKET to_socket(const net::socket &s) {
    return static_cast<SOCKET>(s.get());
}

} // namespace

namespace net {

void close_native(native_socket s) {
    // Before the handle can be another socket's.
    shim::tell_pollers_closing(static_cast<SOCKET>(s));
    closesocket(static_cast<SOCKET>(s));
}

os::result<void> start() {
    WSADATA data;
    // A failed start-up returns its reason instead of leaving it where
    // WSAGetLastError looks.
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0)
        return os::system_error(rc);
    return {};
}

// Nothing to do here. Windows already lets a new listener bind while the old
// server's connections linger, and its SO_REUSEADDR means something else: any
// later socket that sets it may bind the same port and take connections away
// from a live server. SO_EXCLUSIVEADDRUSE would guard against that, but it
// also refuses the restart for as long as accepted connections of the old
// server are still winding down, which is the case this call is for.
void allow_address_reuse(const socket &) {}

namespace {

void set_wait(SOCKET s, int option, DWORD ms) {
    setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char *>(&ms), sizeof ms);
}

DWORD wait_of(SOCKET s, int option) {
    DWORD ms = 0;
    int len = sizeof ms;
    return getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char *>(&ms), &len) == 0 ? ms : 0;
}

} // namespace

void set_receive_wait(const socket &s, int ms) {
    set_wait(to_socket(s), SO_RCVTIMEO, static_cast<DWORD>(ms));
}

void set_send_wait(const socket &s, int ms) {
    set_wait(to_socket(s), SO_SNDTIMEO, static_cast<DWORD>(ms));
}

os::result<accepted> accept(const socket &listener) {
    sockaddr_storage client_addr{};
    int client_addr_size = sizeof client_addr;
    SOCKET client = ::accept(to_socket(listener), reinterpret_cast<sockaddr *>(&client_addr),
                             &client_addr_size);
    if (client == INVALID_SOCKET)
        return os::system_error(WSAGetLastError());
    // Windows does not promise that accepted sockets inherit the listener's
    // time-outs: each is given them as it is accepted.
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (DWORD ms = wait_of(to_socket(listener), option))
            set_wait(client, option, ms);
    socket sock(static_cast<native_socket>(client));
    // Windows has no flag that keeps one call from waiting, as MSG_DONTWAIT
    // does: try_recv and try_send need the socket itself non-blocking, and
    // setting it once here spares each of them a call.
    if (os::result<void> set = shim::set_blocking(client, false); !set)
        return set.error();
    return accepted{std::move(sock), shim::peer_address(client_addr)};
}

// Readable with nothing to read is the end of the peer's data; a reset
// fails the peek. Bytes still unread hide a close behind them: the peer
// then counts as present.
bool peer_gone(const socket &sock) {
    SOCKET s = to_socket(sock);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1)
        return false;
    char byte;
    return ::recv(s, &byte, 1, MSG_PEEK) <= 0;
}

namespace {

// A call's count of bytes, or the error it left for WSAGetLastError.
os::result<size_t> bytes_or_error(int n) {
    if (n == SOCKET_ERROR)
        return os::system_error(WSAGetLastError());
    return static_cast<size_t>(n);
}

} // namespace

os::result<size_t> recv(const socket &s, std::span<char> into) {
    if (into.empty())
        return size_t{0};
    int n = ::recv(to_socket(s), into.data(), part_of(into.size()), 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT)
        return std::make_error_code(std::errc::timed_out);
    return bytes_or_error(n);
}

os::result<size_t> recv_arrived(const socket &s, std::span<char> into) {
    if (into.empty())
        return size_t{0};
    u_long arrived = 0;
    if (ioctlsocket(to_socket(s), FIONREAD, &arrived) != 0)
        return bytes_or_error(SOCKET_ERROR);
    if (arrived == 0)
        return size_t{0};
    return recv(s, into.first(arrived < into.size() ? arrived : into.size()));
}

// Windows raises no signal for a send to a closed peer; the send just fails.
// One that ran out of time (see set_send_wait) ends the connection both
// ways, so that every later call on it fails at once, as after a reset,
// instead of waiting its own full time again.
os::result<size_t> send(const socket &s, std::string_view bytes) {
    int n = ::send(to_socket(s), bytes.data(), part_of(bytes.size()), 0);
    if (n != SOCKET_ERROR)
        return static_cast<size_t>(n);
    int error = WSAGetLastError();
    if (error == WSAETIMEDOUT)
        shutdown(to_socket(s), SD_BOTH);
    return os::system_error(error);
}

os::result<size_t> send_last(const socket &s, std::string_view bytes) {
    return send(s, bytes);
}

// Accepted sockets are non-blocking (see accept): these are the plain calls.
os::result<size_t> try_recv(const socket &s, std::span<char> into) {
    if (into.empty())
        return size_t{0};
    return bytes_or_error(::recv(to_socket(s), into.data(), part_of(into.size()), 0));
}

// Windows holds no bytes back for a later packet, so last changes nothing.
os::result<size_t> try_send(const socket &s, std::string_view bytes, bool) {
    return bytes_or_error(::send(to_socket(s), bytes.data(), part_of(bytes.size()), 0));
}

shim::raw_socket shim::raw(const socket &s) {
    return to_socket(s);
}

os::result<void> shim::set_blocking(raw_socket s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0)
        return os::system_error(WSAGetLastError());
    return {};
}

os::result<shim::connect_start> shim::start_connect(raw_socket s, const sockaddr *to,
                                                    address_size size) {
    if (::connect(s, to, size) == 0)
        return connect_start::connected;
    // A non-blocking connect that has begun says "would block" here.
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        return connect_start::under_way;
    return os::system_error(error);
}

// select() is not cut short by anything like a signal here.
os::result<shim::readiness> shim::wait_until(raw_socket s, bool for_writing, int ms) {
    fd_set wanted;
    fd_set failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    // Windows reports a refused connect in the exception set.
    int ready = for_writing ? select(0, nullptr, &wanted, &failed, ms >= 0 ? &wait : nullptr)
                            : select(0, &wanted, nullptr, nullptr, ms >= 0 ? &wait : nullptr);
    if (ready == SOCKET_ERROR)
        return os::system_error(WSAGetLastError());
    return ready > 0 ? readiness::ready : readiness::timed_out;
}

long shim::unread_bytes(raw_socket s) {
    u_long unread = 0;
    return ioctlsocket(s, FIONREAD, &unread) == 0 ? static_cast<long>(unread) : 0;
}

// getaddrinfo's codes are Winsock's (WSAHOST_NOT_FOUND and the like), which
// name the system's failures themselves.
connect_failure shim::resolve_failure(int code) {
    return {connect_failure::step::resolve, {code, os::resolver_category()}};
}

} // namespace net
