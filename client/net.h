// The few socket calls the client makes. Each platform has one file that
// implements these (net_posix.cpp here), so the rest of the client never sees
// a socket API.
#pragma once

#include <cstddef>
#include <cstdint>

// Wide enough for a Winsock SOCKET as well as a POSIX descriptor.
using net_socket = std::intptr_t;
constexpr net_socket net_invalid = -1;

constexpr int net_ok = 0;
constexpr int net_err = -1;
constexpr int net_timeout = -2;

// Once per process, before any other call.
int net_init(char *err, size_t err_size);

// Resolves host and connects to one of its addresses within wait_ms. The
// socket is then blocking. Returns net_invalid with the reason in err.
net_socket net_connect(const char *host, int port, int wait_ms, char *err, size_t err_size);

// Sends all len bytes, or fails with the reason in err.
int net_send_all(net_socket s, const void *buf, size_t len, char *err, size_t err_size);

// Waits up to wait_ms (-1: no limit) for bytes, then receives at most len.
// Returns the count, 0 when the peer has closed, net_timeout or net_err.
long net_recv(net_socket s, void *buf, size_t len, int wait_ms, char *err, size_t err_size);

void net_close(net_socket s);
