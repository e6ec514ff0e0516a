// Start-up, the accept loop, and what no client or limit may break.
#include "server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The socket layer's "address in use" code: errno here, 10048 from Winsock.
std::string address_in_use() {
    const char *code = getenv("CHARCOUNTD_ADDRESS_IN_USE");
    return code ? code : "98";
}

// A name server on 127.0.0.1:53 that takes queries and never answers them.
struct silent_name_server {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~silent_name_server() { close(fd); }
    bool listen() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    // Waits up to ms for the next query; false when none came.
    bool query(int ms) {
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        return poll(&p, 1, ms) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
    }
};

// A server whose resolver asks silent_name_server, giving up after
// timeout_s; its working directory is a fresh one.
server_options asking_silent_name_server(int timeout_s) {
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                                  std::to_string(timeout_s) + " attempts:1\n");
    opt.stand_ins = {{opt.work_dir + "/resolv.conf", "/etc/resolv.conf"}};
    return opt;
}

bool has_data(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

} // namespace

// Arguments change nothing but a word on standard error, never in the log.
TEST(Startup, AnnouncesItselfAndIgnoresItsArguments) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } rows[] = {
        {{"-p", "1234", "--help", "anything"},
         "charcountd: takes no arguments and ignores them; see charcountd(8)\n"},
        {{}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args.size());
        server_process server;
        server_options opt;
        opt.args = r.args;
        opt.err_path = make_temp_dir() + "/stderr";
        ASSERT_TRUE(server_start(&server, opt));
        EXPECT_TRUE(log_expect(&server, "TCP SERVER DEMO\r\nListen...\r\n"));
        EXPECT_EQ(server.log, "TCP SERVER DEMO\r\nListen...\r\n");
        EXPECT_EQ(read_text(opt.err_path), r.said);
        server_stop(&server, SIGKILL);
    }
}

TEST(Startup, PortInUseFailsAtBindWithStatusMinusOne) {
    // The port holder is a live server: a second one must be refused even
    // though both ask for address reuse.
    server_process first, second;
    ASSERT_TRUE(server_start(&first, {}));
    server_options opt;
    opt.err_path = make_temp_dir() + "/stderr";
    ASSERT_TRUE(server_start(&second, opt, false));
    int status = server_stop(&second, 0);
    EXPECT_EQ(exit_code(status), 255);
    EXPECT_EQ(second.log, "TCP SERVER DEMO\r\nError bind " + address_in_use() + "\r\n");
    // The operator's line says where, and why in the system's words, which
    // on Windows name the code itself (alone where there are no words).
    std::string said = read_text(opt.err_path);
    if (getenv("CHARCOUNTD_ADDRESS_IN_USE")) {
        EXPECT_EQ(said.rfind("charcountd: cannot bind 0.0.0.0:666: ", 0), 0u) << said;
        EXPECT_NE(said.find("error " + address_in_use()), std::string::npos) << said;
        EXPECT_EQ(occurrences(said, "\n"), 1) << said;
    } else {
        EXPECT_EQ(said, std::string("charcountd: cannot bind 0.0.0.0:666: ") +
                            strerror(EADDRINUSE) + "\n");
    }
    EXPECT_TRUE(server_alive(&first));
    server_stop(&first, SIGKILL);
}

