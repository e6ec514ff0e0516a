// Load and faults: no client, no load and no shortage ends the server, loses
// an answer or breaks a log line.
#include "many_clients.h"
#include "server_process.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct file_server {
    server_process server;
    server_options opt;
};

void start_with_file(file_server *fs, log_sink sink = log_sink::file) {
    fs->opt.sink = sink;
    fs->opt.work_dir = make_temp_dir();
    write_file(fs->opt.work_dir + "/a.txt", "abc\r\nabc\r\n");
    ASSERT_TRUE(server_start(&fs->server, fs->opt));
}

// Every line a conversation of these tests may log.
const std::regex any_line("TCP SERVER DEMO|Listen\\.\\.\\.|\\+localhost \\[127\\.0\\.0\\.1\\] new "
                          "connect!|\\d+ user on-line|No User on line|-disconnect|"
                          "Wait [0-9a-z.]{2} bytes\\.\\.\\.|Wait .. byte\\(s\\)\\.\\.\\.|"
                          "Get \\d+ bytes:[a-z.]*|Get char:.*|\\(Server\\): file:a\\.txt, symbols "
                          "= \\d+|Server:Answer:\\d+|Server:\\(Server\\)Can't open [a-z.]*!|");

void expect_whole_lines(const std::string &log) {
    size_t from = 0;
    int checked = 0;
    for (size_t at; (at = log.find("\r\n", from)) != std::string::npos; from = at + 2, checked++)
        EXPECT_TRUE(std::regex_match(log.substr(from, at - from), any_line))
            << "broken line: " << testing::PrintToString(log.substr(from, at - from));
    EXPECT_EQ(from, log.size()) << "the log ends inside a line";
    EXPECT_GT(checked, 0);
}

} // namespace

TEST(Load, AThousandConversationsAtOnceAllAnsweredRight) {
    if (std::string why = open_files_short_of(1100); !why.empty())
        GTEST_SKIP() << why;
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_file(&fs));
    load_result r = run_conversations(1000, 1000, "a.txt", "\n", "Answer:2\n", 60000, true);
    EXPECT_EQ(r.right, 1000);
    EXPECT_EQ(r.wrong, 0);
    EXPECT_EQ(r.failed, 0);
}

TEST(Load, IdleClientsDoNotStopOthersFromBeingAnswered) {
    // 2,000 idle and 20 talking clients, on both ends, and the server's
    // descriptors kept in reserve.
    if (std::string why = open_files_short_of(2200); !why.empty())
        GTEST_SKIP() << why;
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_file(&fs));
    std::vector<int> idle = hold_idle_clients(2000, 60000);
    EXPECT_EQ(idle.size(), 2000u);
    load_result r = run_conversations(100, 20, "a.txt", "a", "Answer:2\n", 30000);
    EXPECT_EQ(r.right, 100);
    for (int fd : idle)
        close(fd);
    // 2,000 departures come first, which a sanitized server takes long for.
    EXPECT_EQ(run_conversations(1, 1, "a.txt", "a", "Answer:2\n", 30000).right, 1);
}

TEST(Load, IdleClientsHoldNoThreadsWhileOthersAreAnswered) {
    // A client the server waits for holds no thread of it: the threads stay
    // a few dozen whatever the clients held, while others converse.
    const int idle_clients = 3000;
    const long most_threads = 64;
    if (std::string why = open_files_short_of(idle_clients + 200); !why.empty())
        GTEST_SKIP() << why;
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_file(&fs));
    std::vector<int> idle = hold_idle_clients(idle_clients, 60000);
    ASSERT_EQ(idle.size(), static_cast<size_t>(idle_clients));
    std::atomic<bool> done = false;
    long threads_held = usage_of(fs.server.pid).threads;
    load_result r;
    std::jthread talking([&] {
        r = run_conversations(200, 20, "a.txt", "a", "Answer:2\n", 30000);
        done = true;
    });
    while (!done) {
        threads_held = std::max(threads_held, usage_of(fs.server.pid).threads);
        usleep(5 * 1000);
    }
    talking.join();
    EXPECT_EQ(r.right, 200);
    EXPECT_LE(threads_held, most_threads) << "with " << idle_clients << " idle clients held";
    for (int fd : idle)
        close(fd);
}

