// Names of peers: a connection that waits for another's lookup of the same
// address is released at once by its stop, without a name, while the
// lookup under way goes on for the one that asked; a conversation waits
// for it without a thread, and goes on once, when it ends or at its stop.
#include "server/peer_names.h"
#include "server/work_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <future>
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>

using namespace server;

namespace {

const net::address peer{net::address::kind::ipv4, {192, 0, 2, 1}};

// A lookup of peer held before it asks the resolver until ask_now is
// released; it then gives its entry back unanswered.
struct held_lookup {
    explicit held_lookup(peer_names &names) {
        done = std::async(std::launch::async, [this, &names] {
            auto asking = [this] {
                under_way = true;
                ask_now.acquire();
                return false; // closed before it asked: no resolver is waited for
            };
            return std::string(names.look_up(peer, {}, asking).view());
        });
        while (!under_way)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Never left held, whatever the test: else its end would wait for ever.
    ~held_lookup() { ask(); }
    void ask() {
        if (!asked)
            ask_now.release();
        asked = true;
    }
    std::binary_semaphore ask_now{0};
    std::atomic<bool> under_way = false;
    bool asked = false;
    std::future<std::string> done;
};

struct started_run {
    struct promise_type {
        started_run get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

// Waits for the end of another's lookup of peer, as an arriving
// conversation does, and says on which thread it went on.
started_run wait_for_lookup(peer_names &names, std::stop_token stop, work_pool &pool,
                            std::promise<std::thread::id> &went_on) {
    co_await names.lookup_ended(peer, std::move(stop), pool);
    went_on.set_value(std::this_thread::get_id());
}

} // namespace

TEST(PeerNames, AWaitForAnothersLookupEndsAtItsStopAndTheLookupGoesOn) {
    peer_names names;
    // The first connection's lookup is held before it asks the resolver.
    held_lookup first(names);
    // Once its lookup is under way, a second connection from the same
    // address waits for it.
    std::stop_source stop;
    std::future<std::string> second = std::async(std::launch::async, [&] {
        return std::string(names.look_up(peer, stop.get_token(), [] { return true; }).view());
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the second did not wait for the first's lookup";
    stop.request_stop();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(first.done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the lookup under way was cut short";
    first.ask();
    ASSERT_EQ(first.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.done.get(), "");
}

TEST(PeerNames, AConversationWaitsForAnothersLookupWithoutAThreadAndGoesOnOnce) {
    enum class end { none_under_way, lookup_ends, stopped };
    work_pool pool;
    for (end how : {end::none_under_way, end::lookup_ends, end::stopped}) {
        SCOPED_TRACE(static_cast<int>(how));
        peer_names names;
        std::unique_ptr<held_lookup> other;
        if (how != end::none_under_way)
            other = std::make_unique<held_lookup>(names);
        std::stop_source stop;
        std::promise<std::thread::id> went_on;
        std::future<std::thread::id> where = went_on.get_future();
        wait_for_lookup(names, stop.get_token(), pool, went_on);
        if (how == end::none_under_way) {
            // Nothing to wait for: it went on at once, on this thread.
            ASSERT_EQ(where.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            EXPECT_EQ(where.get(), std::this_thread::get_id());
            continue;
        }
        // Parked: this thread came back while the lookup is under way.
        EXPECT_EQ(where.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        if (how == end::stopped)
            stop.request_stop();
        else
            other->ask();
        ASSERT_EQ(where.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_NE(where.get(), std::this_thread::get_id());
        if (how == end::stopped) {
            // The lookup under way goes on for the one that asked.
            EXPECT_EQ(other->done.wait_for(std::chrono::milliseconds(100)),
                      std::future_status::timeout);
            other->ask();
        }
        EXPECT_EQ(other->done.get(), "");
        // Resumed once: a stop after its end finds nothing to resume.
        stop.request_stop();
    }
}
