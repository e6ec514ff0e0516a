// The charcount binary as users run it: against the real server for answers
// and refusals, and against fake servers on port 666 for the failures a real
// one does not produce on demand.
#include "server_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct run_result {
    int status = -1; // exit status; -1 when it did not exit in time by itself
    std::string out;
    std::string err;
};

// CHARCOUNT_COMMAND (words separated by spaces) runs another build of the
// client, e.g. "wine build-win32/charcount.exe".
std::vector<std::string> client_command() {
    std::vector<std::string> words;
    const char *cmd = getenv("CHARCOUNT_COMMAND");
    std::istringstream in(cmd && *cmd ? cmd : CHARCOUNT_PATH);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// stdout_path: the client's standard output goes there instead of to r.out.
// launcher: words before the client command (see with_hosts_file).
run_result run_client(const std::vector<std::string> &args, int ms = 30000,
                      const char *stdout_path = nullptr,
                      const std::vector<std::string> &launcher = {}) {
    run_result r;
    std::vector<std::string> words = launcher;
    std::vector<std::string> command = client_command();
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_path)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path, O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    bool in_time = open_count == 0;
    if (!in_time)
        kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (in_time && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    return r;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The sample holds CR LF and lone CR line ends, zero bytes, and text after a
// Ctrl-Z that the server must not count. Read as a text stream it is
// x \t \ x \n x x \r x \n \0 \0.
const std::string sample("x\t\\x\r\nxx\rx\n\0\0\x1Axxx", 17);

bool start_with_sample(server_process *s) {
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/sample.txt", sample);
    return server_start(s, opt);
}

TEST(ClientCount, OneSymbolPrintsTheCountAlone) {
    server_process s;
    ASSERT_TRUE(start_with_sample(&s));
    run_result r = run_client({"sample.txt", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");
    EXPECT_EQ(r.err, "");
    server_stop(&s, SIGTERM);
}

TEST(ClientCount, SeveralSymbolsOneConversationEachInOrder) {
    server_process s;
    ASSERT_TRUE(start_with_sample(&s));
    run_result r =
        run_client({"-H", "localhost", "-p", "666", "--timeout", "20", "sample.txt", "x", "\\t",
                    "\\\\", "\\n", "\\r", "\\0", "\\x00", "\\x78", "\\x1a", "y", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "x\t5\n"
                     "\\t\t1\n"
                     "\\\\\t1\n"
                     "\\n\t2\n"
                     "\\r\t1\n"
                     "\\0\t2\n"
                     "\\x00\t2\n"
                     "\\x78\t5\n"
                     "\\x1a\t0\n"
                     "y\t0\n"
                     "x\t5\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(log_wait_disconnects(&s, 11));
    server_stop(&s, SIGTERM);
    EXPECT_EQ(count_of(s.log, "new connect!"), 11);
}

std::string relative_note(const std::string &name) {
    return "charcount: '" + name +
           "' is looked for on the server's machine, relative to the server's working "
           "directory\n";
}

// The server's own words reach the user unchanged, and the client stops at
// the first refusal instead of repeating it for every symbol. A relative
// name that cannot be opened gets a note on where it was looked for.
TEST(ClientServerRefusal, ServerTextGoesToStderrAsSent) {
    server_process s;
    ASSERT_TRUE(start_with_sample(&s));
    const std::string long_name = "missing/" + std::string(91, 'n'); // 99 bytes
    struct row {
        std::vector<std::string> args;
        std::string err;
        int conversations;
    };
    const row rows[] = {
        {{"missing.txt", "x"},
         "(Server)Can't open missing.txt!\n" + relative_note("missing.txt"),
         1},
        {{"missing.txt", "x", "y", "z"},
         "(Server)Can't open missing.txt!\n" + relative_note("missing.txt"),
         1},
        {{long_name, "x"}, "(Server)Can't open " + long_name + "!\n" + relative_note(long_name), 1},
        {{".", "x"}, "(Server)Can't open .!\n" + relative_note("."), 1},
        // Absolute, for a POSIX or a Windows server: no note.
        {{"/nonexistent/missing.txt", "x"}, "(Server)Can't open /nonexistent/missing.txt!\n", 1},
        {{"C:\\missing.txt", "x"}, "(Server)Can't open C:\\missing.txt!\n", 1},
        {{"\\\\host\\share\\missing.txt", "x"},
         "(Server)Can't open \\\\host\\share\\missing.txt!\n",
         1},
    };
    int conversations = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0]);
        run_result got = run_client(r.args);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, r.err);
        conversations += r.conversations;
        EXPECT_TRUE(log_wait_disconnects(&s, conversations));
    }
    server_stop(&s, SIGTERM);
    EXPECT_EQ(count_of(s.log, "new connect!"), conversations);
}

// Options may come before, between or after the operands, up to "--".
TEST(ClientCount, OptionsAnywhereBeforeTheOperandsEnd) {
    server_process s;
    ASSERT_TRUE(start_with_sample(&s));
    const std::vector<std::string> rows[] = {
        {"sample.txt", "x", "--timeout", "20"},
        {"sample.txt", "--port", "666", "x", "-H", "127.0.0.1"},
        {"--timeout=20", "sample.txt", "x", "--"},
        {"-p666", "--", "sample.txt", "x"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        run_result r = run_client(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "5\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(log_wait_disconnects(&s, 4));
    server_stop(&s, SIGTERM);
}

// Counts that cannot be written are lost here, not on the server or the
// network: a status of their own, after every question was asked.
TEST(ClientOutput, UnwritableOutputIsALocalFailure) {
    server_process s;
    ASSERT_TRUE(start_with_sample(&s));
    const std::vector<std::string> rows[] = {
        {"sample.txt", "x"},
        {"sample.txt", "x", "\\n"},
        {"--help"},
        {"--version"},
    };
    int conversations = 0;
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0]);
        run_result r = run_client(args, 30000, "/dev/full");
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(has(r.err, "charcount: cannot write the output: ")) << r.err;
        conversations += static_cast<int>(args.size()) - 1;
    }
    EXPECT_TRUE(log_wait_disconnects(&s, conversations));
    server_stop(&s, SIGTERM);
    EXPECT_EQ(count_of(s.log, "new connect!"), conversations);
}

// Nothing the client can refuse on its own reaches the server.
TEST(ClientLocalRefusal, BadCommandLinesNeverConnect) {
    server_process s;
    ASSERT_TRUE(start_with_sample(&s));
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out_part;
        std::string err_part;
    };
    const row rows[] = {
        {{}, 2, "", "missing FILE"},
        {{"sample.txt"}, 2, "", "missing SYMBOL"},
        {{"", "x"}, 2, "", "1 to 99 bytes"},
        {{std::string(100, 'n'), "x"}, 2, "", "1 to 99 bytes"},
        {{"sample.txt", "x", "xy"}, 2, "", "invalid symbol 'xy'"},
        {{"sample.txt", "\\q"}, 2, "", "invalid symbol"},
        {{"sample.txt", "\xc3\xa9"}, 2, "", "invalid symbol"},
        {{"-x", "sample.txt", "x"}, 2, "", "unknown option '-x'"},
        {{"--h", "sample.txt", "x"}, 2, "", "'--h' is ambiguous; possibilities: '--help' '--host'"},
        {{"-H", "[::1]:666", "sample.txt", "x"}, 2, "", "a port goes in -p PORT"},
        {{"-p", "0", "sample.txt", "x"}, 2, "", "invalid port"},
        {{"--timeout", "soon", "sample.txt", "x"}, 2, "", "invalid timeout"},
        {{"sample.txt", "x", "--port"}, 2, "", "--port needs a port number"},
        // The synopsis of the README and charcount(1), word for word.
        {{"--help"},
         0,
         "Usage: charcount [-H HOST] [-p PORT] [--timeout SECONDS] [--] FILE SYMBOL...\n",
         ""},
        {{"-h"}, 0, "Usage: charcount", ""},
        {{"sample.txt", "x", "--help"}, 0, "Usage: charcount", ""},
        {{"--version"}, 0, "charcount ", ""},
        {{"-V"}, 0, "charcount ", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.err_part + r.out_part);
        run_result got = run_client(r.args);
        EXPECT_EQ(got.status, r.status);
        if (r.status == 2) {
            EXPECT_EQ(got.out, "");
            EXPECT_TRUE(has(got.err, "charcount: ")) << got.err;
            EXPECT_TRUE(has(got.err, r.err_part)) << got.err;
            EXPECT_TRUE(has(got.err, "--help")) << got.err;
        } else {
            EXPECT_TRUE(has(got.out, r.out_part)) << got.out;
            EXPECT_EQ(got.err, "");
        }
    }
    // One good question afterwards shows the log was live all along.
    EXPECT_EQ(run_client({"sample.txt", "x"}).status, 0);
    EXPECT_TRUE(log_wait_disconnects(&s, 1));
    server_stop(&s, SIGTERM);
    EXPECT_EQ(count_of(s.log, "new connect!"), 1);
}

TEST(ClientNetworkFailure, NothingListening) {
    struct row {
        std::vector<std::string> args;
        std::string where;
    };
    const row rows[] = {
        {{"sample.txt", "x"}, "charcount: 127.0.0.1:666: "},
        {{"-H", "[::1]", "sample.txt", "x"}, "charcount: [::1]:666: "},
        {{"--host", "::1", "sample.txt", "x"}, "charcount: [::1]:666: "},
        {{"-H", "localhost", "-p", "667", "sample.txt", "x"}, "charcount: localhost:667: "},
        {{"sample.txt", "x", "--port=667"}, "charcount: 127.0.0.1:667: "},
    };
    for (const row &r : rows) {
        run_result got = run_client(r.args);
        EXPECT_EQ(got.status, 3);
        EXPECT_EQ(got.out, "");
        EXPECT_TRUE(has(got.err, r.where)) << got.err;
        EXPECT_TRUE(has(got.err, "refused")) << got.err;
    }
}

// A listener whose accept queue is full drops new SYNs, so the connect hangs
// the way it does for a host that does not answer; --timeout 1 shortens the
// 10 s connect bound to keep the test quick.
TEST(ClientNetworkFailure, ConnectThatNeverCompletes) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(666);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(ls, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    run_result got = run_client({"--timeout", "1", "a.txt", "x"});
    EXPECT_EQ(got.status, 3);
    EXPECT_TRUE(has(got.err, "charcount: 127.0.0.1:666: no connection within 1 s")) << got.err;
    for (int fd : fillers)
        close(fd);
    close(ls);
}

// The client in a mount namespace of its own, in which /etc/hosts holds
// hosts_lines and names are looked up in that file alone: no DNS server is
// asked, so a name not there fails at once, the same way on every machine.
std::vector<std::string> with_hosts_file(const std::string &hosts_lines) {
    std::string dir = make_temp_dir();
    write_file(dir + "/hosts", hosts_lines);
    write_file(dir + "/nsswitch.conf", "hosts: files\n");
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount --bind \"$0/hosts\" /etc/hosts && "
            "mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf && exec \"$@\"",
            dir};
}

