// The socket code that POSIX and Windows share: both speak BSD sockets, and
// what differs between them (handles, error codes, waiting, blocking) comes
// from each system's file through bsd_socket.h.
#include "bsd_socket.h"

#include "platform/thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>

namespace net {

namespace {

address ipv4_address(const void *network_order) {
    address a;
    a.family = address::kind::ipv4;
    memcpy(a.bytes.data(), network_order, 4);
    return a;
}

bool is_v4_mapped(const uint8_t *ipv6) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(ipv6, prefix, sizeof prefix) == 0;
}

os::result<socket> open_socket(int family, int type, int protocol) {
    shim::raw_socket s = ::socket(family, type | shim::socket_type_flags, protocol);
    if (s == shim::invalid_raw_socket)
        return os::system_error(shim::last_error());
    return socket(static_cast<native_socket>(s));
}

// How a call that returns 0 for success went.
os::result<void> outcome(int rc) {
    if (rc != 0)
        return os::system_error(shim::last_error());
    return {};
}

} // namespace

address shim::peer_address(const sockaddr_storage &from) {
    if (from.ss_family == AF_INET) {
        sockaddr_in ipv4;
        memcpy(&ipv4, &from, sizeof ipv4);
        return ipv4_address(&ipv4.sin_addr.s_addr);
    }
    sockaddr_in6 ipv6;
    memcpy(&ipv6, &from, sizeof ipv6);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&ipv6.sin6_addr);
    if (is_v4_mapped(bytes))
        return ipv4_address(bytes + 12);
    address peer;
    peer.family = address::kind::ipv6;
    memcpy(peer.bytes.data(), bytes, 16);
    return peer;
}

os::result<socket> tcp_socket() {
    return open_socket(AF_INET, SOCK_STREAM, 0);
}

os::result<void> bind_any_ipv4(const socket &s, uint16_t port) {
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_port = htons(port);
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return outcome(
        bind(shim::raw(s), reinterpret_cast<sockaddr *>(&local_addr), sizeof local_addr));
}

os::result<uint16_t> bind_loopback_ipv4(const socket &s) {
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    shim::address_size size = sizeof local_addr;
    auto *addr = reinterpret_cast<sockaddr *>(&local_addr);
    if (bind(shim::raw(s), addr, size) != 0 || getsockname(shim::raw(s), addr, &size) != 0)
        return os::system_error(shim::last_error());
    return ntohs(local_addr.sin_port);
}

os::result<void> listen(const socket &s, int backlog) {
    return outcome(::listen(shim::raw(s), backlog));
}

namespace {

bool is_one_of(std::error_code error, std::span<const std::errc> conditions) {
    return std::any_of(conditions.begin(), conditions.end(),
                       [&](std::errc condition) { return error == condition; });
}

} // namespace

// Over portable conditions; each system's category says which of its codes
// are which, and its shim adds the failures that only it gives.
accept_failure sort_accept_error(std::error_code error) {
    // The failed connection is gone, or the wait for it was cut short.
    static constexpr std::errc retry[] = {
        std::errc::interrupted,
        std::errc::resource_unavailable_try_again,
        std::errc::operation_would_block,
        std::errc::connection_aborted,
        std::errc::network_down,
        std::errc::host_unreachable,
        std::errc::timed_out,
    };
    static constexpr std::errc back_off[] = {
        std::errc::too_many_files_open,
        std::errc::no_buffer_space,
        std::errc::not_enough_memory,
    };
    if (is_one_of(error, retry) || is_one_of(error, shim::accept_retry_also))
        return accept_failure::retry;
    if (is_one_of(error, back_off) || is_one_of(error, shim::accept_back_off_also))
        return accept_failure::back_off;
    return accept_failure::fatal;
}

bool wait_for_client(const socket &listener, int ms) {
    // A wait that failed sends the caller to accept, which tells why.
    os::result<shim::readiness> ready = shim::wait_until(shim::raw(listener), false, ms);
    return !ready || *ready == shim::readiness::ready;
}

void shut_down(const socket &s) {
    shutdown(shim::raw(s), shim::shut_both);
    shim::tell_pollers_shut_down(shim::raw(s));
}

bool shut_down_sending(const socket &s) {
    // The shutdown sends a held last answer out with the FIN, before input
    // arriving later can turn the close into a reset. A client that has sent
    // no more than it was asked for is then closed at once; only unread input
    // makes a close reset the connection.
    return shutdown(shim::raw(s), shim::shut_sending) == 0 && shim::unread_bytes(shim::raw(s)) > 0;
}

void close_after_reply(socket s, int drain_ms) {
    if (!shut_down_sending(s))
        return;
    int64_t deadline = os::clock_ms() + drain_ms;
    char sink[4096];
    for (;;) {
        int64_t left = deadline - os::clock_ms();
        if (left <= 0)
            break;
        os::result<shim::readiness> ready =
            shim::wait_until(shim::raw(s), false, static_cast<int>(left));
        if (!ready || *ready != shim::readiness::ready)
            break;
        os::result<size_t> got = recv(s, sink);
        if (!got || *got == 0)
            break;
    }
}

