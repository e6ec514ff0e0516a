// A yardstick for bench/idle: what holding an idle client costs a server
// that spends as little on one as it can. One thread and one epoll set; an
// idle connection is its socket, its place in the epoll set and a 16-byte
// record. The conversation is charcountd's, byte for byte, so that bench/idle
// and bench/compare run it as they run charcountd:
//
//   lean_server [PORT]    (666 unless told)
//
// It counts on its one thread, so one large file holds up everyone else:
// not a server to deploy. It keeps as many connections as its open-file
// limit allows, less one for the file being counted, so that bench/idle's
// limit just above N serves it as it serves charcountd; the rest wait in the
// listen queue.
#include "count/counter.h"
#include "protocol/protocol.h"
#include "util/fixed_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <string_view>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t default_port = 666;
constexpr int listen_backlog = 256; // charcountd's and its socket unit's

// As charcountd's receiver: room for a whole request, which a client
// usually sends in one or two pieces.
constexpr size_t read_ahead_size = 128;

enum class step : uint8_t {
    none, // no connection on this descriptor
    name_length,
    name_field,
    symbol_length,
    symbol_field,
    draining, // answered; reading until the client closes, so that closing resets nothing
};

// What a client that has sent something needs until it is answered. Made at
// its first bytes, so that a silent client costs none of it.
struct request {
    std::array<char, read_ahead_size> held{};
    size_t start = 0;
    size_t end = 0;
    bool ended = false; // the client closed, or a receive failed
    int expect = 0;     // the field's announced length
    // The name goes up to its first zero byte when opened, as a C string
    // would; a refusal names it whole, as charcountd's does.
    fixed_text<protocol::max_field> name;
};

struct connection {
    request *req;
    step at;
};
static_assert(sizeof(connection) == 16);

// One record per descriptor the open-file limit allows, found by the
// descriptor. Mapped rather than allocated zeroed, so that only the pages of
// records in use become resident and VmRSS grows with the clients held.
std::span<connection> make_table() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    size_t n = files.rlim_cur;
    void *at = mmap(nullptr, n * sizeof(connection), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED)
        return {};
    return {static_cast<connection *>(at), n};
}

struct server {
    int listener = -1;
    int ep = -1;
    bool accepting = true;
    std::span<connection> table;
    size_t connections = 0;
    size_t most_connections = 0;
};

// A prompt or an answer is short and meets a send buffer that the client has
// emptied by answering, so one send takes it whole; one that fails anyway
// leaves the client to notice, as charcountd's does.
void send_text(int fd, std::string_view text) {
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

void watch_listener(server &s, bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s.listener;
    epoll_ctl(s.ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s.listener, &ev);
    s.accepting = on;
}

void close_connection(server &s, int fd) {
    connection &c = s.table[static_cast<size_t>(fd)];
    delete c.req;
    c = {};
    close(fd);
    s.connections--;
    // A descriptor is free again for the next in the listen queue.
    if (!s.accepting)
        watch_listener(s, true);
}

void accept_clients(server &s) {
    for (;;) {
        // The last descriptor is the count's: a file that cannot be opened
        // would be answered as one that cannot be read.
        if (s.connections >= s.most_connections) {
            watch_listener(s, false);
            return;
        }
        int fd = accept4(s.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == ECONNABORTED || errno == EINTR)
                continue;
            // Out of descriptors or memory: the listen queue holds the rest
            // until a connection closes.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                watch_listener(s, false);
            return;
        }
        s.connections++;
        s.table[static_cast<size_t>(fd)] = {nullptr, step::name_length};
        send_text(fd, protocol::name_prompt);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(s.ep, EPOLL_CTL_ADD, fd, &ev);
    }
}

// What one receive of into.size() bytes gives charcountd's conversation at
// this moment: up to that many of the bytes held, nothing once the client
// has closed and all is taken. False when it would wait for more.
bool take(request &r, std::span<char> into, size_t &got) {
    got = 0;
    if (into.empty())
        return true;
    if (r.start == r.end)
        return r.ended;
    got = std::min(r.end - r.start, into.size());
    std::memcpy(into.data(), r.held.data() + r.start, got);
    r.start += got;
    return true;
}

// A length field's value, or false while it has not come.
bool take_length(request &r, int &length) {
    std::array<char, protocol::length_field_size> bytes{};
    size_t got = 0;
    if (!take(r, bytes, got))
        return false;
    protocol::field_length parsed = protocol::parse_length_field({bytes.data(), got});
    length = parsed ? static_cast<int>(*parsed) : -1; // -1: a field that never comes
    return true;
}