// Port 666 is a privileged port: a server without the right to bind it says
// what would give it that right, and only then.
TEST(Startup, BindRefusedForWantOfPrivilegeSaysWhatGivesIt) {
    std::ifstream unprivileged("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int from = 1024;
    if (unprivileged >> from; from <= 666)
        GTEST_SKIP() << "ports from " << from << " on need no privilege here";
    server_process server;
    server_options opt;
    opt.err_path = make_temp_dir() + "/stderr";
    // As root, the server runs without the capability to bind it: still as
    // root, so that it may run from wherever the build is.
    if (geteuid() == 0)
        opt.launcher = {"setpriv", "--bounding-set=-net_bind_service"};
    ASSERT_TRUE(server_start(&server, opt, false));
    EXPECT_EQ(exit_code(server_stop(&server, 0)), 255);
    EXPECT_EQ(server.log, "TCP SERVER DEMO\r\nError bind " + std::to_string(EACCES) + "\r\n");
    EXPECT_EQ(read_text(opt.err_path),
              std::string("charcountd: cannot bind 0.0.0.0:666: ") + strerror(EACCES) +
                  "\ncharcountd: port 666 takes root or the CAP_NET_BIND_SERVICE capability to "
                  "bind; or let systemd bind it and hand it over: systemctl enable --now "
                  "charcountd.socket\n");
}

TEST(Startup, RestartIsNotRefusedWhileOldConnectionsLinger) {
    server_process server;
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/a", "aaa");
    ASSERT_TRUE(server_start(&server, opt));
    // The server closes first, leaving its side of the connection waiting.
    EXPECT_EQ(ask("a", "a"), "Answer:3\n");
    ASSERT_TRUE(log_wait_disconnects(&server, 1));
    server_stop(&server, SIGKILL);
    server_process again;
    ASSERT_TRUE(server_start(&again, opt)) << again.log;
    EXPECT_EQ(ask("a", "a"), "Answer:3\n");
    server_stop(&again, SIGKILL);
}

TEST(AcceptLoop, ConnectionsWaitingForAnothersLookupOfTheirNameGiveWayToAnotherAddress) {
    silent_name_server names;
    ASSERT_TRUE(names.listen());
    server_options opt = asking_silent_name_server(30);
    opt.open_files_soft = opt.open_files_hard = 100; // 27 slots
    server_process server;
    ASSERT_TRUE(server_start(&server, opt));
    // 127.0.0.5 has no name in the hosts file: its first connection asks
    // the silent name server, and the others wait for that answer.
    std::vector<int> crowd;
    for (int i = 0; i < 40; i++) {
        crowd.push_back(client_connect("127.0.0.5"));
        ASSERT_GE(crowd.back(), 0);
    }
    ASSERT_TRUE(names.query(wait_ms));
    ASSERT_TRUE(log_expect(&server, "Slots: all 27 taken, 27 by 127.0.0.5"));
    // localhost is in the hosts file: the newcomer waits for no lookup. The
    // oldest of those waiting for another's lookup is closed for it at
    // once, not when that lookup is over. (Those whose threads have not
    // taken them yet are not closed: a slow machine may refuse a first try.)
    std::string prompt;
    for (int tries = 0; tries < 20 && prompt.empty(); tries++) {
        if (tries > 0)
            usleep(100 * 1000);
        int outsider = client_connect("127.0.0.1");
        prompt = client_recv(outsider, name_prompt.size(), 2000);
        close(outsider);
    }
    EXPECT_EQ(prompt, name_prompt);
    for (int fd : crowd)
        close(fd);
}

TEST(AcceptLoop, NamesEachPeerAndCountsTheUsersOnLine) {
    server_process server;
    ASSERT_TRUE(server_start(&server, {}));
    ASSERT_TRUE(log_expect(&server, "Listen...\r\n"));
    // 127.0.0.2 has no name: the line holds an empty name, not the number.
    const char *from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.1"};
    const char *expected[] = {"+localhost [127.0.0.1] new connect!\r\n1 user on-line\r\n",
                              "+ [127.0.0.2] new connect!\r\n2 user on-line\r\n",
                              "+localhost [127.0.0.1] new connect!\r\n3 user on-line\r\n"};
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(client_connect(from[i]));
        ASSERT_GE(clients.back(), 0);
        // Each client gets its prompt only after its lines are out.
        EXPECT_EQ(client_recv(clients.back(), 34), name_prompt);
        EXPECT_TRUE(log_expect(&server, expected[i])) << server.log;
    }
    for (int fd : clients)
        client_reset(fd);
    ASSERT_TRUE(log_wait_disconnects(&server, 3));
    EXPECT_TRUE(log_expect(&server, "No User on line\r\n"));
    server_stop(&server, SIGKILL);
}

