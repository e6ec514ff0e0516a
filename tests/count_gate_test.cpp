// Counting turns: who goes next, and when a running count gives its turn
// up. Counts are stood in for by threads that hold a turn and record when
// they got it; the gate only looks at the file's size.
#include "server/count_gate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace server;

namespace {

source_id source(uint8_t n) {
    return source_of({net::address::kind::ipv4, {10, 0, 0, n}});
}

struct gate_fixture : ::testing::Test {
    void SetUp() override { std::ofstream(path) << std::string(64 * 1024, 'x'); }
    void TearDown() override {
        for (auto &t : waiters)
            t.join();
        std::filesystem::remove(path);
    }

    // A large count from `from` that waits on a thread of its own; returns
    // once it has joined its line. It holds its turn until `done`.
    // With gone, its client is gone once *gone is true; with stop, its
    // connection is closed once stop is requested.
    void wait_for_turn(const char *name, source_id from, std::atomic<bool> *gone = nullptr,
                       std::stop_token stop = {}) {
        // Shared with the thread, which asks its watch long after this returns.
        auto in_line = std::make_shared<std::atomic<bool>>(false);
        waiters.emplace_back([this, name, from, in_line, gone, stop] {
            // Asked at once as it joins its line, then once a second.
            auto watch = [in_line, gone] {
                *in_line = true;
                return !gone || !*gone;
            };
            count_turn turn(gate, path.c_str(), from, stop, watch);
            std::unique_lock<std::mutex> hold(lock);
            // One whose client leaves ends unseen; one that is stopped is told.
            if (turn || stop.stop_possible()) {
                order.emplace_back(turn ? name : std::string(name) + " ended");
                changed.notify_all();
            }
            if (turn)
                changed.wait(hold, [this] { return done; });
        });
        for (int i = 0; i < 5000 && !*in_line; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(*in_line) << name;
    }

    // Waits until n counts have had a turn.
    bool turns_given(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(5), [&] { return order.size() >= n; });
    }

    // Counts from `from` that hold every turn there is.
    std::vector<std::unique_ptr<count_turn>> every_turn_from(const source_id &from) {
        std::vector<std::unique_ptr<count_turn>> running;
        for (int i = 0; i < turns; i++)
            running.push_back(
                std::make_unique<count_turn>(gate, path.c_str(), from, std::stop_token(), yes));
        return running;
    }

    void finish() {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        changed.notify_all();
    }

    std::string path =
        (std::filesystem::temp_directory_path() /
         ("count_gate_test." +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
            .string();
    int turns = large_count_turns();
    count_gate gate;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> order;
    bool done = false;
    std::vector<std::thread> waiters;
    std::function<bool()> yes = [] { return true; };
};

TEST_F(gate_fixture, TheNextTurnGoesToASourceThatRunsNoCountBeforeTheQueueOfOneThatRuns) {
    if (turns < 2)
        GTEST_SKIP() << "one turn: the source that ran it runs none once it is over";
    // Source 1 runs every turn and has two more waiting; source 2 asks last.
    std::vector<std::unique_ptr<count_turn>> running = every_turn_from(source(1));
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("1a", source(1)));
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("1b", source(1)));
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("2a", source(2)));
    running.pop_back();
    ASSERT_TRUE(turns_given(1));
    running.clear();
    ASSERT_TRUE(turns_given(std::min<size_t>(3, static_cast<size_t>(turns))));
    finish();
    for (auto &t : waiters)
        t.join();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<std::string>{"2a", "1a", "1b"}));
}

TEST_F(gate_fixture, ACountThatHasRunAWhileGivesItsTurnToAnotherSourceOnly) {
    std::vector<std::unique_ptr<count_turn>> running = every_turn_from(source(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(count_share_after_ms + 10));
    // No other source waits: the turn is kept, with or without its own
    // source's counts waiting.
    EXPECT_EQ(running[0]->share(), count_turn::shared::kept);
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("1a", source(1)));
    EXPECT_EQ(running[0]->share(), count_turn::shared::kept);
    EXPECT_TRUE(order.empty());
    // Another source's count takes the turn; this one has it back once that
    // one is over, before its own source's next.
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("2a", source(2)));
    std::thread finisher([this] {
        if (turns_given(1))
            finish();
    });
    ASSERT_EQ(running[0]->share(), count_turn::shared::given_up);
    EXPECT_TRUE(running[0]->wait_again(yes));
    finisher.join();
    EXPECT_EQ(order, (std::vector<std::string>{"2a"}));
    running.clear();
    EXPECT_TRUE(turns_given(2));
    EXPECT_EQ(order, (std::vector<std::string>{"2a", "1a"}));
}

TEST_F(gate_fixture, ACountWhoseClientLeftGivesUpItsPlaceAndTheNextStillGetsTheTurn) {
    if (turns < 2)
        GTEST_SKIP() << "one turn: the source that ran it runs none once it is over";
    std::vector<std::unique_ptr<count_turn>> running = every_turn_from(source(1));
    // Source 2's line comes first in the ring, then source 1's, which runs
    // counts; source 2's client leaves, and its line is left empty.
    std::atomic<bool> gone = false;
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("2a", source(2), &gone));
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("1a", source(1)));
    gone = true;
    waiters.front().join(); // within a second: its next look at its client
    waiters.erase(waiters.begin());
    running.pop_back();
    ASSERT_TRUE(turns_given(1));
    EXPECT_EQ(order, (std::vector<std::string>{"1a"}));
    finish();
}

} // namespace

TEST_F(gate_fixture, ACountWaitingForItsTurnEndsAtOnceWhenItsConnectionIsStopped) {
    std::vector<std::unique_ptr<count_turn>> running = every_turn_from(source(1));
    std::stop_source closed;
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("2a", source(2), nullptr, closed.get_token()));
    // Its client is still there, and would be for ever: only the stop ends
    // its wait.
    closed.request_stop();
    ASSERT_TRUE(turns_given(1));
    EXPECT_EQ(order, (std::vector<std::string>{"2a ended"}));
    // Its place is given up: the next turn goes on as if it never waited.
    ASSERT_NO_FATAL_FAILURE(wait_for_turn("1a", source(1)));
    running.pop_back();
    ASSERT_TRUE(turns_given(2));
    EXPECT_EQ(order.back(), "1a");
    finish();
}
