// The platform layer on Linux and other POSIX systems.
#include "platform/platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Client threads hold a few small frames.
constexpr size_t client_thread_stack = 128 * 1024;

// A receive waits this long before its thread gives back the stack pages
// below its frame and goes on waiting for the rest of its time: a client
// that keeps its thread waiting long then costs it the fewest pages, and one
// that answers sooner costs no more system calls than before.
constexpr int quiet_after_ms = 1000;

// The whole of a receive's wait (limit_waits); set before any client thread
// starts.
int receive_wait_ms = 0;

// The lowest address of this thread's stack that is surely its own, for
// threads started by os::run_detached; 0 on any other thread.
thread_local uintptr_t stack_floor = 0;

constexpr size_t vector_alignment = 64;

// The size and alignment of a transparent huge page on x86-64 and most
// arm64 kernels; elsewhere the request is declined and 4 KiB pages serve.
constexpr size_t huge_page = 2 * 1024 * 1024;

// A file that fits in the kernel's first readahead gains nothing from advice.
constexpr off_t readahead_worthwhile = 128 * 1024;

int fd_of(const net::socket &s) {
    return static_cast<int>(s.get());
}

net::address ipv4_address(const void *network_order) {
    net::address a;
    a.family = net::address::kind::ipv4;
    memcpy(a.bytes.data(), network_order, 4);
    return a;
}

} // namespace

namespace net {

void close_native(native_socket s) {
    close(static_cast<int>(s));
}

bool start() {
    return true;
}

int last_error() {
    return errno;
}

std::string error_text(int error) {
    return strerror(error);
}

socket tcp_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return socket(fd < 0 ? invalid_native_socket : fd);
}

void allow_address_reuse(const socket &s) {
    int on = 1;
    setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool bind_any_ipv4(const socket &s, uint16_t port) {
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_port = htons(port);
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(fd_of(s), reinterpret_cast<sockaddr *>(&local_addr), sizeof local_addr) == 0;
}

bool listen(const socket &s, int backlog) {
    return ::listen(fd_of(s), backlog) == 0;
}

accepted accept(const socket &listener) {
    sockaddr_in6 client_addr{}; // an inherited listener may be IPv6
    socklen_t client_addr_size = sizeof client_addr;
    socket sock(accept4(fd_of(listener), reinterpret_cast<sockaddr *>(&client_addr),
                        &client_addr_size, SOCK_CLOEXEC));
    if (!sock)
        return {};
    if (client_addr.sin6_family == AF_INET) {
        sockaddr_in ipv4;
        memcpy(&ipv4, &client_addr, sizeof ipv4);
        return {std::move(sock), ipv4_address(&ipv4.sin_addr.s_addr)};
    }
    // IPv4 clients of an IPv6 socket arrive as ::ffff:a.b.c.d: they are
    // shown and looked up as the IPv4 clients they are.
    if (IN6_IS_ADDR_V4MAPPED(&client_addr.sin6_addr))
        return {std::move(sock), ipv4_address(client_addr.sin6_addr.s6_addr + 12)};
    address peer;
    peer.family = address::kind::ipv6;
    memcpy(peer.bytes.data(), client_addr.sin6_addr.s6_addr, 16);
    return {std::move(sock), peer};
}

accept_failure sort_accept_error(int error) {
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
        return accept_failure::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return accept_failure::back_off;
    default:
        return accept_failure::fatal;
    }
}

namespace {

void set_wait(int fd, int option, int ms) {
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &wait, sizeof wait);
}

} // namespace

// Connections inherit the listening socket's time-outs. accept() heeds the
// receive time-out too, and then fails with EAGAIN, which is a retry. The
// receive time-out inherited is the first part of the wait only (see
// recv_with).
void limit_waits(const socket &listener, int ms) {
    receive_wait_ms = ms;
    set_wait(fd_of(listener), SO_RCVTIMEO, ms > quiet_after_ms ? quiet_after_ms : ms);
    set_wait(fd_of(listener), SO_SNDTIMEO, ms);
}

bool peer_gone(const socket &s) {
    pollfd p{fd_of(s), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

// A blocking call that ran out of time (see limit_waits) ends the
// connection both ways, so that every later call on it fails at once, as
// after a reset, instead of waiting its own full time again.
void end_if_timed_out(const socket &s) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        shutdown(fd_of(s), SHUT_RDWR);
        errno = ETIMEDOUT;
    }
}