TEST(Startup, WithoutStandardInputAndOutputNoClientIsWrittenTheLog) {
    // Started with <&- >&-, the first sockets would take descriptors 0 and
    // 1, and the log would go to a client.
    server_process server;
    server_options opt;
    opt.sink = log_sink::closed;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/a", "aaa");
    ASSERT_TRUE(server_start(&server, opt));
    // Each answer is checked to the close: a byte of log would show.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(ask("a", "a"), "Answer:3\n") << i;
    EXPECT_TRUE(server_alive(&server));
    server_stop(&server, SIGKILL);
}

TEST(AcceptLoop, ASlowNameLookupDelaysOnlyTheClientsItIsFor) {
    silent_name_server dns;
    if (!dns.listen())
        GTEST_SKIP() << "cannot take port 53 for a name server";
    server_options opt = asking_silent_name_server(3);
    write_file(opt.work_dir + "/a", "aaa");
    server_process server;
    ASSERT_TRUE(server_start(&server, opt));
    ASSERT_TRUE(log_expect(&server, "Listen...\r\n"));

    // Three clients from an address with no name in /etc/hosts, and one
    // from another such address.
    std::vector<int> slow;
    for (const char *from : {"127.0.0.9", "127.0.0.9", "127.0.0.9", "127.0.0.10"}) {
        slow.push_back(client_connect(from));
        ASSERT_GE(slow.back(), 0);
    }
    // One question per address, and both asked before either is answered.
    EXPECT_TRUE(dns.query(5000));
    EXPECT_TRUE(dns.query(5000));
    // Meanwhile a client whose name is known is served whole.
    EXPECT_EQ(ask("a", "a"), "Answer:3\n");
    for (int fd : slow)
        EXPECT_FALSE(has_data(fd)) << "prompted before its lookup ended";

    for (int fd : slow)
        EXPECT_EQ(client_recv(fd, 34, 10000), name_prompt);
    // Just after the lookup ended, its answer is still fresh: no new one.
    slow.push_back(client_connect("127.0.0.9"));
    EXPECT_EQ(client_recv(slow.back(), 34, 10000), name_prompt);
    EXPECT_FALSE(dns.query(0));

    for (int fd : slow)
        client_reset(fd);
    ASSERT_TRUE(log_wait_disconnects(&server, 6));
    EXPECT_EQ(occurrences(server.log, "+ [127.0.0.9] new connect!\r\n"), 4);
    EXPECT_EQ(occurrences(server.log, "+ [127.0.0.10] new connect!\r\n"), 1);
    server_stop(&server, SIGKILL);
}

TEST(AcceptLoop, AReverseZoneThatNeverAnswersCostsItsAddressOneWait) {
    silent_name_server dns;
    if (!dns.listen())
        GTEST_SKIP() << "cannot take port 53 for a name server";
    server_process server;
    ASSERT_TRUE(server_start(&server, asking_silent_name_server(1)));
    ASSERT_TRUE(log_expect(&server, "Listen...\r\n"));

    int first = client_connect("127.0.0.9");
    ASSERT_GE(first, 0);
    EXPECT_TRUE(dns.query(5000));
    EXPECT_EQ(client_recv(first, 34, 10000), name_prompt);
    // Well past the moment a name is kept: the failure is kept longer.
    usleep(3000 * 1000);
    int later = client_connect("127.0.0.9");
    ASSERT_GE(later, 0);
    EXPECT_EQ(client_recv(later, 34, 10000), name_prompt);
    EXPECT_FALSE(dns.query(0)) << "the failed lookup was asked again";
    client_reset(first);
    client_reset(later);
    ASSERT_TRUE(log_wait_disconnects(&server, 2));
    EXPECT_EQ(occurrences(server.log, "+ [127.0.0.9] new connect!\r\n"), 2);
    server_stop(&server, SIGKILL);
}

