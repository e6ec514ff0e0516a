// The client's socket calls on Windows, over Windows Sockets 2.2.
#include "net.h"

// winsock2.h must come before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

namespace {

SOCKET to_socket(net_socket s) {
    return static_cast<SOCKET>(s);
}

// Winsock's own words for a code, in one line, with the code itself.
void describe(char *err, size_t err_size, const char *what, int code) {
    char text[256];
    DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' ||
                       text[len - 1] == '.'))
        len--;
    text[len] = '\0';
    if (len > 0)
        snprintf(err, err_size, "%s: %s (error %d)", what, text, code);
    else
        snprintf(err, err_size, "%s: error %d", what, code);
}

int set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0 ? 0 : -1;
}

// A plain connect() may wait a long time for an unreachable host; the
// non-blocking form lets the caller's bound hold.
SOCKET connect_one(const addrinfo *ai, ULONGLONG deadline, int wait_ms, char *err,
                   size_t err_size) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        describe(err, err_size, "cannot create a socket", WSAGetLastError());
        return INVALID_SOCKET;
    }
    if (set_blocking(s, false) != 0) {
        describe(err, err_size, "cannot set up the socket", WSAGetLastError());
        closesocket(s);
        return INVALID_SOCKET;
    }
    int saved = 0;
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        saved = WSAGetLastError();
        if (saved == WSAEWOULDBLOCK) {
            ULONGLONG now = GetTickCount64();
            long left = now < deadline ? static_cast<long>(deadline - now) : 0;
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval wait{left / 1000, (left % 1000) * 1000};
            int ready = select(0, nullptr, &writable, &failed, &wait);
            if (ready == 0) {
                snprintf(err, err_size, "no connection within %g s", wait_ms / 1000.0);
                closesocket(s);
                return INVALID_SOCKET;
            }
            if (ready < 0) {
                saved = WSAGetLastError();
            } else {
                // Windows reports a refused connect in the exception set.
                int len = sizeof saved;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&saved), &len) !=
                    0)
                    saved = WSAGetLastError();
            }
        }
    }
    if (saved != 0) {
        describe(err, err_size, "cannot connect", saved);
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (set_blocking(s, true) != 0) {
        describe(err, err_size, "cannot set up the socket", WSAGetLastError());
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace

int net_init(char *err, size_t err_size) {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        describe(err, err_size, "cannot start Windows Sockets", rc);
        return net_err;
    }
    return net_ok;
}

net_socket net_connect(const char *host, int port, int wait_ms, char *err, size_t err_size) {
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        describe(err, err_size, "cannot resolve host", rc);
        return net_invalid;
    }
    // A name may resolve to an address the server does not listen on (::1
    // beside 127.0.0.1); the next address may still answer.
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo *ai = list; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next)
        s = connect_one(ai, deadline, wait_ms, err, err_size);
    freeaddrinfo(list);
    return s == INVALID_SOCKET ? net_invalid : static_cast<net_socket>(s);
}

// Windows raises no signal for a send to a closed peer; the send just fails.
int net_send_all(net_socket s, const void *buf, size_t len, char *err, size_t err_size) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        int part = len < 0x40000000 ? static_cast<int>(len) : 0x40000000;
        int n = send(to_socket(s), p, part, 0);
        if (n <= 0) {
            describe(err, err_size, "send failed", WSAGetLastError());
            return net_err;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return net_ok;
}

long net_recv(net_socket s, void *buf, size_t len, int wait_ms, char *err, size_t err_size) {
    SOCKET sock = to_socket(s);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    int ready = select(0, &readable, nullptr, nullptr, wait_ms >= 0 ? &wait : nullptr);
    if (ready < 0) {
        describe(err, err_size, "waiting for the server failed", WSAGetLastError());
        return net_err;
    }
    if (ready == 0)
        return net_timeout;
    int part = len < 0x40000000 ? static_cast<int>(len) : 0x40000000;
    int n = recv(sock, static_cast<char *>(buf), part, 0);
    if (n < 0) {
        describe(err, err_size, "receive failed", WSAGetLastError());
        return net_err;
    }
    return n;
}

void net_close(net_socket s) {
    closesocket(to_socket(s));
}
