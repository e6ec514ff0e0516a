// What the server answers for files of every kind, asked as a client asks.
#include "server_process.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

struct counting_server {
    server_process server;
    std::string dir;
};

void start_counting_server(counting_server *cs, log_sink sink = log_sink::terminal) {
    server_options opt;
    opt.sink = sink;
    cs->dir = make_temp_dir();
    opt.work_dir = cs->dir;
    ASSERT_TRUE(server_start(&cs->server, opt));
}

// The counting block is 256 KiB (16 KiB for smaller files, 512 KiB from 64
// MiB) and the C runtime's text stream reads in 4 KiB: a CR LF pair split
// across any of these boundaries is still one LF.
std::string crlf_across(size_t boundary) {
    std::string s(boundary - 1, 'a');
    return s + "\r\n" + std::string(100, 'b');
}

// Zero bytes but for the pieces written at their offsets: quick to make at
// any size.
void write_sparse(const std::string &path, off_t size,
                  std::initializer_list<std::pair<off_t, std::string>> pieces) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (const auto &[at, bytes] : pieces)
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

} // namespace

TEST(Counting, AnswersTheCountOfTheTextStream) {
    counting_server cs;
    ASSERT_NO_FATAL_FAILURE(start_counting_server(&cs));
    write_file(cs.dir + "/lines.txt", "one\r\ntwo\nthree\rfour\r\n");
    write_file(cs.dir + "/empty", "");
    write_file(cs.dir + "/x150", std::string(150, 'x'));
    write_file(cs.dir + "/x123456", std::string(123456, 'x') + "\x1A" + std::string(99, 'x'));
    write_file(cs.dir + "/crlf4096", crlf_across(4096));
    write_file(cs.dir + "/crlf16k", crlf_across(16 * 1024));
    write_file(cs.dir + "/crlf256k", crlf_across(256 * 1024));
    ASSERT_NO_FATAL_FAILURE(write_sparse(cs.dir + "/crlf64m", 64 << 20,
                                         {{(512 << 10) - 1, "\r\n"}, {(64 << 20) - 1, "\r"}}));
    // Just under and at the size that is read into the smaller block.
    write_file(cs.dir + "/x16383", std::string(16383, 'x'));
    write_file(cs.dir + "/x16384", std::string(16383, 'x') + "\r");
    write_file(cs.dir + "/high", "\x80\xfe\x80\x7f");

    struct {
        std::string name;
        std::string symbol;
        std::string answer;
    } cases[] = {
        {"lines.txt", "\n", "Answer:3\n"},       {"lines.txt", "\r", "Answer:1\n"},
        {"lines.txt", "o", "Answer:3\n"},        {"empty", "x", "Answer:0\n"},
        {"x150", "x", "Answer:150\n"},           {"x123456", "x", "Answer:123456\n"},
        {"x123456", "\x1A", "Answer:0\n"},       {"crlf4096", "\r", "Answer:0\n"},
        {"crlf4096", "\n", "Answer:1\n"},        {"crlf16k", "\r", "Answer:0\n"},
        {"crlf16k", "\n", "Answer:1\n"},         {"x16383", "x", "Answer:16383\n"},
        {"x16384", "x", "Answer:16383\n"},       {"x16384", "\r", "Answer:1\n"},
        {"crlf256k", "\r", "Answer:0\n"},        {"crlf256k", "\n", "Answer:1\n"},
        {"crlf64m", "\r", "Answer:1\n"},         {"crlf64m", "\n", "Answer:1\n"},
        {"crlf64m", "\0"s, "Answer:67108861\n"}, {"high", "\x80", "Answer:2\n"},
        {"high", "\xff", "Answer:0\n"},          {cs.dir + "/x150", "x", "Answer:150\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.name, c.symbol), c.answer) << c.name << " symbol " << int(c.symbol[0]);
    server_stop(&cs.server, SIGKILL);
}

TEST(Counting, WhatIsNotAFileCannotBeOpened) {
    // The log on a pipe: its other end must not be readable through a name.
    counting_server cs;
    ASSERT_NO_FATAL_FAILURE(start_counting_server(&cs, log_sink::pipe));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", cs.dir.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    bool have_block_device = mknod((cs.dir + "/loop").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
    write_file(cs.dir + "/unreadable", "x");
    chmod((cs.dir + "/unreadable").c_str(), 0);
    // A pipe whose writer stays open and silent would hold a count for ever.
    mkfifo((cs.dir + "/fifo").c_str(), 0600);
    int fifo_writer = open((cs.dir + "/fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_writer, 0);

    std::vector<std::string> names = {"missing",   ".",    "/",    "/dev/zero",
                                      "/dev/null", "sock", "fifo", "/proc/self/fd/1"};
    if (have_block_device)
        names.push_back("loop");
    if (geteuid() != 0)
        names.push_back("unreadable");
    for (const auto &name : names)
        EXPECT_EQ(ask(name, "x"), "(Server)Can't open " + name + "!\n");
    close(sock);
    close(fifo_writer);
    EXPECT_TRUE(server_alive(&cs.server));
    // Every line reached the log's reader, none the server itself.
    int status = server_stop(&cs.server, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(occurrences(cs.server.log, "new connect!\r\n"), static_cast<int>(names.size()));
    EXPECT_EQ(cs.server.log.substr(cs.server.log.size() - 17), "No User on line\r\n");
}

TEST(Counting, TheServersOwnMemoryIsNotRead) {
    // Its memory file would open and then fail on the first read: it is a
    // file of the proc filesystem, refused as it opens.
    counting_server cs;
    ASSERT_NO_FATAL_FAILURE(start_counting_server(&cs));
    EXPECT_EQ(ask("/proc/self/mem", "x"), "(Server)Can't open /proc/self/mem!\n");
    EXPECT_TRUE(log_expect(&cs.server, "Get char:x\r\n"
                                       "Server:(Server)Can't open /proc/self/mem!\r\n\r\n"));
    server_stop(&cs.server, SIGKILL);
}

TEST(Counting, FilesThatUnderstateTheirSizeAreNotCounted) {
    // Files under /proc say they are empty and come a page at a time, some
    // at great cost: they are refused as they open.
    std::ifstream in("/proc/kallsyms", std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (whole.size() < 64 * 1024)
        GTEST_SKIP() << "no /proc/kallsyms of several pages to read";
    counting_server cs;
    ASSERT_NO_FATAL_FAILURE(start_counting_server(&cs));
    EXPECT_EQ(ask("/proc/kallsyms", "\n"), "(Server)Can't open /proc/kallsyms!\n");
    server_stop(&cs.server, SIGKILL);
}

TEST(Counting, CountsBeyondThirtyTwoBits) {
    counting_server cs;
    ASSERT_NO_FATAL_FAILURE(start_counting_server(&cs));
    // A sparse file of zero bytes: quick to make and to read.
    const off_t size = (1LL << 31) + 5;
    int fd = open((cs.dir + "/big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    EXPECT_EQ(ask("big", "\0"s), "Answer:2147483653\n");
    EXPECT_TRUE(log_expect(&cs.server, "(Server): file:big, symbols = 2147483653\r\n"));
    unlink((cs.dir + "/big").c_str());
    server_stop(&cs.server, SIGKILL);
}

TEST(Counting, ClientsCountingTheSameFileAtOnceEachGetTheWholeCount) {
    counting_server cs;
    ASSERT_NO_FATAL_FAILURE(start_counting_server(&cs));
    std::string text;
    for (int i = 0; i < 200000; i++)
        text += "line\r\n";
    write_file(cs.dir + "/shared.txt", text);
    std::vector<std::string> answers(8);
    std::vector<std::thread> clients;
    for (auto &a : answers)
        clients.emplace_back([&a] { a = ask("shared.txt", "\n"); });
    for (auto &t : clients)
        t.join();
    for (const auto &a : answers)
        EXPECT_EQ(a, "Answer:200000\n");
    server_stop(&cs.server, SIGKILL);
}

TEST(Counting, ACountNobodyWaitsForIsGivenUp) {
    counting_server cs;
    ASSERT_NO_FATAL_FAILURE(start_counting_server(&cs));
    // Zero bytes that take minutes of both cores to count.
    int fd = open((cs.dir + "/huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_EQ(ftruncate(fd, 1LL << 36), 0);
    close(fd);
    const int clients = 4;
    int ended = 0;
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "clients reset" : "clients close");
        std::vector<int> fds;
        for (int i = 0; i < clients; i++) {
            fds.push_back(client_connect());
            ASSERT_GE(fds.back(), 0);
            ASSERT_EQ(client_recv(fds.back(), 34), name_prompt);
            ASSERT_TRUE(client_send(fds.back(), "04huge"));
            ASSERT_EQ(client_recv(fds.back(), 28), symbol_prompt);
            ASSERT_TRUE(client_send(fds.back(), "01x"));
            ASSERT_TRUE(log_expect(&cs.server, "Get char:x\r\n"));
        }
        for (int c : fds) {
            if (reset) {
                client_reset(c);
            } else {
                // Closed for sending: what comes back is no answer, just the end.
                shutdown(c, SHUT_WR);
            }
        }
        for (int i = 0; i < clients; i++)
            EXPECT_TRUE(log_expect(
                &cs.server, "(Server): file:huge, count abandoned: the client has gone\r\n"));
        ended += clients;
        EXPECT_TRUE(log_wait_disconnects(&cs.server, ended));
        for (int c : fds) {
            if (!reset) {
                bool closed = false;
                EXPECT_EQ(client_recv_to_close(c, &closed), "");
                EXPECT_TRUE(closed);
                close(c);
            }
        }
        // Nothing more is counted: the server is idle at once.
        double before = usage_of(cs.server.pid).cpu_seconds;
        usleep(500 * 1000);
        EXPECT_LT(usage_of(cs.server.pid).cpu_seconds - before, 0.1);
    }
    unlink((cs.dir + "/huge").c_str());
    server_stop(&cs.server, SIGKILL);
}