TEST(AcceptLoop, HostNamesOfAnyLengthAreLoggedWholeWithControlBytesShown) {
    std::string dir = make_temp_dir();
    const std::string long_name(1000, 'h');
    write_file(dir + "/hosts",
               "127.0.0.1 localhost\n127.0.0.7 " + long_name + "\n127.0.0.8 \x1b[2J\x7f.example\n");
    server_process server;
    server_options opt;
    // Not a terminal, which may wrap long lines.
    opt.sink = log_sink::pipe;
    opt.stand_ins = {{dir + "/hosts", "/etc/hosts"}};
    ASSERT_TRUE(server_start(&server, opt));
    const struct {
        const char *from;
        std::string line;
    } cases[] = {
        {"127.0.0.7", "+" + long_name + " [127.0.0.7] new connect!\r\n"},
        {"127.0.0.8", "+\\x1b[2J\\x7f.example [127.0.0.8] new connect!\r\n"},
    };
    for (const auto &c : cases) {
        int fd = client_connect(c.from);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(client_recv(fd, 34), name_prompt);
        EXPECT_TRUE(log_expect(&server, c.line)) << server.log;
        client_reset(fd);
    }
    server_stop(&server, SIGKILL);
}

TEST(AcceptLoop, PeersThatVanishDoNotEndTheServer) {
    // Each of these sends into a connection that is already reset: without
    // protection, the first such send would end the process.
    server_process server;
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/a", "aaa");
    ASSERT_TRUE(server_start(&server, opt));
    for (int i = 0; i < 50; i++) {
        int fd = client_connect();
        ASSERT_GE(fd, 0);
        if (i % 2)
            client_send(fd, "01a01");
        client_reset(fd);
    }
    EXPECT_EQ(ask("a", "a"), "Answer:3\n");
    EXPECT_TRUE(server_alive(&server));
    // Windows drops a connection reset while it waits in the listen queue,
    // Linux hands it over: count what was accepted, not what was sent.
    int accepted = -1;
    for (int tries = 0; tries < 100; tries++) {
        server_read_log(&server, 50);
        accepted = occurrences(server.log, "new connect!\r\n");
        if (accepted >= 1 && occurrences(server.log, "-disconnect\r\n") == accepted)
            break;
    }
    EXPECT_GE(accepted, 1);
    EXPECT_EQ(occurrences(server.log, "-disconnect\r\n"), accepted);
    server_stop(&server, SIGKILL);
}

TEST(AcceptLoop, RunningOutOfDescriptorsIsWaitedOut) {
    server_process server;
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/a", "aaa");
    ASSERT_TRUE(server_start(&server, opt));
    // The server keeps descriptors in reserve for the limit it started
    // with; lowered under its feet, the table runs out all the same.
    EXPECT_EQ(ask("a", "a"), "Answer:3\n");
    ASSERT_TRUE(server_limit_open_files(&server, 24));
    // More clients than the server has descriptors: the rest wait in the
    // listen queue while accept fails.
    std::vector<int> held;
    for (int i = 0; i < 40; i++) {
        int fd = client_connect();
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    int prompted = 0;
    for (int fd : held)
        prompted += client_recv(fd, 34, 200) == name_prompt;
    EXPECT_GT(prompted, 0);
    EXPECT_LT(prompted, 40);
    EXPECT_TRUE(server_alive(&server));
    for (int fd : held)
        close(fd);
    EXPECT_EQ(ask("a", "a"), "Answer:3\n");
    ASSERT_TRUE(log_wait_disconnects(&server, 42));
    server_stop(&server, SIGKILL);
}

TEST(AcceptLoop, RaisesItsOpenFileLimitToTheHardLimit) {
    server_process server;
    server_options opt;
    opt.open_files_soft = 64;
    opt.open_files_hard = 4096;
    ASSERT_TRUE(server_start(&server, opt));
    std::string limits = read_text("/proc/" + std::to_string(server.pid) + "/limits");
    EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos)
        << limits;
    server_stop(&server, SIGKILL);
}