TEST(ClientNetworkFailure, UnknownHostSaysWhatTheResolverSaid) {
    run_result got = run_client({"-H", "no.such.host.invalid", "a.txt", "x"}, 30000, nullptr,
                                with_hosts_file("127.0.0.1 localhost\n"));
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, std::string("charcount: no.such.host.invalid:666: cannot resolve host: ") +
                           gai_strerror(EAI_NONAME) + "\n");
}

// ---- fake servers -----------------------------------------------------------

using fake_script = std::function<void(int fd, std::string *received)>;

// Listens on 127.0.0.1:666 (or [::1]:666) before returning, so the client
// cannot come too early; serves one connection with the script on a thread
// of its own.
std::thread fake_server(const fake_script &script, std::string *received, bool *listening,
                        int family = AF_INET) {
    int ls = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(666);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(666);
    addr6.sin6_addr = in6addr_loopback;
    bool bound = family == AF_INET6
                     ? bind(ls, reinterpret_cast<sockaddr *>(&addr6), sizeof addr6) == 0
                     : bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    *listening = bound && listen(ls, 4) == 0;
    return std::thread([ls, script, received] {
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 2 * wait_ms) == 1) {
            int fd = accept(ls, nullptr, nullptr);
            if (fd >= 0) {
                script(fd, received);
                close(fd);
            }
        }
        close(ls);
    });
}

