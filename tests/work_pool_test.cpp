// The work threads, without sockets: every piece of work handed to the pool
// is resumed exactly once, on a thread of the pool, however it finds the
// pool: with threads waiting, or none.
#include "server/work_threads.h"

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace server;

namespace {

constexpr int pieces = 300;

struct resumed_record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> times_resumed = std::vector<int>(pieces, 0);
    int total = 0;
    bool on_the_handing_thread = false;
    std::thread::id handing_thread;
};

// A piece of work that records where it ran and ends, freeing its frame.
struct work_piece {
    struct promise_type {
        work_piece get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<> handle;
};

work_piece record_run(resumed_record &record, int n) {
    std::lock_guard<std::mutex> hold(record.lock);
    record.times_resumed[static_cast<size_t>(n)]++;
    record.on_the_handing_thread |= std::this_thread::get_id() == record.handing_thread;
    record.total++;
    record.changed.notify_all();
    co_return;
}

TEST(WorkPool, EveryPieceHandedOverIsResumedOnceOnAThreadOfThePool) {
    resumed_record record;
    record.handing_thread = std::this_thread::get_id();
    work_pool pool;
    // In bursts, so that work finds threads waiting as well as none.
    for (int n = 0; n < pieces; n++) {
        pool.run(record_run(record, n).handle);
        if (n % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::unique_lock<std::mutex> hold(record.lock);
    ASSERT_TRUE(record.changed.wait_for(hold, std::chrono::seconds(30),
                                        [&record] { return record.total == pieces; }));
    EXPECT_EQ(record.times_resumed, std::vector<int>(pieces, 1));
    EXPECT_FALSE(record.on_the_handing_thread);
}

// New work that a stopped pool begins is told it goes without a thread,
// as when none can be had.
work_piece begin_run(work_pool &pool, resumed_record &record, bool &without_thread) {
    co_await pool.thread_to_begin(without_thread);
    std::lock_guard<std::mutex> hold(record.lock);
    record.on_the_handing_thread |= std::this_thread::get_id() == record.handing_thread;
    record.total++;
}

TEST(WorkPool, AfterItsStopWorkRunsOnTheHandingThreadAndNoneIsDropped) {
    resumed_record record;
    record.handing_thread = std::this_thread::get_id();
    work_pool pool;
    // Threads that wait for more work when the stop comes.
    for (int n = 0; n < 8; n++)
        pool.run(record_run(record, n).handle);
    {
        std::unique_lock<std::mutex> hold(record.lock);
        ASSERT_TRUE(record.changed.wait_for(hold, std::chrono::seconds(30),
                                            [&record] { return record.total == 8; }));
        EXPECT_FALSE(record.on_the_handing_thread);
    }
    pool.stop();
    // Done by the time run returns.
    pool.run(record_run(record, 8).handle);
    {
        std::lock_guard<std::mutex> hold(record.lock);
        EXPECT_EQ(record.total, 9);
        EXPECT_EQ(record.times_resumed[8], 1);
        EXPECT_TRUE(record.on_the_handing_thread);
    }
    bool without_thread = false;
    begin_run(pool, record, without_thread).handle.resume();
    std::lock_guard<std::mutex> hold(record.lock);
    EXPECT_EQ(record.total, 10);
    EXPECT_TRUE(without_thread);
}

} // namespace
