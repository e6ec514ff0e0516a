// The service manager's protocol on Linux (systemd's): socket activation,
// notices, the watchdog.
#include "platform/service_manager.h"
#include "retry.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// Fails with why the socket cannot serve, if it cannot.
os::result<void> usable_listener(int fd) {
    int type = 0, domain = 0, protocol = 0, listening = 0;
    if (socket_option(fd, SOL_SOCKET, SO_TYPE, &type) != 0 ||
        socket_option(fd, SOL_SOCKET, SO_DOMAIN, &domain) != 0 ||
        socket_option(fd, SOL_SOCKET, SO_PROTOCOL, &protocol) != 0 ||
        socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening) != 0)
        return os::system_error(errno); // EBADF: nothing there; ENOTSOCK: a file or pipe
    if (domain != AF_INET && domain != AF_INET6)
        return os::system_error(EAFNOSUPPORT);
    if (type != SOCK_STREAM)
        return os::system_error(EPROTOTYPE);
    if (protocol != IPPROTO_TCP)
        return os::system_error(EPROTONOSUPPORT);
    if (!listening)
        return os::system_error(EINVAL); // what accept() says of it
    return {};
}

} // namespace

os::result<socket> take_inherited_listener() {
    long pid = env_number("LISTEN_PID");
    bool counted = getenv("LISTEN_FDS") != nullptr;
    long count = env_number("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // Meant for another process (a parent that did not clear them), or none.
    if (pid != static_cast<long>(getpid()) || !counted || count == 0)
        return socket();
    // A malformed count, or more sockets than the server could tell apart.
    if (count != 1)
        return os::system_error(EINVAL);
    int fd = first_inherited_fd;
    if (os::result<void> usable = usable_listener(fd); !usable)
        return usable.error();
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The accept loop waits in accept(); a non-blocking socket would spin.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return socket(fd);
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
    // A notice that cannot be sent is not missed by anyone but the manager.
    os::posix::retry_on_eintr([&] {
        return sendto(static_cast<int>(s.get()), notice.data(), notice.size(), MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr *>(&addr), addr_len);
    });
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

} // namespace net

// Windows' service control manager never starts a process here, and there is
// no event log: the journal takes the log from standard output.
namespace os {

struct service_state {};

void service_control::running(std::function<void()>) {}

void service_control::stopping(int) {}

std::optional<int> run_as_service(cstring_view, function_ref<int(service_control &)>) {
    return std::nullopt;
}

event_source::event_source(cstring_view) {}

event_source::~event_source() = default;

bool event_source::report(event_level, cstring_view) {
    return false;
}

} // namespace os
