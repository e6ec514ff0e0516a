// The platform layer on Linux and other POSIX systems.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Client threads hold a few small frames; their buffers live on the heap.
constexpr size_t client_thread_stack = 128 * 1024;

constexpr size_t vector_alignment = 64;

// The size and alignment of a transparent huge page on x86-64 and most
// arm64 kernels; elsewhere the request is declined and 4 KiB pages serve.
constexpr size_t huge_page = 2 * 1024 * 1024;

// A file that fits in the kernel's first readahead gains nothing from advice.
constexpr off_t readahead_worthwhile = 128 * 1024;

} // namespace

int net_start() {
    return 0;
}

void net_stop() {}

int net_last_error() {
    return errno;
}

net_socket net_tcp_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? net_invalid_socket : fd;
}

void net_allow_address_reuse(net_socket sock) {
    int on = 1;
    setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int net_bind_any_ipv4(net_socket sock, uint16_t port) {
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_port = htons(port);
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(static_cast<int>(sock), reinterpret_cast<sockaddr *>(&local_addr),
                sizeof local_addr) == 0
               ? 0
               : -1;
}

int net_listen(net_socket sock, int backlog) {
    return listen(static_cast<int>(sock), backlog) == 0 ? 0 : -1;
}

net_socket net_accept(net_socket sock, uint8_t peer[4]) {
    sockaddr_in6 client_addr{}; // an inherited listener may be IPv6
    socklen_t client_addr_size = sizeof client_addr;
    int fd = accept4(static_cast<int>(sock), reinterpret_cast<sockaddr *>(&client_addr),
                     &client_addr_size, SOCK_CLOEXEC);
    if (fd < 0)
        return net_invalid_socket;
    if (client_addr.sin6_family == AF_INET) {
        sockaddr_in ipv4;
        memcpy(&ipv4, &client_addr, sizeof ipv4);
        memcpy(peer, &ipv4.sin_addr.s_addr, 4);
        return fd;
    }
    // IPv4 clients of an IPv6 socket arrive as ::ffff:a.b.c.d. The log and
    // the name lookup know IPv4 only, so other IPv6 clients are turned away.
    if (IN6_IS_ADDR_V4MAPPED(&client_addr.sin6_addr)) {
        memcpy(peer, client_addr.sin6_addr.s6_addr + 12, 4);
        return fd;
    }
    close(fd);
    errno = ECONNABORTED;
    return net_invalid_socket;
}

accept_failure net_sort_accept_error(int error) {
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPERM: // refused by a firewall rule: that connection only
    // Linux hands over errors pending on the new connection as accept's own.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
        return accept_retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return accept_back_off;
    default:
        return accept_fatal;
    }
}

