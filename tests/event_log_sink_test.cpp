// The log as a Windows service writes it to the event log: through the log's
// own queue and writer, with the event log replaced by a recorder.
#include "server/event_log_sink.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using namespace server;

namespace {

struct event {
    os::event_level level;
    std::string text;
    bool operator==(const event &) const = default;
};

using os::event_level;

// Records the events; with hold_first, the first report waits until
// release(), as an event log that has stopped taking events.
struct recorded_events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<event> events;
    bool hold_first = false;
    bool entered = false;
    bool released = false;

    event_log_sink::reporter reporter() {
        return [this](event_level level, cstring_view text) {
            std::unique_lock<std::mutex> hold(lock);
            if (hold_first && !entered) {
                entered = true;
                changed.notify_all();
                changed.wait(hold, [this] { return released; });
            }
            events.push_back({level, std::string(text.view())});
        };
    }
};

TEST(EventLog, EachLineIsAnEventOfItsPrioritysLevel) {
    recorded_events recorded;
    event_log_sink events(recorded.reporter());
    {
        // Without a writer thread each line is written as it is logged.
        logger log(events.sink());
        log.line("TCP SERVER DEMO\n");
        log.error("Error bind %d\n", 10048);
        log.warning("Error accept %d, retrying\n", 10055);
        log.line("Server:%s\n\n", "Answer:3");
        log.line("Get char:\\x1a\n");
    }
    std::vector<event> expected = {
        {event_level::information, "TCP SERVER DEMO"},
        {event_level::error, "Error bind 10048"},
        {event_level::warning, "Error accept 10055, retrying"},
        // An answer's line and the blank one after it, logged together.
        {event_level::information, "Server:Answer:3\r\n"},
        {event_level::information, "Get char:\\x1a"},
    };
    EXPECT_EQ(recorded.events, expected);
}

TEST(EventLog, LinesThatArriveTogetherAreOneEventPerRunOfALevelInTheirOrder) {
    recorded_events recorded;
    event_log_sink events(recorded.reporter());
    // As the writer hands them over: a line may be cut where the queue wraps.
    events.write("<6>+localhost [127.0.0.1] new connect!\n<6>1 user on-line\n<3>Error op");
    events.write("en 24\n<4>Lost 3 log lines\n<6>Wait 14 bytes...\n");
    std::string many;
    for (int i = 0; i < 1000; i++)
        many += "<6>Get 14 bytes:/tmp/hello.txt\n";
    events.write(many);
    // A line longer than a run may be is an event alone, whole.
    std::string long_line(5000, 'x');
    events.write("<6>" + long_line + "\n");
    ASSERT_EQ(recorded.events.back(), (event{event_level::information, long_line}));
    recorded.events.pop_back();

    ASSERT_GE(recorded.events.size(), 5u);
    std::vector<event> first(recorded.events.begin(), recorded.events.begin() + 4);
    std::vector<event> expected = {
        {event_level::information, "+localhost [127.0.0.1] new connect!\r\n1 user on-line"},
        {event_level::error, "Error open 24"},
        {event_level::warning, "Lost 3 log lines"},
        {event_level::information, "Wait 14 bytes..."},
    };
    EXPECT_EQ(first, expected);
    // A long run is cut into events of whole lines, none longer than an
    // event may be, and none of its lines lost.
    std::string joined;
    for (size_t i = 4; i < recorded.events.size(); i++) {
        const event &e = recorded.events[i];
        EXPECT_EQ(e.level, event_level::information);
        EXPECT_LE(e.text.size(), event_text_max);
        EXPECT_TRUE(e.text.ends_with("hello.txt")) << i;
        joined += (joined.empty() ? "" : "\r\n") + e.text;
    }
    std::string lines;
    for (int i = 0; i < 1000; i++)
        lines += std::string(i == 0 ? "" : "\r\n") + "Get 14 bytes:/tmp/hello.txt";
    EXPECT_EQ(joined, lines);
}

// Event Viewer replaces "%%N" in an event's text with the system's message N
// and "%N" with an insert: a name a client sent must not make it show either.
TEST(EventLog, WhatEventViewerWouldExpandIsShownEscaped) {
    const std::string long_start(event_text_limit - 2, 'x');
    const struct {
        std::string written;
        std::string shown;
    } rows[] = {
        {"<6>Get 11 bytes:/tmp/%%5.txt\n", "Get 11 bytes:/tmp/\\x25\\x255.txt"},
        {"<3>(Server)Can't open %1%2!\n", "(Server)Can't open \\x251\\x252!"},
        {"<6>+ [fe80::1%12] new connect!\n", "+ [fe80::1\\x2512] new connect!"},
        {"<6>%%%\n", "\\x25\\x25%"},
        // Nothing else that holds a '%' changes, nor one at a line's end
        // that the next line's digit follows in the same event.
        {"<6>100% %n %s %!\n<6>50%\n<6>1 user on-line\n", "100% %n %s %!\r\n50%\r\n1 user on-line"},
        // A line cut at the most an event holds is never cut inside an
        // escape.
        {"<6>" + long_start + "%1\n", long_start},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.written.substr(0, 40));
        recorded_events recorded;
        event_log_sink events(recorded.reporter());
        events.write(r.written);
        ASSERT_EQ(recorded.events.size(), 1u);
        EXPECT_EQ(recorded.events[0].text, r.shown);
    }
}

TEST(EventLog, AnEventLogThatStopsTakingEventsHoldsUpNoClientAndTheLossIsAWarning) {
    recorded_events recorded;
    recorded.hold_first = true;
    event_log_sink events(recorded.reporter());
    logger log(events.sink(), 4096);
    log.start();
    log.line("TCP SERVER DEMO\n");
    {
        std::unique_lock<std::mutex> hold(recorded.lock);
        recorded.changed.wait(hold, [&] { return recorded.entered; });
    }
    // The writer waits on the event log; logging threads do not.
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; i++)
        log.line("Get 14 bytes:/tmp/hello.txt\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_GT(log.lines_lost(), 0u);
    {
        std::lock_guard<std::mutex> hold(recorded.lock);
        recorded.released = true;
        recorded.changed.notify_all();
    }
    log.finish();
    // Every lost line is told of, in warnings that take the gap's place.
    std::lock_guard<std::mutex> hold(recorded.lock);
    uint64_t told = 0;
    for (const event &e : recorded.events) {
        unsigned long long n = 0;
        if (sscanf(e.text.c_str(), "Lost %llu log lines", &n) == 1) {
            EXPECT_EQ(e.level, event_level::warning);
            told += n;
        }
    }
    EXPECT_EQ(told, log.lines_lost());
    EXPECT_EQ(recorded.events.front(), (event{event_level::information, "TCP SERVER DEMO"}));
}

} // namespace