// Plays the server's part up to and including the symbol.
void take_question(int fd, std::string *received, size_t name_len) {
    client_send(fd, name_prompt);
    *received += client_recv(fd, 2 + name_len);
    client_send(fd, symbol_prompt);
    *received += client_recv(fd, 3);
}

void wait_for_client_close(int fd) {
    client_recv_to_close(fd, nullptr, 2 * wait_ms);
}

TEST(ClientNetworkFailure, FaultyServers) {
    struct row {
        std::string name;
        std::vector<std::string> args;
        fake_script script;
        std::string err_part;
    };
    const row rows[] = {
        // Caught at the first wrong byte, not after waiting for 34 of them.
        {"wrong prompt",
         {"a.txt", "x"},
         [](int fd, std::string *) {
             client_send(fd, "Enter your name\r\n");
             wait_for_client_close(fd);
         },
         "unexpected reply instead of the file name prompt: \"Enter "},
        {"wrong second prompt",
         {"a.txt", "x"},
         [](int fd, std::string *got) {
             client_send(fd, name_prompt);
             *got += client_recv(fd, 7);
             client_send(fd, std::string("Enter symbol for counting\n\0", 27));
             wait_for_client_close(fd);
         },
         "unexpected reply instead of the symbol prompt"},
        {"closed at once", {"a.txt", "x"}, [](int, std::string *) {}, "closed before the file"},
        {"closed mid prompt",
         {"a.txt", "x"},
         [](int fd, std::string *) { client_send(fd, name_prompt.substr(0, 10)); },
         "closed in the middle of the file name prompt"},
        {"closed without an answer",
         {"a.txt", "x"},
         [](int fd, std::string *got) { take_question(fd, got, 5); },
         "closed without an answer"},
        {"reset instead of an answer",
         {"a.txt", "x"},
         [](int fd, std::string *got) {
             take_question(fd, got, 5);
             linger l{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         },
         "reset"},
        {"answer without its line end",
         {"a.txt", "x"},
         [](int fd, std::string *got) {
             take_question(fd, got, 5);
             client_send(fd, "Answer:3");
         },
         "answer cut short"},
        {"answer that is not a number",
         {"a.txt", "x"},
         [](int fd, std::string *got) {
             take_question(fd, got, 5);
             client_send(fd, "Answer:3x\n");
         },
         "malformed answer"},
        {"no answer in time",
         {"--timeout", "1", "a.txt", "x"},
         [](int fd, std::string *got) {
             take_question(fd, got, 5);
             wait_for_client_close(fd);
         },
         "timed out waiting for the answer"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string received;
        bool listening = false;
        std::thread server = fake_server(r.script, &received, &listening);
        ASSERT_TRUE(listening);
        run_result got = run_client(r.args);
        server.join();
        EXPECT_EQ(got.status, 3);
        EXPECT_EQ(got.out, "");
        EXPECT_TRUE(has(got.err, "charcount: 127.0.0.1:666: ")) << got.err;
        EXPECT_TRUE(has(got.err, r.err_part)) << got.err;
    }
}

// A server's refusal reaches a terminal: its control bytes must not drive it.
TEST(ClientServerRefusal, ControlBytesAreEscaped) {
    std::string received;
    bool listening = false;
    std::thread server = fake_server(
        [](int fd, std::string *got) {
            take_question(fd, got, 6);
            client_send(fd, std::string("\x1b]0;owned\x07\x1b[2J\0caf\xc3\xa9\r\n", 22));
        },
        &received, &listening);
    ASSERT_TRUE(listening);
    run_result got = run_client({"/a.txt", "x"});
    server.join();
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "\\x1B]0;owned\\x07\\x1B[2J\\x00caf\xc3\xa9\\r\n");
}

// Without --timeout the answer may take as long as counting does, but a
// prompt comes at once or not at all: one cut short fails, within a bound.
TEST(ClientNetworkFailure, PromptCutShortTimesOutWithoutTimeoutOption) {
    std::string received;
    bool listening = false;
    std::thread server = fake_server(
        [](int fd, std::string *) {
            client_send(fd, name_prompt.substr(0, name_prompt.size() - 1));
            client_recv_to_close(fd, nullptr, 4 * wait_ms);
        },
        &received, &listening);
    ASSERT_TRUE(listening);
    run_result got = run_client({"a.txt", "x"});
    server.join();
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.err, "charcount: 127.0.0.1:666: timed out waiting for the file name prompt\n");
}