// Connections inherit the listening socket's time-outs. accept() heeds the
// receive time-out too, and then fails with EAGAIN, which is a retry.
void net_limit_waits(net_socket listener, int ms) {
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    setsockopt(static_cast<int>(listener), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(static_cast<int>(listener), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

bool net_peer_gone(net_socket sock) {
    pollfd p{static_cast<int>(sock), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

// A blocking call that ran out of time (see net_limit_waits) ends the
// connection both ways, so that every later call on it fails at once, as
// after a reset, instead of waiting its own full time again.
void end_if_timed_out(net_socket sock) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        shutdown(static_cast<int>(sock), SHUT_RDWR);
        errno = ETIMEDOUT;
    }
}

// One receive or send with flags; a zero length receives nothing, a negative
// one fails, and an interrupted call is made again.
long recv_with(net_socket sock, char *buf, long len, int flags) {
    if (len < 0)
        return -1;
    if (len == 0)
        return 0;
    ssize_t n;
    do {
        n = recv(static_cast<int>(sock), buf, static_cast<size_t>(len), flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && !(flags & MSG_DONTWAIT))
        end_if_timed_out(sock);
    return n;
}

long send_with(net_socket sock, const char *buf, long len, int flags) {
    if (len < 0)
        return -1;
    ssize_t n;
    do {
        n = send(static_cast<int>(sock), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        end_if_timed_out(sock);
    return n;
}

} // namespace

long net_recv(net_socket sock, char *buf, long len) {
    return recv_with(sock, buf, len, 0);
}

long net_recv_arrived(net_socket sock, char *buf, long len) {
    long n = recv_with(sock, buf, len, MSG_DONTWAIT);
    return n < 0 && len > 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n;
}

long net_send(net_socket sock, const char *buf, long len) {
    return send_with(sock, buf, len, 0);
}

long net_send_last(net_socket sock, const char *buf, long len) {
    return send_with(sock, buf, len, MSG_MORE);
}

void net_close(net_socket sock) {
    close(static_cast<int>(sock));
}

void net_close_after_reply(net_socket sock, int drain_ms) {
    int fd = static_cast<int>(sock);
    // The shutdown sends a held last answer out with the FIN, before input
    // arriving later can turn the close into a reset. A client that has sent
    // no more than it was asked for is then closed at once; only unread input
    // makes a close reset the connection.
    int unread = 0;
    if (shutdown(fd, SHUT_WR) == 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        int64_t deadline = clock_ms() + drain_ms;
        char sink[4096];
        for (;;) {
            int64_t left = deadline - clock_ms();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t n = recv(fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
    }
    close(fd);
}

void net_peer_name(const uint8_t peer[4], char *out, size_t out_size) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    memcpy(&addr.sin_addr.s_addr, peer, 4);
    if (getnameinfo(reinterpret_cast<sockaddr *>(&addr), sizeof addr, out,
                    static_cast<socklen_t>(out_size), nullptr, 0, NI_NAMEREQD) != 0)
        out[0] = '\0';
}

void net_dotted(const uint8_t peer[4], char *out) {
    if (!inet_ntop(AF_INET, peer, out, 16))
        out[0] = '\0';
}

namespace {

void *run_plain(void *routine) {
    reinterpret_cast<void (*)()>(routine)();
    return nullptr;
}

} // namespace

bool thread_run_detached(void (*routine)()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, client_thread_stack);
    pthread_t thread;
    bool started =
        pthread_create(&thread, &attr, run_plain, reinterpret_cast<void *>(routine)) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

void sleep_ms(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t clock_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

void (*end_handler)() = nullptr;
sigset_t end_signals;

// Signals arrive here as ordinary events, so ending may take locks and use
// stdio safely; no other thread ever sees them.
void *wait_for_end_signal(void *) {
    int sig = 0;
    while (sigwait(&end_signals, &sig) != 0) {
    }
    end_handler();
    signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached unless the signal was ignored by the parent
}

} // namespace

void process_prepare(void (*on_end)()) {
    // Opened in order, each takes the lowest free descriptor: the one closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR | O_NOCTTY);

    signal(SIGPIPE, SIG_IGN);

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    end_handler = on_end;
    sigemptyset(&end_signals);
    sigaddset(&end_signals, SIGINT);
    sigaddset(&end_signals, SIGTERM);
    sigaddset(&end_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
    pthread_t waiter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, client_thread_stack);
    if (pthread_create(&waiter, &attr, wait_for_end_signal, nullptr) != 0)
        pthread_sigmask(SIG_UNBLOCK, &end_signals, nullptr); // end as before, unflushed
    pthread_attr_destroy(&attr);
}

bool out_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int out_write(const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int file_open_read(const char *path, input_file *out, int64_t *size) {
    int fd;
    do {
        // Non-blocking so that opening a FIFO, refused below, never waits.
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    if (st.st_size > readahead_worthwhile)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *out = fd;
    *size = static_cast<int64_t>(st.st_size);
    return 0;
}

long file_read(input_file file, void *buf, size_t len) {
    ssize_t n;
    do {
        n = read(static_cast<int>(file), buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

void file_close(input_file file) {
    close(static_cast<int>(file));
}

// The C library keeps the stacks of ended threads for later ones, with every
// page they touched: an ending thread hands back the pages below its frame.
void memory_give_back_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    char here;
    // A page of room for the madvise call's own frame; what lies below is
    // unused and comes back zeroed if touched again.
    uintptr_t low = reinterpret_cast<uintptr_t>(base);
    uintptr_t high = (reinterpret_cast<uintptr_t>(&here) - 4096) & ~uintptr_t{4095};
    if (high > low)
        madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
}

void memory_give_back_heap() {
    malloc_trim(0);
}

void *memory_alloc_aligned(size_t size) {
    size_t rounded = (size + vector_alignment - 1) / vector_alignment * vector_alignment;
    return aligned_alloc(vector_alignment, rounded);
}

void memory_free_aligned(void *p) {
    free(p);
}

void *memory_alloc_huge(size_t size) {
    if (size > huge_page)
        return nullptr;
    // Twice the size, then what lies outside the aligned middle is unmapped.
    void *got =
        mmap(nullptr, 2 * huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED)
        return nullptr;
    auto start = reinterpret_cast<uintptr_t>(got);
    uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start)
        munmap(got, aligned - start);
    munmap(reinterpret_cast<void *>(aligned + huge_page), start + huge_page - aligned);
    madvise(reinterpret_cast<void *>(aligned), huge_page, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void memory_free_huge(void *p, size_t) {
    if (p)
        munmap(p, huge_page);
}

namespace {

// The first descriptor a service manager hands over (SD_LISTEN_FDS_START).
constexpr int first_inherited_fd = 3;

// A variable such as LISTEN_PID: decimal digits only, -1 for anything else.
long env_number(const char *name) {
    const char *text = getenv(name);
    if (!text || *text == '\0')
        return -1;
    long value = 0;
    for (; *text >= '0' && *text <= '9' && value < 100000000; text++)
        value = value * 10 + (*text - '0');
    return *text == '\0' ? value : -1;
}

int socket_option(int fd, int level, int name, int *value) {
    socklen_t len = sizeof *value;
    return getsockopt(fd, level, name, value, &len);
}

// Why the socket cannot serve, as an errno value; 0 when it can.
int unusable_listener(int fd) {
    int type = 0, domain = 0, protocol = 0, listening = 0, ipv6_only = 0;
    if (socket_option(fd, SOL_SOCKET, SO_TYPE, &type) != 0 ||
        socket_option(fd, SOL_SOCKET, SO_DOMAIN, &domain) != 0 ||
        socket_option(fd, SOL_SOCKET, SO_PROTOCOL, &protocol) != 0 ||
        socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening) != 0)
        return errno; // EBADF: nothing there; ENOTSOCK: a file or pipe
    if (domain != AF_INET && domain != AF_INET6)
        return EAFNOSUPPORT;
    if (type != SOCK_STREAM)
        return EPROTOTYPE;
    if (protocol != IPPROTO_TCP)
        return EPROTONOSUPPORT;
    // No IPv4 client could ever arrive: every client would be turned away.
    if (domain == AF_INET6 &&
        (socket_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, &ipv6_only) != 0 || ipv6_only))
        return EAFNOSUPPORT;
    if (!listening)
        return EINVAL; // what accept() says of it
    return 0;
}

} // namespace

int net_inherited_listener(net_socket *out) {
    long pid = env_number("LISTEN_PID");
    bool counted = getenv("LISTEN_FDS") != nullptr;
    long count = env_number("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // Meant for another process (a parent that did not clear them), or none.
    if (pid != static_cast<long>(getpid()) || !counted || count == 0)
        return 0;
    // A malformed count, or more sockets than the server could tell apart.
    if (count != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = first_inherited_fd;
    int why = unusable_listener(fd);
    if (why != 0) {
        errno = why;
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The accept loop waits in accept(); a non-blocking socket would spin.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *out = fd;
    return 1;
}

void service_ready() {
    const char *where = getenv("NOTIFY_SOCKET");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = where ? strlen(where) : 0;
    // A path, or '@' for a name in the abstract namespace.
    if (len < 2 || len > sizeof addr.sun_path || (where[0] != '/' && where[0] != '@'))
        return;
    memcpy(addr.sun_path, where, len);
    if (where[0] == '@')
        addr.sun_path[0] = '\0';
    auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    static const char ready[] = "READY=1";
    ssize_t sent;
    do {
        sent = sendto(fd, ready, sizeof ready - 1, MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr *>(&addr), addr_len);
    } while (sent < 0 && errno == EINTR);
    close(fd);
}