host_name_text host_name(const address &peer) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    memcpy(&v4.sin_addr.s_addr, peer.bytes.data(), 4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    memcpy(&v6.sin6_addr, peer.bytes.data(), 16);
    bool ipv6 = peer.family == address::kind::ipv6;
    auto *addr = ipv6 ? reinterpret_cast<sockaddr *>(&v6) : reinterpret_cast<sockaddr *>(&v4);
    shim::address_size size = ipv6 ? sizeof v6 : sizeof v4;
    host_name_text name;
    std::span<char> room = name.room();
    if (getnameinfo(addr, size, room.data(), static_cast<shim::address_size>(room.size()), nullptr,
                    0, NI_NAMEREQD) == 0)
        name.commit(strnlen(room.data(), room.size()));
    return name;
}

address_text to_text(const address &peer) {
    char text[address_text::capacity + 1];
    int family = peer.family == address::kind::ipv6 ? AF_INET6 : AF_INET;
    if (!inet_ntop(family, peer.bytes.data(), text, sizeof text))
        return {};
    return address_text(text);
}

// ---- the client's side ----------------------------------------------------

namespace {

connect_failure failed(connect_failure::step where, std::error_code error) {
    return {where, error};
}

// How a connect that was under way, and is no longer, ended.
os::result<void> connect_outcome(shim::raw_socket s) {
    int error = 0;
    shim::address_size len = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len) != 0)
        return os::system_error(shim::last_error());
    if (error != 0)
        return os::system_error(error);
    return {};
}

// A plain connect() may wait minutes for an unreachable host; the
// non-blocking form lets the caller's bound hold. next_address is left to
// the caller, who knows the list.
connect_result connect_one(const addrinfo *ai, int64_t deadline) {
    using step = connect_failure::step;
    os::result<socket> opened = open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (!opened)
        return failed(step::create, opened.error());
    socket s = *std::move(opened);
    shim::raw_socket raw = shim::raw(s);
    if (os::result<void> set = shim::set_blocking(raw, false); !set)
        return failed(step::set_up, set.error());
    os::result<shim::connect_start> started =
        shim::start_connect(raw, ai->ai_addr, static_cast<shim::address_size>(ai->ai_addrlen));
    if (!started)
        return failed(step::connect, started.error());
    if (*started == shim::connect_start::under_way) {
        int64_t left = deadline - os::clock_ms();
        if (left <= 0)
            return failed(step::time_out, {});
        os::result<shim::readiness> ready = shim::wait_until(raw, true, static_cast<int>(left));
        if (!ready)
            return failed(step::connect, ready.error());
        if (*ready == shim::readiness::timed_out)
            return failed(step::time_out, {});
        if (os::result<void> ended = connect_outcome(raw); !ended)
            return failed(step::connect, ended.error());
    }
    if (os::result<void> set = shim::set_blocking(raw, true); !set)
        return failed(step::set_up, set.error());
    return connection{std::move(s)};
}

// Frees a getaddrinfo list when it goes.
struct addrinfo_deleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

} // namespace

connect_result connect_to(cstring_view host, uint16_t port, int wait_ms, int first_address) {
    int64_t deadline = os::clock_ms() + wait_ms;
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Not AI_ADDRCONFIG: a machine whose only network is its loopback would
    // then find no address at all for a name such as localhost.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), service, &hints, &found);
    if (rc != 0)
        return shim::resolve_failure(rc);
    std::unique_ptr<addrinfo, addrinfo_deleter> list(found);
    // A name may resolve to an address the server does not listen on (::1
    // beside 127.0.0.1); the next address may still answer.
    int index = 0;
    const addrinfo *ai = list.get();
    for (; ai != nullptr && index < first_address; ai = ai->ai_next)
        index++;
    // No address left to try.
    connect_result tried =
        failed(connect_failure::step::connect, os::system_error(shim::connection_refused));
    for (; ai != nullptr; ai = ai->ai_next, index++) {
        tried = connect_one(ai, deadline);
        if (tried) {
            tried->next_address = ai->ai_next ? index + 1 : -1;
            return tried;
        }
    }
    return tried;
}

os::result<void> send_all(const socket &s, std::string_view bytes) {
    while (!bytes.empty()) {
        os::result<size_t> sent = send(s, bytes);
        if (!sent)
            return sent.error();
        bytes.remove_prefix(*sent);
    }
    return {};
}

os::result<size_t> recv_within(const socket &s, std::span<char> into, int wait_ms) {
    os::result<shim::readiness> ready = shim::wait_until(shim::raw(s), false, wait_ms);
    if (!ready)
        return ready.error();
    if (*ready == shim::readiness::timed_out)
        return std::make_error_code(std::errc::timed_out);
    return recv(s, into);
}

} // namespace net