// A name with an IPv6 and an IPv4 address, and a server that takes the IPv6
// connection and closes it unserved: the client asks again on the next.
TEST(ClientCount, NextAddressWhenTheFirstClosesAtOnce) {
    std::string received6, received4;
    bool listening6 = false, listening4 = false;
    std::thread server6 = fake_server([](int, std::string *got) { *got = "accepted"; }, &received6,
                                      &listening6, AF_INET6);
    std::thread server4 = fake_server(
        [](int fd, std::string *got) {
            take_question(fd, got, 5);
            client_send(fd, "Answer:7\n");
        },
        &received4, &listening4);
    ASSERT_TRUE(listening6);
    ASSERT_TRUE(listening4);
    run_result got = run_client({"-H", "localhost", "a.txt", "x"}, 30000, nullptr,
                                with_hosts_file("::1 localhost\n127.0.0.1 localhost\n"));
    server6.join();
    server4.join();
    EXPECT_EQ(received6, "accepted");
    EXPECT_EQ(received4, "05a.txt01x");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "7\n");
    EXPECT_EQ(got.err, "");
}

// What the client puts on the wire, byte for byte, and a count that needs
// more than 32 bits: neither can be had from the real server in a test.
TEST(ClientCount, ExactFieldsAndLargeCounts) {
    std::string received;
    bool listening = false;
    std::thread server = fake_server(
        [](int fd, std::string *got) {
            take_question(fd, got, 5);
            client_send(fd, "Answer:18446744073709551615\n");
        },
        &received, &listening);
    ASSERT_TRUE(listening);
    run_result got = run_client({"a.txt", "\\xfe"});
    server.join();
    EXPECT_EQ(received, "05a.txt01\xfe");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "18446744073709551615\n");
}

} // namespace
