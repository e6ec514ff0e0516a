// Started by a service manager: the listening socket handed over instead of
// one of the server's own (LISTEN_PID, LISTEN_FDS), and the readiness notice
// (NOTIFY_SOCKET). systemd-socket-activate plays the manager where it can;
// sockets it would never hand over are passed by hand.
#include "server_process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int activated_port = 6666;

bool port_listening(int port) {
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string row;
        while (std::getline(in, row)) {
            // local_address, rem_address, st: a listener is state 0A.
            std::istringstream fields(row);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0)
                return true;
        }
    }
    return false;
}

bool wait_listening(int port) {
    for (int waited = 0; waited < 2 * wait_ms; waited += 5) {
        if (port_listening(port))
            return true;
        usleep(5000);
    }
    return false;
}

// A listener of the test's own, to be handed to the server as descriptor 3.
int tcp_listener(int family, int port, bool ipv6_only, int extra_type = 0) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | extra_type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
        int only = ipv6_only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_any;
        rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    if (rc != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects over IPv6 loopback, from local when given; -1 when that cannot be
// had.
int ipv6_connect(int port, const char *local = nullptr) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local) {
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        inet_pton(AF_INET6, local, &from.sin6_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

server_options with_file() {
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/a", "a\r\naa");
    return opt;
}

// A server that is handed listener as a service manager hands it over.
server_options handed_over(int listener) {
    server_options opt = with_file();
    opt.fd3 = listener;
    opt.env = {"LISTEN_FDS=1"};
    opt.listen_pid_is_server = true;
    return opt;
}

// What systemd-socket-activate hands over is what a socket unit hands over:
// 127.0.0.1:PORT an IPv4 socket, a bare port a dual-stack IPv6 one, through
// which IPv4 clients arrive as ::ffff:127.0.0.1 and are logged as IPv4, and
// [::1]:PORT an IPv6 socket that only IPv6 clients reach.
TEST(SocketActivation, ServesThroughTheSocketItIsHanded) {
    const struct {
        std::string address;
        bool ipv4, ipv6; // the clients that reach it
    } rows[] = {
        {"127.0.0.1:" + std::to_string(activated_port), true, false},
        {std::to_string(activated_port), true, true},
        {"[::1]:" + std::to_string(activated_port), false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.address);
        server_process server;
        server_options opt = with_file();
        opt.launcher = {"systemd-socket-activate", "-l", r.address};
        ASSERT_TRUE(server_start(&server, opt, false));
        ASSERT_TRUE(wait_listening(activated_port)) << "is systemd-socket-activate installed?";
        // The first client is what makes the launcher start the server.
        std::string header = "TCP SERVER DEMO\r\nListen...\r\n";
        if (r.ipv4) {
            EXPECT_EQ(ask("a", "a", activated_port), "Answer:3\n");
            EXPECT_TRUE(log_expect(&server, header + "+localhost [127.0.0.1] new connect!\r\n"))
                << server.log;
            header.clear();
        }
        if (r.ipv6) {
            EXPECT_EQ(ask_on(ipv6_connect(activated_port), "a", "\n"), "Answer:1\n");
            EXPECT_TRUE(log_expect(&server, header + "+localhost [::1] new connect!\r\n"))
                << server.log;
        }
        EXPECT_FALSE(port_listening(666)) << "the server bound a port of its own";
        ASSERT_TRUE(log_wait_disconnects(&server, r.ipv4 + r.ipv6));
        server_stop(&server, SIGKILL);
        EXPECT_EQ(occurrences(server.log, "new connect!"), r.ipv4 + r.ipv6) << server.log;
        EXPECT_EQ(occurrences(server.log, "[127.0.0.1]"), r.ipv4) << server.log;
        EXPECT_EQ(occurrences(server.log, "[::1]"), r.ipv6) << server.log;
    }
}

// Names are remembered by the whole address: ::1 and ::2 agree in their
// first four bytes, which alone make an IPv4 address. The socket is
// IPv6-only (BindIPv6Only=ipv6-only), which serves as well as any.
TEST(SocketActivation, IPv6PeersAreNamedByTheirWholeAddress) {
    // A second loopback address, in the test's own network only.
    if (getenv("CHARCOUNT_SHARED_NETWORK") ||
        system("ip -6 addr add ::2/128 dev lo 2>/dev/null") != 0)
        GTEST_SKIP() << "no network namespace of the test's own to add ::2 in";
    int listener = tcp_listener(AF_INET6, activated_port, true);
    ASSERT_GE(listener, 0);
    server_process server;
    ASSERT_TRUE(server_start(&server, handed_over(listener), false));
    close(listener);
    const struct {
        const char *from;
        std::string line;
    } rows[] = {
        {"::1", "+localhost [::1] new connect!\r\n"},
        {"::2", "+ [::2] new connect!\r\n"},
        {"::1", "+localhost [::1] new connect!\r\n"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(ask_on(ipv6_connect(activated_port, r.from), "a", "a"), "Answer:3\n");
        EXPECT_TRUE(log_expect(&server, r.line)) << server.log;
    }
    server_stop(&server, SIGKILL);
}

// A non-blocking socket would make the accept loop spin; a descriptor left
// open across exec would reach programs the server starts.
TEST(SocketActivation, HandedSocketWaitsInAcceptAndStaysWithTheServer) {
    int listener = tcp_listener(AF_INET, activated_port, false, SOCK_NONBLOCK);
    ASSERT_GE(listener, 0);
    server_process server;
    server_options opt = with_file();
    opt.fd3 = listener;
    opt.env = {"LISTEN_FDS=1", "LISTEN_FDNAMES=charcountd.socket"};
    opt.listen_pid_is_server = true;
    ASSERT_TRUE(server_start(&server, opt, false));
    close(listener);
    ASSERT_TRUE(log_expect(&server, "TCP SERVER DEMO\r\nListen...\r\n")) << server.log;
    EXPECT_EQ(ask("a", "a", activated_port), "Answer:3\n");

    std::ifstream fdinfo("/proc/" + std::to_string(server.pid) + "/fdinfo/3");
    std::string key;
    long flags = -1;
    while (fdinfo >> key)
        if (key == "flags:" && fdinfo >> std::oct >> flags)
            break;
    ASSERT_GE(flags, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << std::oct << flags;
    EXPECT_NE(flags & O_CLOEXEC, 0) << std::oct << flags;
    EXPECT_FALSE(port_listening(666));
    server_stop(&server, SIGKILL);
}

// A listening socket that breaks ends the server, also once work threads
// and the poller's thread exist: nothing may hold up the exit.
TEST(SocketActivation, AListenerThatBreaksEndsTheServerAfterClientsToo) {
    int listener = tcp_listener(AF_INET, activated_port, false);
    ASSERT_GE(listener, 0);
    server_process server;
    ASSERT_TRUE(server_start(&server, handed_over(listener), false));
    ASSERT_TRUE(log_expect(&server, "Listen...\r\n")) << server.log;
    EXPECT_EQ(ask("a", "a", activated_port), "Answer:3\n");
    // Shut down through the test's own descriptor: the server's accept fails.
    shutdown(listener, SHUT_RDWR);
    int status = server_stop(&server, 0);
    EXPECT_EQ(exit_code(status), 255) << status;
    EXPECT_NE(server.log.find("Error accept 22\r\n"), std::string::npos) << server.log;
    close(listener);
}

// What is handed over must be one listening TCP socket, IPv4 or IPv6;
// anything else ends the start the way a failed bind does.
TEST(SocketActivation, UnusableHandedSocketEndsTheStart) {
    struct row {
        std::string name;
        int fd3;
        std::string listen_fds;
        int error;
    };
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int unbound_tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int unix_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un unix_addr{};
    unix_addr.sun_family = AF_UNIX;
    std::string unix_path = make_temp_dir() + "/listener";
    memcpy(unix_addr.sun_path, unix_path.c_str(), unix_path.size() + 1);
    ASSERT_EQ(bind(unix_listener, reinterpret_cast<sockaddr *>(&unix_addr), sizeof unix_addr), 0);
    ASSERT_EQ(listen(unix_listener, 4), 0);
    int good = tcp_listener(AF_INET, activated_port + 1, false);
    int dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(udp >= 0 && unbound_tcp >= 0 && good >= 0 && dev_null >= 0);
    const row rows[] = {
        {"not a socket", dev_null, "1", ENOTSOCK},
        {"UDP", udp, "1", EPROTOTYPE},
        {"TCP, not listening", unbound_tcp, "1", EINVAL},
        {"Unix stream listener", unix_listener, "1", EAFNOSUPPORT},
        {"two descriptors", good, "2", EINVAL},
        {"count not a number", good, "one", EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        server_process server;
        server_options opt;
        opt.fd3 = r.fd3;
        opt.env = {"LISTEN_FDS=" + r.listen_fds};
        opt.listen_pid_is_server = true;
        opt.err_path = make_temp_dir() + "/stderr";
        ASSERT_TRUE(server_start(&server, opt, false));
        EXPECT_EQ(exit_code(server_stop(&server, 0)), 255);
        EXPECT_EQ(server.log,
                  "TCP SERVER DEMO\r\nError socket " + std::to_string(r.error) + "\r\n");
        EXPECT_EQ(read_text(opt.err_path),
                  std::string("charcountd: cannot use the socket handed over: ") +
                      strerror(r.error) + "\n");
    }
    for (int fd : {udp, unbound_tcp, unix_listener, good, dev_null})
        close(fd);
}

// Variables meant for another process, or naming no socket, change nothing:
// the server binds port 666 itself, whatever descriptor 3 holds.
TEST(SocketActivation, WithoutAHandedSocketTheServerBindsItsOwnPort) {
    struct row {
        std::string name;
        std::vector<std::string> env;
        bool listen_pid_is_server;
    };
    const row rows[] = {
        {"no variables", {}, false},
        {"for another process", {"LISTEN_PID=1", "LISTEN_FDS=1"}, false},
        {"no descriptors", {"LISTEN_FDS=0"}, true},
        {"no count", {}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int listener = tcp_listener(AF_INET, activated_port, false);
        ASSERT_GE(listener, 0);
        server_process server;
        server_options opt = with_file();
        opt.fd3 = listener;
        opt.env = r.env;
        opt.listen_pid_is_server = r.listen_pid_is_server;
        ASSERT_TRUE(server_start(&server, opt)) << server.log;
        close(listener);
        EXPECT_EQ(ask("a", "a"), "Answer:3\n");
        EXPECT_TRUE(log_expect(&server, "TCP SERVER DEMO\r\nListen...\r\n"));
        server_stop(&server, SIGKILL);
    }
}

// A datagram socket standing in for the service manager's.
struct notify_listener {
    int fd = -1;
    std::string address; // what NOTIFY_SOCKET says

    explicit notify_listener(bool abstract) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string name;
        socklen_t len;
        if (abstract) {
            name = "charcount-test-notify-" + std::to_string(getpid());
            address = "@" + name;
            memcpy(addr.sun_path + 1, name.data(), name.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        } else {
            address = make_temp_dir() + "/notify";
            memcpy(addr.sun_path, address.c_str(), address.size() + 1);
            len = sizeof addr;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~notify_listener() {
        if (fd >= 0)
            close(fd);
    }

    // Every notice that comes within ms.
    std::vector<std::string> all_within(int ms) {
        std::vector<std::string> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return got;
            std::string notice = next(static_cast<int>(left.count()));
            if (!notice.empty())
                got.push_back(notice);
        }
    }

    // The next notice, or "" when none came in time.
    std::string next(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

TEST(Notify, ReadyOnceClientsCanConnect) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract name" : "path");
        notify_listener manager(abstract);
        ASSERT_GE(manager.fd, 0);
        server_process server;
        server_options opt = with_file();
        opt.env = {"NOTIFY_SOCKET=" + manager.address};
        ASSERT_TRUE(server_start(&server, opt, false));
        ASSERT_EQ(manager.next(2 * wait_ms), "READY=1");
        // Said only once the port takes connections.
        int fd = client_connect();
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_TRUE(log_expect(&server, "TCP SERVER DEMO\r\nListen...\r\n"));
        EXPECT_EQ(ask("a", "a"), "Answer:3\n");
        EXPECT_TRUE(log_wait_disconnects(&server, 2));
        server_stop(&server, SIGKILL);
        for (std::string notice; !(notice = manager.next(0)).empty();)
            EXPECT_NE(notice, "READY=1") << "said more than once";
    }
}

// `systemctl status` shows the STATUS= line; a service with WatchdogSec=
// is restarted when WATCHDOG=1 stops coming from the accept loop.
TEST(Notify, StatusWhenItChangesAndTheWatchdogAtHalfItsInterval) {
    const struct {
        std::string name;
        std::vector<std::string> env;
        bool watchdog;
    } rows[] = {
        {"watchdog of 400 ms", {"WATCHDOG_USEC=400000"}, true},
        {"watchdog for another process", {"WATCHDOG_USEC=400000", "WATCHDOG_PID=1"}, false},
        {"no watchdog", {}, false},
    };
    auto count = [](const std::vector<std::string> &notices, const std::string &prefix) {
        return std::count_if(notices.begin(), notices.end(),
                             [&](const std::string &n) { return n.rfind(prefix, 0) == 0; });
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        notify_listener manager(false);
        ASSERT_GE(manager.fd, 0);
        server_process server;
        server_options opt = with_file();
        opt.env = r.env;
        opt.env.push_back("NOTIFY_SOCKET=" + manager.address);
        ASSERT_TRUE(server_start(&server, opt, false));
        ASSERT_EQ(manager.next(2 * wait_ms), "READY=1");
        std::vector<std::string> start = manager.all_within(1500);
        EXPECT_EQ(count(start, "STATUS="), 1);
        EXPECT_NE(std::find(start.begin(), start.end(),
                            "STATUS=0 users on line, 0 conversations served, 0 counts given up, "
                            "0 log lines lost"),
                  start.end());
        // 200 ms apart: about seven in 1.5 s, on a busy machine fewer.
        if (r.watchdog)
            EXPECT_GE(count(start, "WATCHDOG=1"), 3);
        else
            EXPECT_EQ(count(start, "WATCHDOG=1"), 0);

        EXPECT_EQ(ask("a", "a"), "Answer:3\n");
        ASSERT_TRUE(log_wait_disconnects(&server, 1));
        std::vector<std::string> after = manager.all_within(2500);
        std::vector<std::string> statuses;
        std::copy_if(after.begin(), after.end(), std::back_inserter(statuses),
                     [](const std::string &n) { return n.rfind("STATUS=", 0) == 0; });
        ASSERT_FALSE(statuses.empty());
        // Said once when it changed, then not again while it stays.
        EXPECT_EQ(statuses.back(), "STATUS=0 users on line, 1 conversation served, "
                                   "0 counts given up, 0 log lines lost");
        for (size_t i = 1; i < statuses.size(); i++)
            EXPECT_NE(statuses[i], statuses[i - 1]);
        EXPECT_EQ(count(after, "WATCHDOG=1") > 0, r.watchdog);
        server_stop(&server, SIGKILL);
    }
}

// A manager that has gone away, or a variable that names nothing usable,
// does not keep the server from serving.
TEST(Notify, NoOneListeningChangesNothing) {
    const std::string values[] = {make_temp_dir() + "/nobody", "@charcount-test-nobody",
                                  "relative/path", ""};
    for (const std::string &value : values) {
        SCOPED_TRACE(value);
        server_process server;
        server_options opt = with_file();
        opt.env = {"NOTIFY_SOCKET=" + value};
        ASSERT_TRUE(server_start(&server, opt)) << server.log;
        EXPECT_EQ(ask("a", "a"), "Answer:3\n");
        server_stop(&server, SIGKILL);
    }
}

} // namespace

namespace {

// A log line as the server means it: its syslog priority and its text.
struct priority_line {
    char priority;
    std::string text;
};

// The log's bytes: on the journal each line begins with its priority and
// ends in LF; anywhere else it ends in CR LF and carries no priority.
std::string as_written(const std::vector<priority_line> &lines, bool on_journal) {
    std::string out;
    for (const priority_line &l : lines) {
        if (on_journal)
            out.append({'<', l.priority, '>'});
        out += l.text;
        out += on_journal ? "\n" : "\r\n";
    }
    return out;
}

} // namespace

// Errors and warnings stand out in the journal (journalctl -p err); only a
// JOURNAL_STREAM that names the log's own sink makes it the journal.
TEST(Journal, LinesCarryTheirPriorityOnlyWhenTheLogIsTheJournal) {
    const struct {
        std::string name;
        log_sink sink;
        bool journal_stream;
        std::vector<std::string> env;
        bool on_journal;
    } rows[] = {
        {"the journal", log_sink::pipe, true, {}, true},
        {"a pipe", log_sink::pipe, false, {}, false},
        {"another stream named", log_sink::pipe, false, {"JOURNAL_STREAM=1:1"}, false},
        {"a malformed name", log_sink::pipe, false, {"JOURNAL_STREAM=x"}, false},
        {"a terminal", log_sink::terminal, false, {}, false},
    };
    const std::vector<priority_line> conversation = {
        {'6', "+localhost [127.0.0.1] new connect!"},
        {'6', "1 user on-line"},
        {'6', "Wait 14 bytes..."},
        {'6', "Get 14 bytes:/proc/self/mem"},
        {'6', "Wait 01 byte(s)..."},
        {'6', "Get char:x"},
        {'6', "Server:(Server)Can't open /proc/self/mem!"},
        {'6', ""},
        {'6', "-disconnect"},
        {'6', "No User on line"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        server_options opt;
        opt.sink = r.sink;
        opt.journal_stream = r.journal_stream;
        opt.env = r.env;
        server_process server, second;
        ASSERT_TRUE(server_start(&server, opt));
        EXPECT_EQ(ask("/proc/self/mem", "x"), "(Server)Can't open /proc/self/mem!\n");
        ASSERT_TRUE(log_expect(&server, "-disconnect"));
        // Its standard error is the same stream, as under systemd.
        server_options second_opt = opt;
        second_opt.err_to_out = true;
        ASSERT_TRUE(server_start(&second, second_opt, false));
        EXPECT_EQ(exit_code(server_stop(&second, 0)), 255);
        server_stop(&server, SIGTERM);

        std::vector<priority_line> expected = {{'6', "TCP SERVER DEMO"}, {'6', "Listen..."}};
        expected.insert(expected.end(), conversation.begin(), conversation.end());
        EXPECT_EQ(server.log, as_written(expected, r.on_journal));
        EXPECT_EQ(second.log,
                  as_written({{'6', "TCP SERVER DEMO"}, {'3', "Error bind 98"}}, r.on_journal) +
                      (r.on_journal ? "<3>" : "") +
                      "charcountd: cannot bind 0.0.0.0:666: " + strerror(EADDRINUSE) + "\n");
    }
}

TEST(Journal, ARunOutOfDescriptorsIsAWarning) {
    server_process server;
    server_options opt;
    opt.sink = log_sink::pipe;
    opt.journal_stream = true;
    ASSERT_TRUE(server_start(&server, opt));
    // The server keeps descriptors in reserve for the limit it started
    // with; lowered under its feet, the table runs out all the same.
    EXPECT_EQ(ask("a", "a"), "(Server)Can't open a!\n");
    ASSERT_TRUE(server_limit_open_files(&server, 24));
    std::vector<int> held;
    for (int i = 0; i < 40; i++)
        held.push_back(client_connect());
    EXPECT_TRUE(log_expect(&server, "\n<4>Error accept 24, retrying\n")) << server.log;
    for (int fd : held)
        close(fd);
    server_stop(&server, SIGKILL);
}

// Told to stop, a server that was handed its listener takes no connection
// more, lets those under way finish (a large count, and a client in the
// middle of its round trip), and exits 0. What is still queued waits on the
// socket for the next server, which answers it. A console server still ends
// at once.
TEST(SocketActivation, AStopLetsConversationsUnderWayFinishAndLeavesTheQueuedToTheNext) {
    int listener = tcp_listener(AF_INET, activated_port, false);
    ASSERT_GE(listener, 0);
    server_options opt = handed_over(listener);
    // Zeros read from the page cache's zero page: a count of a second or so,
    // well within the stop's bound, also where ThreadSanitizer counts some
    // thirty times slower.
#if defined(__SANITIZE_THREAD__)
    const off_t size = 64LL << 20;
#else
    const off_t size = 2LL << 30;
#endif
    int fd = open((opt.work_dir + "/large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    server_process server;
    ASSERT_TRUE(server_start(&server, opt, false));
    ASSERT_TRUE(log_expect(&server, "Listen...\r\n"));

    int counting = client_connect(nullptr, activated_port);
    ASSERT_EQ(client_recv(counting, name_prompt.size()), name_prompt);
    ASSERT_TRUE(client_send(counting, "05large"));
    ASSERT_EQ(client_recv(counting, symbol_prompt.size()), symbol_prompt);
    ASSERT_TRUE(client_send(counting, std::string("01\0", 3)));
    int slow = client_connect(nullptr, activated_port);
    ASSERT_EQ(client_recv(slow, name_prompt.size()), name_prompt);
    ASSERT_TRUE(log_expect(&server, "Get char:"));

    kill(server.pid, SIGTERM);
    ASSERT_TRUE(log_expect(&server, "Stopping: accepting no more connections, 2 conversations "
                                    "under way\r\n"));
    int queued = client_connect(nullptr, activated_port);
    ASSERT_GE(queued, 0);
    ASSERT_TRUE(client_send(slow, "01a"));
    EXPECT_EQ(client_recv(slow, symbol_prompt.size()), symbol_prompt);
    ASSERT_TRUE(client_send(slow, "01a"));
    EXPECT_EQ(client_recv_to_close(slow), "Answer:3\n");
    EXPECT_EQ(client_recv_to_close(counting, nullptr, 30000),
              "Answer:" + std::to_string(size) + "\n");
    EXPECT_EQ(exit_code(server_stop(&server, 0)), 0);
    EXPECT_EQ(occurrences(server.log, "Stopped\r\n"), 1) << server.log;
    EXPECT_EQ(occurrences(server.log, "cut short"), 0) << server.log;
    EXPECT_EQ(client_recv(queued, 1, 200), "") << "the stopping server took a new connection";

    server_process next;
    ASSERT_TRUE(server_start(&next, handed_over(listener), false));
    EXPECT_EQ(ask_on(queued, "a", "a"), "Answer:3\n");
    close(slow);
    close(counting);

    // Without a service manager's socket or notices, a termination request
    // ends the server at once, as an interrupt does.
    server_process console;
    ASSERT_TRUE(server_start(&console, with_file()));
    int idle = client_connect();
    ASSERT_EQ(client_recv(idle, name_prompt.size()), name_prompt);
    EXPECT_EQ(exit_code(server_stop(&console, SIGTERM)), -1);
    EXPECT_EQ(occurrences(console.log, "Stopping"), 0);
    close(idle);
    close(listener);
}

// A conversation that does not end within the bound is cut short, and the
// log says so: the stop itself stays bounded.
TEST(SocketActivation, AStopCutsShortWhatOutlastsItsBound) {
    int listener = tcp_listener(AF_INET, activated_port, false);
    ASSERT_GE(listener, 0);
    server_process server;
    ASSERT_TRUE(server_start(&server, handed_over(listener), false));
    ASSERT_TRUE(log_expect(&server, "Listen...\r\n"));
    int silent = client_connect(nullptr, activated_port);
    ASSERT_EQ(client_recv(silent, name_prompt.size()), name_prompt);
    kill(server.pid, SIGTERM);
    ASSERT_TRUE(log_expect(&server, "Stopping: accepting no more connections, 1 conversation "
                                    "under way\r\n"));
    bool closed = false;
    EXPECT_EQ(client_recv_to_close(silent, &closed, 30000), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(exit_code(server_stop(&server, 0)), 0);
    EXPECT_EQ(occurrences(server.log, "Stopping: 1 conversation cut short after 20 s\r\n"), 1)
        << server.log;
    close(silent);
    close(listener);
}