// A pids cgroup of this test's own, with no room left in it, makes thread
// creation fail for the processes moved into it. Under cgroup v1 it is made
// in the pids hierarchy; under v2 in the unified one, where the pids
// controller must already be enabled for the root's children (systemd
// enables it). Processes are moved back to the cgroup they came from before
// it is removed.
class pids_group {
  public:
    // Empty when neither hierarchy can limit threads here.
    static std::optional<pids_group> make() {
        std::string self = read_text("/proc/self/cgroup");
        auto path_of = [&self](const std::string &prefix) -> std::optional<std::string> {
            for (size_t at = 0; at < self.size();) {
                size_t eol = self.find('\n', at);
                std::string line = self.substr(at, eol - at);
                at = eol == std::string::npos ? self.size() : eol + 1;
                if (size_t colon = line.find(':');
                    colon != std::string::npos && line.compare(colon, prefix.size(), prefix) == 0)
                    return line.substr(colon + prefix.size());
            }
            return std::nullopt;
        };
        std::string root, from;
        if (auto v1 = path_of(":pids:");
            v1 && access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0)
            root = "/sys/fs/cgroup/pids", from = *v1;
        else if (auto v2 = path_of("::");
                 v2 && read_text("/sys/fs/cgroup/cgroup.subtree_control").find("pids") !=
                           std::string::npos)
            root = "/sys/fs/cgroup", from = *v2;
        else
            return std::nullopt;
        pids_group g(root + "/charcount-test-" + std::to_string(getpid()), root + from);
        if (mkdir(g.dir_.c_str(), 0755) != 0)
            return std::nullopt;
        return g;
    }
    pids_group(pids_group &&other) noexcept
        : dir_(std::exchange(other.dir_, {})), origin_(std::move(other.origin_)) {}
    pids_group &operator=(pids_group &&) = delete;
    ~pids_group() {
        if (dir_.empty())
            return;
        // A process moved in and not back yet goes home first.
        std::string held = read_text(dir_ + "/cgroup.procs");
        for (size_t at = 0; at < held.size();) {
            size_t eol = held.find('\n', at);
            write_file(origin_ + "/cgroup.procs", held.substr(at, eol - at));
            at = eol == std::string::npos ? held.size() : eol + 1;
        }
        rmdir(dir_.c_str());
    }

    // Moves pid in, and lets it start no more threads or processes.
    void hold_at_current(pid_t pid) {
        write_file(dir_ + "/cgroup.procs", std::to_string(pid));
        write_file(dir_ + "/pids.max", read_text(dir_ + "/pids.current"));
    }
    void lift() { write_file(dir_ + "/pids.max", "max"); }

  private:
    pids_group(std::string dir, std::string origin)
        : dir_(std::move(dir)), origin_(std::move(origin)) {}
    std::string dir_, origin_;
};

TEST(AcceptLoop, AConversationThatCannotHaveAThreadEndsOnlyThatClient) {
    std::optional<pids_group> group = pids_group::make();
    if (!group)
        GTEST_SKIP() << "no pids cgroup to limit threads with";
    server_process server;
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/a", "aaa");
    ASSERT_TRUE(server_start(&server, opt));
    ASSERT_TRUE(log_expect(&server, "Listen...\r\n"));
    group->hold_at_current(server.pid);

    int fd = client_connect();
    ASSERT_GE(fd, 0);
    bool closed = false;
    EXPECT_EQ(client_recv_to_close(fd, &closed), "");
    close(fd);
    // Ending it must not wait for a name lookup, and none was made before.
    EXPECT_TRUE(log_expect(&server, "+ [127.0.0.1] new connect!\r\n1 user on-line\r\n"
                                    "-disconnect\r\nNo User on line\r\n"));

    group->lift();
    EXPECT_EQ(ask("a", "a"), "Answer:3\n");
    server_stop(&server, SIGKILL);
}