TEST(Load, PeersThatResetAtAnyStepLeaveTheServerWhole) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_file(&fs));
    process_usage fresh = usage_of(fs.server.pid);
    // What each client sends before it resets the connection.
    const std::string before_reset[] = {"", "05a.", "05a.txt", "05a.txt01", "05a.txt01a"};
    int resets = 0, prompted = 0;
    for (int round = 0; round < 40; round++)
        for (const std::string &sent : before_reset) {
            int fd = client_connect();
            ASSERT_GE(fd, 0);
            if (round % 2) // also after the prompt, not only before
                prompted += client_recv(fd, 34, 1000) == name_prompt;
            if (!sent.empty())
                client_send(fd, sent);
            client_reset(fd);
            resets++;
        }
    EXPECT_EQ(run_conversations(50, 10, "a.txt", "c", "Answer:2\n", 30000).right, 50);
    EXPECT_TRUE(server_alive(&fs.server));
    // A reset client's thread may still be ending after the conversations
    // are done; it closes its socket after its last line.
    for (int i = 0; i < 200 && usage_of(fs.server.pid).descriptors > fresh.descriptors; i++)
        usleep(50 * 1000);
    // Ctrl+C: the stop that writes out held output on Windows too.
    server_stop(&fs.server, SIGINT);
    expect_whole_lines(fs.server.log);
    // Every peer the server took came and went once: each one that had its
    // prompt, and those that reset before it as the system hands them over
    // (Linux does; Windows drops a connection reset while it is queued).
    int came = occurrences(fs.server.log, "new connect!\r\n");
    EXPECT_EQ(occurrences(fs.server.log, "-disconnect\r\n"), came);
    EXPECT_GE(came, prompted + 50);
    EXPECT_LE(came, resets + 50);
    EXPECT_NE(fs.server.log.rfind("No User on line\r\n"), std::string::npos);
    EXPECT_EQ(fs.server.log.substr(fs.server.log.size() - 17), "No User on line\r\n");
}

TEST(Load, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_file(&fs, log_sink::terminal));
    // The server keeps descriptors in reserve for the limit it started
    // with; lowered under its feet, the table runs out all the same.
    EXPECT_EQ(run_conversations(1, 1, "a.txt", "a", "Answer:2\n", 5000).right, 1);
    ASSERT_TRUE(server_limit_open_files(&fs.server, 32));
    std::vector<int> held;
    for (int i = 0; i < 60; i++) {
        int fd = client_connect();
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    ASSERT_TRUE(log_expect(&fs.server, "Error accept 24, retrying\r\n"));
    process_usage before = usage_of(fs.server.pid);
    usleep(1000 * 1000);
    process_usage after = usage_of(fs.server.pid);
    // Retrying at once would keep a core busy the whole second; waiting
    // costs next to nothing (a sanitizer's own upkeep aside).
    EXPECT_LT(after.cpu_seconds - before.cpu_seconds, 0.5);
    for (int fd : held)
        close(fd);
    EXPECT_EQ(run_conversations(1, 1, "a.txt", "a", "Answer:2\n", 5000).right, 1);
    ASSERT_TRUE(log_wait_disconnects(&fs.server, 62, 10000));
    server_read_log(&fs.server, 200);
    size_t first = fs.server.log.find("Error accept 24, retrying");
    EXPECT_EQ(fs.server.log.find("Error accept", first + 1), std::string::npos)
        << "the shortage was logged more than once";
}

TEST(Load, AfterManyConversationsThreadsDescriptorsAndMemoryReturnToIdle) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_file(&fs));
    process_usage fresh = usage_of(fs.server.pid);
    // Warm up first: allocators keep what they have once had.
    ASSERT_EQ(run_conversations(2000, 16, "a.txt", "b", "Answer:2\n", 60000).right, 2000);
    usleep(200 * 1000);
    process_usage warm = usage_of(fs.server.pid);
    load_result r = run_conversations(100000, 16, "a.txt", "b", "Answer:2\n", 300000);
    EXPECT_EQ(r.right, 100000);
    EXPECT_EQ(r.wrong + r.failed, 0);
    // Work threads wait up to 10 s for more work, then end.
    process_usage now = usage_of(fs.server.pid);
    for (int i = 0;
         i < 300 && (now.threads > fresh.threads + 1 || now.descriptors > fresh.descriptors); i++) {
        usleep(50 * 1000);
        now = usage_of(fs.server.pid);
    }
    // One more than before any client: the thread that starts work threads.
    EXPECT_EQ(now.threads, fresh.threads + 1);
    EXPECT_EQ(now.descriptors, fresh.descriptors);
    EXPECT_LE(now.resident_kib, warm.resident_kib + 1024);
}
