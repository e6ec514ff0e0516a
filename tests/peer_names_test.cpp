// Names of peers: a connection that waits for another's lookup of the same
// address is released at once by its stop, without a name, while the
// lookup under way goes on for the one that asked.
#include "server/peer_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>

using namespace server;

TEST(PeerNames, AWaitForAnothersLookupEndsAtItsStopAndTheLookupGoesOn) {
    peer_names names;
    const net::address peer{net::address::kind::ipv4, {192, 0, 2, 1}};
    // The first connection's lookup is held before it asks the resolver.
    std::binary_semaphore ask_now{0};
    std::atomic<bool> under_way = false;
    std::future<std::string> first = std::async(std::launch::async, [&] {
        auto asking = [&] {
            under_way = true;
            ask_now.acquire();
            return false; // closed before it asked: no resolver is waited for
        };
        return std::string(names.look_up(peer, {}, asking).view());
    });
    // Once its lookup is under way, a second connection from the same
    // address waits for it.
    while (!under_way)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::stop_source stop;
    std::future<std::string> second = std::async(std::launch::async, [&] {
        return std::string(names.look_up(peer, stop.get_token(), [] { return true; }).view());
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the second did not wait for the first's lookup";
    stop.request_stop();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the lookup under way was cut short";
    ask_now.release();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.get(), "");
}
