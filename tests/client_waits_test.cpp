// A conversation parked until its client is ready: resumed once, when its
// socket is ready, when its time runs out, or when its connection is shut
// down from another thread (closed to make room, or the server stops), and
// holding no thread meanwhile.
#include "platform/net.h"
#include "platform/thread.h"
#include "server/client_waits.h"
#include "server/work_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <exception>
#include <future>
#include <string_view>

using namespace server;

namespace {

struct parked_run {
    struct promise_type {
        parked_run get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<> handle;
};

// Waits once for the socket to be readable, as a conversation does, and
// says how it went.
parked_run wait_once(client_waits &waits, const net::socket &s, int ms,
                     std::promise<wait_outcome> &told) {
    client_waits::wait waiting(waits, s);
    told.set_value(co_await waiting.until(net::readiness::readable, ms));
}

struct connection_pair {
    net::socket client;
    net::socket served;
};

class ClientWaits : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(net::start());
        ASSERT_TRUE(waits_.start());
        os::result<net::socket> opened = net::tcp_socket();
        ASSERT_TRUE(opened);
        listener_ = *std::move(opened);
        os::result<uint16_t> port = net::bind_loopback_ipv4(listener_);
        ASSERT_TRUE(port);
        port_ = *port;
        ASSERT_TRUE(net::listen(listener_, 4));
    }

    connection_pair connect() {
        net::connect_result connected = net::connect_to("127.0.0.1", port_, 5000);
        EXPECT_TRUE(connected);
        os::result<net::accepted> accepted = net::accept(listener_);
        EXPECT_TRUE(accepted);
        if (!connected || !accepted)
            return {};
        return {std::move(connected->sock), std::move(accepted->sock)};
    }

    work_pool pool_;
    client_waits waits_{pool_};
    net::socket listener_;
    uint16_t port_ = 0;
};

TEST_F(ClientWaits, AParkedConversationIsResumedOnceByItsSocketItsTimeOrAShutDown) {
    struct {
        const char *what;
        int wait_ms;
        void (*meanwhile)(connection_pair &);
        wait_outcome expected;
    } cases[] = {
        {"its client sends", 60000,
         [](connection_pair &c) { ASSERT_TRUE(net::send_all(c.client, "05a.txt")); },
         wait_outcome::ready},
        {"its client closes", 60000, [](connection_pair &c) { c.client.reset(); },
         wait_outcome::ready},
        {"it is shut down to make room", 60000,
         [](connection_pair &c) { net::shut_down(c.served); }, wait_outcome::ready},
        {"its time runs out", 300, [](connection_pair &) {}, wait_outcome::timed_out},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        connection_pair pair = connect();
        ASSERT_TRUE(pair.served);
        std::promise<wait_outcome> told;
        std::future<wait_outcome> outcome = told.get_future();
        wait_once(waits_, pair.served, c.wait_ms, told).handle.resume();
        // Parked: nothing has resumed it, and it holds no thread.
        EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        EXPECT_EQ(waits_.parked(), 1u);
        c.meanwhile(pair);
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(outcome.get(), c.expected);
        EXPECT_EQ(waits_.parked(), 0u);
    }
}

} // namespace