// Pages of the stack below the caller's frame are unused: a waiting thread
// keeps only those its frames are in. They come back zeroed when touched.
[[gnu::noinline]] void give_back_stack_below_here() {
    if (stack_floor == 0)
        return;
    char here;
    // Room for the call into madvise, whose return address must survive it;
    // the call itself runs no code on this stack.
    uintptr_t high = (reinterpret_cast<uintptr_t>(&here) - 256) & ~uintptr_t{4095};
    uintptr_t low = (stack_floor + 4095) & ~uintptr_t{4095};
    if (high > low)
        madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
}

ssize_t recv_retried(int fd, std::span<char> into, int flags) {
    ssize_t n;
    do {
        n = ::recv(fd, into.data(), into.size(), flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

// One receive or send with flags; an empty span receives nothing, and an
// interrupted call is made again.
long recv_with(const socket &s, std::span<char> into, int flags) {
    if (into.empty())
        return 0;
    int fd = fd_of(s);
    ssize_t n = recv_retried(fd, into, flags);
    // Quiet for the first part of the wait: the client may stay quiet for
    // long (an idle connection holds its thread), so the thread first gives
    // back what its deeper calls (the name lookup, the log) left on its
    // stack, then waits for the rest. Only a slow client pays for this.
    if (n < 0 && !(flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        receive_wait_ms > quiet_after_ms) {
        give_back_stack_below_here();
        set_wait(fd, SO_RCVTIMEO, receive_wait_ms - quiet_after_ms);
        n = recv_retried(fd, into, flags);
        // Data: the conversation goes on, and its next wait starts short.
        if (n > 0)
            set_wait(fd, SO_RCVTIMEO, quiet_after_ms);
    }
    if (n < 0 && !(flags & MSG_DONTWAIT))
        end_if_timed_out(s);
    return n;
}

long send_with(const socket &s, std::string_view bytes, int flags) {
    ssize_t n;
    do {
        n = ::send(fd_of(s), bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        end_if_timed_out(s);
    return n;
}

} // namespace

long recv(const socket &s, std::span<char> into) {
    return recv_with(s, into, 0);
}

long recv_arrived(const socket &s, std::span<char> into) {
    long n = recv_with(s, into, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n;
}

long send(const socket &s, std::string_view bytes) {
    return send_with(s, bytes, 0);
}

long send_last(const socket &s, std::string_view bytes) {
    return send_with(s, bytes, MSG_MORE);
}

void close_after_reply(socket s, int drain_ms) {
    int fd = fd_of(s);
    // The shutdown sends a held last answer out with the FIN, before input
    // arriving later can turn the close into a reset. A client that has sent
    // no more than it was asked for is then closed at once; only unread input
    // makes a close reset the connection.
    int unread = 0;
    if (shutdown(fd, SHUT_WR) == 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        int64_t deadline = os::clock_ms() + drain_ms;
        char sink[4096];
        for (;;) {
            int64_t left = deadline - os::clock_ms();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
    }
}

void shut_down(const socket &s) {
    shutdown(fd_of(s), SHUT_RDWR);
}

void host_name(const address &peer, std::span<char> out) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    memcpy(&v4.sin_addr.s_addr, peer.bytes.data(), 4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    memcpy(v6.sin6_addr.s6_addr, peer.bytes.data(), 16);
    bool ipv6 = peer.family == address::kind::ipv6;
    auto *addr = ipv6 ? reinterpret_cast<sockaddr *>(&v6) : reinterpret_cast<sockaddr *>(&v4);
    socklen_t size = ipv6 ? sizeof v6 : sizeof v4;
    if (getnameinfo(addr, size, out.data(), static_cast<socklen_t>(out.size()), nullptr, 0,
                    NI_NAMEREQD) != 0)
        out[0] = '\0';
}

address_text to_text(const address &peer) {
    address_text t;
    int family = peer.family == address::kind::ipv6 ? AF_INET6 : AF_INET;
    if (!inet_ntop(family, peer.bytes.data(), t.text, sizeof t.text))
        t.text[0] = '\0';
    return t;
}

// ---- the client's side ----------------------------------------------------

namespace {

bool set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// A plain connect() may wait minutes for an unreachable host; the
// non-blocking form lets the caller's bound hold.
socket connect_one(const addrinfo *ai, int64_t deadline, connect_failure *why) {
    using step = connect_failure::step;
    socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s) {
        *why = {step::create, errno};
        return {};
    }
    int fd = fd_of(s);
    if (!set_blocking(fd, false)) {
        *why = {step::set_up, errno};
        return {};
    }
    int error = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        for (;;) {
            int64_t left = deadline - os::clock_ms();
            pollfd p{fd, POLLOUT, 0};
            int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                *why = {step::time_out, 0};
                return {};
            }
            break;
        }
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
    }
    if (error != 0) {
        *why = {step::connect, error};
        return {};
    }
    if (!set_blocking(fd, true)) {
        *why = {step::set_up, errno};
        return {};
    }
    return s;
}

// Frees a getaddrinfo list when it goes.
struct addrinfo_deleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

} // namespace

socket connect_to(const char *host, uint16_t port, int wait_ms, connect_failure *why,
                  int *next_address) {
    int64_t deadline = os::clock_ms() + wait_ms;
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        // A system error is told by errno, not by the resolver's code (and
        // glibc's resolver codes are negative: never errno values).
        if (rc == EAI_SYSTEM)
            *why = {connect_failure::step::resolve_system, errno};
        else
            *why = {connect_failure::step::resolve, rc};
        return {};
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> list(found);
    // A name may resolve to an address the server does not listen on (::1
    // beside 127.0.0.1); the next address may still answer.
    int index = 0;
    const addrinfo *ai = list.get();
    for (; ai != nullptr && index < *next_address; ai = ai->ai_next)
        index++;
    *why = {connect_failure::step::connect, ECONNREFUSED}; // no address left to try
    for (; ai != nullptr; ai = ai->ai_next, index++) {
        if (socket s = connect_one(ai, deadline, why)) {
            *next_address = ai->ai_next ? index + 1 : -1;
            return s;
        }
    }
    return {};
}

std::string resolver_error_text(int error) {
    return gai_strerror(error);
}

bool send_all(const socket &s, std::string_view bytes) {
    while (!bytes.empty()) {
        long n = send_with(s, bytes, 0);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long recv_within(const socket &s, std::span<char> into, int wait_ms) {
    int64_t deadline = os::clock_ms() + wait_ms;
    for (;;) {
        int left = -1;
        if (wait_ms >= 0) {
            int64_t l = deadline - os::clock_ms();
            left = l > 0 ? static_cast<int>(l) : 0;
        }
        pollfd p{fd_of(s), POLLIN, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            return recv_timed_out;
        return recv_with(s, into, 0);
    }
}

} // namespace net

namespace os {

namespace {

void *run_plain(void *routine) {
    // The top of the stack holds the thread's descriptor, its thread-local
    // storage and the first frames, far less than this margin.
    constexpr uintptr_t top_margin = 16 * 1024;
    stack_floor =
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - client_thread_stack + top_margin;
    reinterpret_cast<void (*)()>(routine)();
    return nullptr;
}

// Started with a stack of the given size; false when no thread can be had.
bool start_detached(void *(*entry)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, client_thread_stack);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

} // namespace

bool run_detached(void (*routine)()) {
    return start_detached(run_plain, reinterpret_cast<void *>(routine));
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

void prepare_process(void (*on_end)()) {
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
    if (!start_detached(wait_for_end_signal, nullptr))
        pthread_sigmask(SIG_UNBLOCK, &end_signals, nullptr); // end as before, unflushed
}

bool out_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int64_t open_file_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return INT64_MAX;
    return static_cast<int64_t>(files.rlim_cur);
}

bool out_is_journal() {
    const char *names = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    int end = 0;
    struct stat out;
    if (!names || sscanf(names, "%llu:%llu%n", &device, &inode, &end) != 2 || names[end] != '\0' ||
        fstat(STDOUT_FILENO, &out) != 0)
        return false;
    return out.st_dev == device && out.st_ino == inode;
}

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

bool out_write(std::string_view bytes) {
    return write_all(STDOUT_FILENO, bytes);
}

bool err_write(std::string_view bytes) {
    return write_all(STDERR_FILENO, bytes);
}

void close_native(native_file f) {
    close(static_cast<int>(f));
}

namespace {

// The kernel's pseudo-filesystems, by the type fstatfs gives (linux/magic.h):
// their files are views of the kernel, not data.
constexpr unsigned long pseudo_filesystems[] = {
    0x9fa0,     // proc
    0x62656572, // sysfs
    0x64626720, // debugfs
    0x74726163, // tracefs
    0x27e0eb,   // cgroup
    0x63677270, // cgroup2
    0x73636673, // securityfs
    0xcafe4a11, // bpf
    0x6165676c, // pstore
    0xde5e81e4, // efivarfs
    0x62656570, // configfs
    0xf97cff8c, // selinuxfs
    0x43415d53, // smackfs
    0x65735543, // fusectl
    0x42494e4d, // binfmt_misc
};

bool on_pseudo_filesystem(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return true; // unknown: not counted
    for (unsigned long type : pseudo_filesystems)
        if (static_cast<unsigned long>(fs.f_type) == type)
            return true;
    return false;
}

// Names such as /proc/self/fd/1 open the file behind a descriptor, on
// whatever filesystem it lies.
bool is_own_output(const struct stat &st) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat out;
        if (fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino)
            return true;
    }
    return false;
}

} // namespace

int64_t file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int last_file_error() {
    return errno;
}

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

input_file input_file::open_regular(const char *path) {
    int fd;
    do {
        // Non-blocking so that opening a FIFO, refused below, never waits.
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return {};
    input_file file(fd, 0);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || on_pseudo_filesystem(fd) ||
        is_own_output(st)) {
        errno = EISDIR;
        return {};
    }
    if (st.st_size > readahead_worthwhile)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file.size_ = static_cast<int64_t>(st.st_size);
    return file;
}

long input_file::read(std::span<uint8_t> into) const {
    ssize_t n;
    do {
        n = ::read(static_cast<int>(f_.get()), into.data(), into.size());
    } while (n < 0 && errno == EINTR);
    return n;
}

namespace {

// The part of a view that this thread reads now, and where a fault in it
// returns to. Trivial, so that the signal handler may read it.
struct guarded_read {
    uintptr_t from;
    uintptr_t size;
    sigjmp_buf *back; // nullptr: no read is guarded on this thread
};
constinit thread_local guarded_read guarded{0, 0, nullptr};

// A page of a file mapping that cannot be read raises SIGBUS in the thread
// that touched it. Only a fault inside that thread's guarded part is
// recovered from; any other SIGBUS ends the process as it would have.
void on_bus_error(int sig, siginfo_t *info, void *) {
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (guarded.back && info->si_code > 0 && at - guarded.from < guarded.size)
        siglongjmp(*guarded.back, 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

bool catch_bus_errors() {
    struct sigaction act {};
    act.sa_sigaction = on_bus_error;
    // Not deferred: the handler leaves by a jump, and a blocked SIGBUS would
    // stay blocked on this thread, so that its next fault killed the process.
    act.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&act.sa_mask);
    return sigaction(SIGBUS, &act, nullptr) == 0;
}

} // namespace

file_view::~file_view() {
    if (data_)
        munmap(const_cast<uint8_t *>(data_), size_);
}

size_t view_limit() {
    // A 32-bit process keeps its address space for threads and buffers.
    return sizeof(void *) >= 8 ? 64 * 1024 * 1024 : 8 * 1024 * 1024;
}

file_view input_file::map(int64_t offset, size_t size) const {
    static const bool caught = catch_bus_errors();
    if (!caught || size == 0)
        return {};
    void *at = mmap(nullptr, size, PROT_READ, MAP_SHARED, static_cast<int>(f_.get()),
                    static_cast<off_t>(offset));
    if (at == MAP_FAILED)
        return {};
    // Read once from start to end: read ahead far. What is read from disk
    // for it goes into 2 MiB pages where the system can, so that this and
    // later mapped reads of the file take one TLB entry per 2 MiB.
    madvise(at, size, MADV_SEQUENTIAL);
    madvise(at, size, MADV_HUGEPAGE);
    return {static_cast<const uint8_t *>(at), size};
}

bool in_memory(std::span<const uint8_t> part) {
    constexpr size_t page = 4096;
    std::array<unsigned char, 1024> pages;
    auto start = reinterpret_cast<uintptr_t>(part.data()) & ~uintptr_t{page - 1};
    size_t count =
        (reinterpret_cast<uintptr_t>(part.data()) + part.size() - start + page - 1) / page;
    if (count > pages.size() ||
        mincore(reinterpret_cast<void *>(start), count * page, pages.data()) != 0)
        return false;
    return std::all_of(pages.begin(), pages.begin() + count, [](unsigned char p) { return p & 1; });
}

bool detail::read_guarded(std::span<const uint8_t> part, void (*call)(void *), void *context) {
    sigjmp_buf back;
    // No signal mask is saved: SIGBUS is never blocked by its handler.
    if (sigsetjmp(back, 0) != 0) {
        guarded.back = nullptr;
        return false;
    }
    guarded.from = reinterpret_cast<uintptr_t>(part.data());
    guarded.size = part.size();
    guarded.back = &back;
    call(context);
    guarded.back = nullptr;
    return true;
}

// The C library keeps the stacks of ended threads for later ones, with every
// page they touched: an ending thread hands back the pages below its frame.
void give_back_stack() {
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

void give_back_heap() {
    malloc_trim(0);
}

void *alloc_aligned(size_t size) {
    size_t rounded = (size + vector_alignment - 1) / vector_alignment * vector_alignment;
    return aligned_alloc(vector_alignment, rounded);
}

void free_aligned(void *p) {
    free(p);
}

void *alloc_huge(size_t size) {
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

void free_huge(void *p) {
    if (p)
        munmap(p, huge_page);
}

} // namespace os

namespace net {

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
    int type = 0, domain = 0, protocol = 0, listening = 0;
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
    if (!listening)
        return EINVAL; // what accept() says of it
    return 0;
}

} // namespace

inherited_listener take_inherited_listener() {
    using state = inherited_listener::state;
    long pid = env_number("LISTEN_PID");
    bool counted = getenv("LISTEN_FDS") != nullptr;
    long count = env_number("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // Meant for another process (a parent that did not clear them), or none.
    if (pid != static_cast<long>(getpid()) || !counted || count == 0)
        return {state::none, {}};
    // A malformed count, or more sockets than the server could tell apart.
    if (count != 1) {
        errno = EINVAL;
        return {state::unusable, {}};
    }
    int fd = first_inherited_fd;
    int why = unusable_listener(fd);
    if (why != 0) {
        errno = why;
        return {state::unusable, {}};
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The accept loop waits in accept(); a non-blocking socket would spin.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return {state::usable, socket(fd)};
}

namespace {

// The manager's address from NOTIFY_SOCKET: a path, or '@' for a name in the
// abstract namespace. False when it names none.
bool notify_address(sockaddr_un *addr, socklen_t *addr_len) {
    const char *where = getenv("NOTIFY_SOCKET");
    *addr = {};
    addr->sun_family = AF_UNIX;
    size_t len = where ? strlen(where) : 0;
    if (len < 2 || len > sizeof addr->sun_path || (where[0] != '/' && where[0] != '@'))
        return false;
    memcpy(addr->sun_path, where, len);
    if (where[0] == '@')
        addr->sun_path[0] = '\0';
    *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    return true;
}

} // namespace

bool notify_wanted() {
    sockaddr_un addr;
    socklen_t addr_len;
    return notify_address(&addr, &addr_len);
}

void notify(std::string_view notice) {
    sockaddr_un addr;
    socklen_t addr_len;
    if (!notify_address(&addr, &addr_len))
        return;
    socket s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return;
    ssize_t sent;
    do {
        sent = sendto(fd_of(s), notice.data(), notice.size(), MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr *>(&addr), addr_len);
    } while (sent < 0 && errno == EINTR);
}

void notify_ready() {
    notify("READY=1");
}

int64_t watchdog_interval_ms() {
    long pid = env_number("WATCHDOG_PID");
    if (getenv("WATCHDOG_PID") && pid != static_cast<long>(getpid()))
        return 0;
    const char *text = getenv("WATCHDOG_USEC");
    if (!text)
        return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long usec = strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        return 0;
    // At least a millisecond: a shorter interval cannot be kept anyway.
    return usec == 0 ? 0 : static_cast<int64_t>(std::max<unsigned long long>(usec / 1000, 1));
}

bool wait_for_client(const socket &listener, int ms) {
    pollfd p{fd_of(listener), POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

} // namespace net