void answer(request &r, uint8_t symbol, int fd) {
    count::outcome result =
        count::in_file(r.name, symbol, [] { return true; }); // nobody else to ask
    if (result) {
        send_text(fd, protocol::make_answer(*result).view());
        return;
    }
    protocol::refusal why = count::failure_of(result.error()) == count::failure::cannot_open
                                ? protocol::refusal::cannot_open
                                : protocol::refusal::cannot_read;
    send_text(fd, protocol::make_refusal(why, r.name.view()).view());
}

// Answered or not, the conversation is over: the client reads up to the
// close, and what it still sends is read and dropped until it closes too.
void finish(server &s, int fd) {
    connection &c = s.table[static_cast<size_t>(fd)];
    bool ended = c.req->ended;
    delete c.req;
    c.req = nullptr;
    if (ended) {
        close_connection(s, fd);
        return;
    }
    shutdown(fd, SHUT_WR);
    c.at = step::draining;
}

// Takes the conversation as far as the bytes held allow.
void advance(server &s, int fd) {
    connection &c = s.table[static_cast<size_t>(fd)];
    request &r = *c.req;
    for (;;) {
        switch (c.at) {
        case step::name_length:
            if (!take_length(r, r.expect))
                return;
            // A negative length asks for a name that never comes: no symbol
            // prompt, straight to the symbol's field.
            c.at = r.expect < 0 ? step::symbol_length : step::name_field;
            break;
        case step::name_field: {
            size_t got = 0;
            if (!take(r, r.name.room().first(static_cast<size_t>(r.expect)), got))
                return;
            r.name.commit(got);
            if (got == static_cast<size_t>(r.expect))
                send_text(fd, protocol::symbol_prompt);
            c.at = step::symbol_length;
            break;
        }
        case step::symbol_length:
            if (!take_length(r, r.expect))
                return;
            if (r.expect < 0)
                return finish(s, fd);
            c.at = step::symbol_field;
            break;
        case step::symbol_field: {
            // Fewer bytes than announced still name a symbol: the first.
            std::array<char, protocol::max_field> field{};
            size_t got = 0;
            if (!take(r, std::span(field).first(static_cast<size_t>(r.expect)), got))
                return;
            if (got > 0)
                answer(r, static_cast<uint8_t>(field[0]), fd);
            return finish(s, fd);
        }
        case step::none:
        case step::draining:
            return;
        }
    }
}

void on_readable(server &s, int fd) {
    connection &c = s.table[static_cast<size_t>(fd)];
    if (c.at == step::draining) {
        std::array<char, 512> dropped;
        ssize_t n = recv(fd, dropped.data(), dropped.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            close_connection(s, fd);
        return;
    }
    if (c.at == step::none)
        return;
    bool fresh = !c.req;
    if (fresh)
        c.req = new request;
    request &r = *c.req;
    if (r.start > 0) {
        std::memmove(r.held.data(), r.held.data() + r.start, r.end - r.start);
        r.end -= r.start;
        r.start = 0;
    }
    // A full buffer is taken from before more is read: epoll tells again.
    if (r.end < r.held.size()) {
        ssize_t n = recv(fd, r.held.data() + r.end, r.held.size() - r.end, 0);
        if (n > 0)
            r.end += static_cast<size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            r.ended = true;
    }
    // Readiness reported for a descriptor that was closed and taken by a new
    // client in the same wakeup: that client has sent nothing yet.
    if (fresh && r.end == 0 && !r.ended) {
        delete c.req;
        c.req = nullptr;
        return;
    }
    advance(s, fd);
}

// Descriptors this process holds, inherited ones too: a parent may leave
// some open, and each takes a connection's place.
size_t open_descriptors() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own
}

int open_listener(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, listen_backlog) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    long port = argc > 1 ? strtol(argv[1], nullptr, 10) : default_port;
    if (argc > 2 || port <= 0 || port > 65535) {
        fprintf(stderr, "usage: lean_server [PORT]\n");
        return 2;
    }
    server s;
    s.table = make_table();
    s.listener = open_listener(static_cast<uint16_t>(port));
    if (s.listener < 0) {
        fprintf(stderr, "lean_server: cannot listen on 0.0.0.0:%ld: %s\n", port, strerror(errno));
        return 1;
    }
    s.ep = epoll_create1(EPOLL_CLOEXEC);
    if (s.table.empty() || s.ep < 0) {
        fprintf(stderr, "lean_server: %s\n", strerror(errno));
        return 1;
    }
    // Beside the connections: the descriptors open by now (the standard
    // streams, the listener, the epoll set, any inherited) and the file
    // being counted.
    size_t kept = std::max(open_descriptors(), static_cast<size_t>(s.ep) + 1) + 1;
    s.most_connections = s.table.size() > kept ? s.table.size() - kept : 0;
    watch_listener(s, true);
    std::array<epoll_event, 256> events;
    for (;;) {
        int n = epoll_wait(s.ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; i++) {
            int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == s.listener)
                accept_clients(s);
            else
                on_readable(s, fd);
        }
    }
}
