// The client threads, without sockets: every client handed to the pool is
// served exactly once, on a thread of the pool, with its place among the
// users on line.
#include "server/client_threads.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace server;

namespace {

constexpr int clients = 300;

struct served_record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> times_served = std::vector<int>(clients, 0);
    int ended_without_thread = 0;
    int total = 0;
    bool on_the_handing_thread = false;
    std::thread::id handing_thread;

    void record(client_on_line client, bool with_thread);
};

int client_number(const client_on_line &client) {
    const auto &b = client.peer.bytes;
    return b[2] * 256 + b[3];
}

void served_record::record(client_on_line client, bool with_thread) {
    std::lock_guard<std::mutex> hold(lock);
    int n = client_number(client);
    if (n >= 0 && n < clients)
        times_served[static_cast<size_t>(n)]++;
    ended_without_thread += !with_thread;
    on_the_handing_thread |= with_thread && std::this_thread::get_id() == handing_thread;
    total++;
    changed.notify_all();
    // The client leaves here, as a conversation's end does.
}

TEST(ClientPool, EveryClientHandedOverIsServedOnceOnAThreadOfThePool) {
    // The pool keeps its routines, which refer to these, for ever; but it
    // calls them only for the clients handed to it, all served before the
    // test ends.
    served_record served;
    served.handing_thread = std::this_thread::get_id();
    users_on_line users;
    client_pool pool([&served](client_on_line &&c) { served.record(std::move(c), true); },
                     [&served](client_on_line &&c) { served.record(std::move(c), false); });
    // In bursts, so that clients find threads waiting as well as none.
    for (int n = 0; n < clients; n++) {
        net::address peer{net::address::kind::ipv4,
                          {10, 0, static_cast<uint8_t>(n / 256), static_cast<uint8_t>(n % 256)}};
        client_on_line client;
        client.peer = peer;
        client.user = users.join();
        pool.serve(std::move(client));
        if (n % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::unique_lock<std::mutex> hold(served.lock);
    ASSERT_TRUE(served.changed.wait_for(hold, std::chrono::seconds(30),
                                        [&served] { return served.total == clients; }));
    EXPECT_EQ(served.times_served, std::vector<int>(clients, 1));
    EXPECT_EQ(served.ended_without_thread, 0);
    EXPECT_FALSE(served.on_the_handing_thread);
    EXPECT_EQ(users.count(), 0);
}

} // namespace
