// The log's queue, with a sink of the test's own: what reaches the output,
// in what order, and what is dropped when the output does not keep up.
#include "server/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace server;

namespace {

// Records what the log writes; with hold_first, the first write waits until
// release(), as an output that has stopped reading.
struct recording_sink {
    std::mutex lock;
    std::condition_variable changed;
    std::string written;
    bool hold_first = false;
    bool entered = false;
    bool released = false;

    void write(std::string_view bytes) {
        std::unique_lock<std::mutex> hold(lock);
        if (hold_first && !entered) {
            entered = true;
            changed.notify_all();
            changed.wait(hold, [this] { return released; });
        }
        written.append(bytes);
        changed.notify_all();
    }
    // False when text has not been written within ten seconds.
    bool wait_written(std::string_view text) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10),
                                [&] { return written.find(text) != std::string::npos; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};

TEST(LogQueue, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    recording_sink sink;
    auto write = [&sink](std::string_view bytes) { sink.write(bytes); };
    constexpr int threads = 4;
    constexpr int lines_each = 2000;
    {
        // Held in blocks, as when the output is a file: finish writes the rest.
        logger log({write, false, false});
        log.start();
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; t++)
            loggers.emplace_back([&log, t] {
                for (int i = 0; i < lines_each; i++)
                    log.add(log_priority::info,
                            "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            });
        for (std::thread &t : loggers)
            t.join();
        log.finish();
        EXPECT_EQ(log.lines_lost(), 0u);
    }
    std::vector<int> next(threads, 0);
    std::istringstream in(sink.written);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d\r", &t, &i), 2) << line;
        ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + "\r");
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t]++;
    }
    EXPECT_EQ(next, std::vector<int>(threads, lines_each));
}

TEST(LogQueue, AFullQueueDropsWholeLinesCountsThemAndSaysSoAtTheGap) {
    recording_sink sink;
    sink.hold_first = true;
    auto write = [&sink](std::string_view bytes) { sink.write(bytes); };
    // Two blocks; every line takes 65 bytes with its CR LF, so 126 fit.
    constexpr size_t queue = 8192;
    constexpr int fit = queue / 65;
    constexpr int logged = 300;
    auto line = [](int i) {
        std::string text = "line " + std::to_string(i);
        return text + std::string(63 - text.size(), '.') + "\n";
    };
    logger log({write, true, false}, queue);
    log.start();
    log.add(log_priority::info, line(0));
    // The writer has taken line 0 and waits in its write: the queue holds
    // line 0 until that write is over.
    sink.wait_entered();
    for (int i = 1; i < logged; i++)
        log.add(log_priority::info, line(i));
    EXPECT_EQ(log.lines_lost(), static_cast<uint64_t>(logged - fit));

    sink.release();
    // A line is taken again once the writer has made room and noted the gap.
    ASSERT_TRUE(sink.wait_written("Lost "));
    log.add(log_priority::info, "after the gap\n");
    log.finish();
    std::string expected;
    for (int i = 0; i < fit; i++) {
        std::string text = line(i);
        text.pop_back();
        expected += text + "\r\n";
    }
    expected += "Lost " + std::to_string(logged - fit) + " log lines\r\nafter the gap\r\n";
    EXPECT_EQ(sink.written, expected);
    EXPECT_EQ(log.lines_lost(), static_cast<uint64_t>(logged - fit));
}

TEST(LogQueue, OnTheJournalEachLineCarriesItsPriorityAndEndsInLf) {
    recording_sink sink;
    auto write = [&sink](std::string_view bytes) { sink.write(bytes); };
    logger log({write, false, true});
    // No writer thread: the logging thread writes for itself.
    log.add(log_priority::error, "cannot\nread\n");
    log.add(log_priority::warning, "short\n");
    log.line_made([](char *out, size_t size) { return snprintf(out, size, "made %d\n", 7); });
    log.debug("route %s\n", "reading");
    log.finish();
    EXPECT_EQ(sink.written, "<3>cannot\n<3>read\n<4>short\n<6>made 7\n<7>route reading\n");
}

// A field of nothing but control bytes is the longest a line shows: each
// escape is kept whole, and C formatting finds the zero byte after them.
TEST(LogShown, KeepsTheEscapesOfAFieldOfFullLengthWhole) {
    auto shown = log_shown<4>(std::string(4, '\x1f'));
    EXPECT_EQ(shown.view(), "\\x1f\\x1f\\x1f\\x1f");
    EXPECT_STREQ(shown.c_str(), "\\x1f\\x1f\\x1f\\x1f");
}

} // namespace
