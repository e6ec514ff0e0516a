// The log on a pipe or in a file: held in 4096-byte blocks, never lost when
// the server is stopped, and never a line mixed with another.
#include "server_process.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Every line the server can write for the conversations these tests hold.
const std::regex known_line("TCP SERVER DEMO|Listen\\.\\.\\.|\\+localhost \\[127\\.0\\.0\\.1\\] "
                            "new connect!|\\d+ user on-line|No User on line|Wait 08 bytes\\.\\.\\."
                            "|Get 8 bytes:some.txt|Wait 01 byte\\(s\\)\\.\\.\\.|Get char:e"
                            "|\\(Server\\): file:some\\.txt, symbols = 2|Server:Answer:2|"
                            "-disconnect|");

// Splits at CR LF; a lone LF anywhere is a fault.
std::vector<std::string> log_lines(const std::string &log) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = log.find("\r\n", from)) != std::string::npos; from = at + 2)
        out.push_back(log.substr(from, at - from));
    EXPECT_EQ(from, log.size()) << "log does not end with a whole line";
    return out;
}

int count_of(const std::vector<std::string> &lines, const std::string &line) {
    int n = 0;
    for (const auto &l : lines)
        n += l == line;
    return n;
}

struct redirected_case {
    log_sink sink;
    int sig;
};

} // namespace

class RedirectedLog : public testing::TestWithParam<redirected_case> {};

TEST_P(RedirectedLog, IsHeldInBlocksAndWrittenWholeWhenStopped) {
    server_process server;
    server_options opt;
    opt.sink = GetParam().sink;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/some.txt", "some text\r\n");
    ASSERT_TRUE(server_start(&server, opt));

    // About 250 bytes of log a conversation: enough for two full blocks.
    const int conversations = 40;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; t++)
        clients.emplace_back([] {
            for (int i = 0; i < conversations / 4; i++)
                EXPECT_EQ(ask("some.txt", "e"), "Answer:2\n");
        });
    for (auto &c : clients)
        c.join();

    // Only whole blocks are out while the server runs.
    server_read_log(&server, 200);
    EXPECT_GE(server.log.size(), 8192u);
    EXPECT_EQ(server.log.size() % 4096, 0u);
    std::string while_running = server.log;

    int status = server_stop(&server, GetParam().sig);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().sig) << status;
    EXPECT_EQ(server.log.compare(0, while_running.size(), while_running), 0);

    std::vector<std::string> lines = log_lines(server.log);
    for (const auto &l : lines)
        EXPECT_TRUE(std::regex_match(l, known_line)) << "mixed or unknown line: " << l;
    EXPECT_EQ(count_of(lines, "+localhost [127.0.0.1] new connect!"), conversations);
    EXPECT_EQ(count_of(lines, "-disconnect"), conversations);
    EXPECT_EQ(count_of(lines, "Server:Answer:2"), conversations);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 1], "No User on line");
}

INSTANTIATE_TEST_SUITE_P(SinksAndSignals, RedirectedLog,
                         testing::Values(redirected_case{log_sink::pipe, SIGTERM},
                                         redirected_case{log_sink::file, SIGINT}),
                         [](const testing::TestParamInfo<redirected_case> &info) {
                             return std::string(info.param.sink == log_sink::pipe ? "Pipe"
                                                                                  : "File") +
                                    (info.param.sig == SIGTERM ? "Term" : "Int");
                         });

TEST(TerminalLog, LinesFromManyClientsNeverMix) {
    server_process server;
    server_options opt;
    opt.work_dir = make_temp_dir();
    write_file(opt.work_dir + "/some.txt", "some text\r\n");
    ASSERT_TRUE(server_start(&server, opt));
    const int conversations = 200;
    std::atomic<int> running{8};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; t++)
        clients.emplace_back([&running] {
            for (int i = 0; i < conversations / 8; i++)
                EXPECT_EQ(ask("some.txt", "e"), "Answer:2\n");
            running--;
        });
    // A terminal holds little: the server waits while nobody reads it.
    while (running > 0)
        server_read_log(&server, 20);
    for (auto &c : clients)
        c.join();
    ASSERT_TRUE(log_wait_disconnects(&server, conversations));
    ASSERT_TRUE(log_expect(&server, "No User on line\r\n"));
    server_stop(&server, SIGKILL);
    std::vector<std::string> lines = log_lines(server.log);
    for (const auto &l : lines)
        EXPECT_TRUE(std::regex_match(l, known_line)) << "mixed or unknown line: " << l;
    EXPECT_EQ(count_of(lines, "(Server): file:some.txt, symbols = 2"), conversations);
}
