#include "net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

// A plain connect() may wait minutes for an unreachable host; the non-blocking
// form lets the caller's bound hold.
int connect_one(const addrinfo *ai, long long deadline, int wait_ms, char *err, size_t err_size) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        snprintf(err, err_size, "cannot create a socket: %s", strerror(errno));
        return -1;
    }
    if (set_blocking(fd, false) != 0) {
        snprintf(err, err_size, "cannot set up the socket: %s", strerror(errno));
        close(fd);
        return -1;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int saved = errno;
    if (rc != 0 && saved == EINPROGRESS) {
        for (;;) {
            long long left = deadline - now_ms();
            pollfd p{fd, POLLOUT, 0};
            int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                snprintf(err, err_size, "no connection within %g s", wait_ms / 1000.0);
                close(fd);
                return -1;
            }
            break;
        }
        socklen_t len = sizeof saved;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &saved, &len) != 0)
            saved = errno;
        rc = saved == 0 ? 0 : -1;
    }
    if (rc != 0) {
        snprintf(err, err_size, "cannot connect: %s", strerror(saved));
        close(fd);
        return -1;
    }
    if (set_blocking(fd, true) != 0) {
        snprintf(err, err_size, "cannot set up the socket: %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int net_init(char *, size_t) {
    return net_ok;
}

net_socket net_connect(const char *host, int port, int wait_ms, char *err, size_t err_size) {
    long long deadline = now_ms() + wait_ms;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        snprintf(err, err_size, "cannot resolve host: %s",
                 rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return net_invalid;
    }
    // A name may resolve to an address the server does not listen on (::1
    // beside 127.0.0.1); the next address may still answer.
    int fd = -1;
    for (const addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next)
        fd = connect_one(ai, deadline, wait_ms, err, err_size);
    freeaddrinfo(list);
    return fd < 0 ? net_invalid : fd;
}

int net_send_all(net_socket s, const void *buf, size_t len, char *err, size_t err_size) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        // MSG_NOSIGNAL: a peer that has gone away must give an error, not SIGPIPE.
        ssize_t n = send(static_cast<int>(s), p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            snprintf(err, err_size, "send failed: %s", strerror(errno));
            return net_err;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return net_ok;
}

long net_recv(net_socket s, void *buf, size_t len, int wait_ms, char *err, size_t err_size) {
    int fd = static_cast<int>(s);
    long long deadline = now_ms() + wait_ms;
    for (;;) {
        int left = -1;
        if (wait_ms >= 0) {
            long long l = deadline - now_ms();
            left = l > 0 ? static_cast<int>(l) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            snprintf(err, err_size, "poll failed: %s", strerror(errno));
            return net_err;
        }
        if (ready == 0)
            return net_timeout;
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(err, err_size, "receive failed: %s", strerror(errno));
            return net_err;
        }
        return static_cast<long>(n);
    }
}

void net_close(net_socket s) {
    close(static_cast<int>(s));
}
