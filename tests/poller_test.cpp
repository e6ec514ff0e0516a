// The poller hands a waiter once for each watch, when its socket is ready
// and not before, whichever thread watched it; over real loopback
// connections, their served end spoken to as a server speaks to it.
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

struct waiter {
    int handed = 0;
};
using test_poller = net::poller<waiter>;

// The peer's end, and the end that a server accepted: the one watched.
struct connection_pair {
    net::socket client;
    net::socket served;
};

constexpr auto count_handed = [](waiter &w) { w.handed++; };

// A wait may return before its time, and a loaded machine is slow: rounds
// until done() holds, for a few seconds at most.
template <class Done> bool wait_until(test_poller &poller, Done done) {
    int64_t deadline = os::clock_ms() + 5000;
    while (!done()) {
        if (os::clock_ms() > deadline)
            return false;
        poller.wait(100, count_handed);
    }
    return true;
}

// Long enough that a socket wrongly counted as ready would be handed.
void quiet_round(test_poller &poller) {
    poller.wait(200, count_handed);
}

class Poller : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(net::start());
        os::result<net::socket> opened = net::tcp_socket();
        ASSERT_TRUE(opened);
        listener_ = *std::move(opened);
        os::result<uint16_t> port = net::bind_loopback_ipv4(listener_);
        ASSERT_TRUE(port) << port.error().message();
        port_ = *port;
        ASSERT_TRUE(net::listen(listener_, 16));
        // Served sockets take this on: one that waits where it must not
        // then fails the test instead of hanging it.
        net::set_receive_wait(listener_, 5000);
        net::set_send_wait(listener_, 5000);
        os::result<test_poller> poller = test_poller::open();
        ASSERT_TRUE(poller) << poller.error().message();
        poller_.emplace(*std::move(poller));
    }

    connection_pair connect() {
        net::socket client = connect_client();
        return {std::move(client), accept_served()};
    }

    // The two halves of connect, for a test that closes a socket in between
    // so that the served end may take its handle.
    net::socket connect_client() {
        net::connect_result connected = net::connect_to("127.0.0.1", port_, 5000);
        if (!connected) {
            ADD_FAILURE() << "connect: " << connected.error().error.message();
            return {};
        }
        return std::move(connected->sock);
    }

    net::socket accept_served() {
        os::result<net::accepted> accepted = net::accept(listener_);
        if (!accepted) {
            ADD_FAILURE() << "accept: " << accepted.error().message();
            return {};
        }
        return std::move(accepted->sock);
    }

    test_poller &poller() { return *poller_; }

  private:
    net::socket listener_;
    uint16_t port_ = 0;
    std::optional<test_poller> poller_;
};

void send_byte(connection_pair &pair) {
    ASSERT_TRUE(net::send_all(pair.client, "x"));
}

void close_client(connection_pair &pair) {
    pair.client.reset();
}

// A close with input unread resets the connection.
void reset_by_client(connection_pair &pair) {
    ASSERT_TRUE(net::try_send(pair.served, "x"));
    char byte;
    // The byte must have arrived, or the close would be a plain one.
    ASSERT_TRUE(net::recv_within(pair.client, std::span(&byte, 0), 5000));
    pair.client.reset();
}

// What a server does to end a connection that another thread waits on.
void shut_down_here(connection_pair &pair) {
    net::shut_down(pair.served);
}

void nothing(connection_pair &) {}

struct readiness_case {
    const char *name;
    net::readiness want;
    void (*peer)(connection_pair &);
    bool peer_first; // before the watch, or while it is on
    bool ready;
};

const readiness_case readiness_cases[] = {
    {"BytesArrivedBeforeTheWatch", net::readiness::readable, send_byte, true, true},
    {"BytesArriveWhileWatched", net::readiness::readable, send_byte, false, true},
    {"PeerClosedBeforeTheWatch", net::readiness::readable, close_client, true, true},
    {"PeerClosesWhileWatched", net::readiness::readable, close_client, false, true},
    {"PeerResetTheConnection", net::readiness::readable, reset_by_client, true, true},
    {"ShutDownBeforeTheWatch", net::readiness::readable, shut_down_here, true, true},
    {"ShutDownWhileWatched", net::readiness::readable, shut_down_here, false, true},
    {"NothingArrived", net::readiness::readable, nothing, true, false},
    {"RoomToSend", net::readiness::writable, nothing, true, true},
};

class PollerReadiness : public Poller, public testing::WithParamInterface<readiness_case> {};

TEST_P(PollerReadiness, HandsTheWaiterOnlyWhenTheSocketIsReady) {
    const readiness_case &c = GetParam();
    connection_pair pair = connect();
    waiter w;
    if (c.peer_first)
        c.peer(pair);
    ASSERT_TRUE(poller().watch(pair.served, c.want, w));
    if (!c.peer_first) {
        quiet_round(poller());
        ASSERT_EQ(w.handed, 0);
        c.peer(pair);
    }
    if (c.ready)
        EXPECT_TRUE(wait_until(poller(), [&] { return w.handed > 0; }));
    else
        quiet_round(poller());
    EXPECT_EQ(w.handed, c.ready ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Poller, PollerReadiness, testing::ValuesIn(readiness_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Poller, HandsAWatchOnceUntilTheSocketIsWatchedAgain) {
    connection_pair pair = connect();
    send_byte(pair);
    waiter w;
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, w));
    ASSERT_TRUE(wait_until(poller(), [&] { return w.handed > 0; }));
    // The byte is still unread: only the watch being over keeps it back.
    quiet_round(poller());
    EXPECT_EQ(w.handed, 1);
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, w));
    EXPECT_TRUE(wait_until(poller(), [&] { return w.handed > 1; }));
    EXPECT_EQ(w.handed, 2);
}

TEST_F(Poller, HandsNoForgottenWatchButWatchesTheSocketAgainLater) {
    connection_pair pair = connect();
    send_byte(pair);
    waiter w;
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, w));
    poller().forget(pair.served);
    quiet_round(poller());
    EXPECT_EQ(w.handed, 0);
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, w));
    EXPECT_TRUE(wait_until(poller(), [&] { return w.handed > 0; }));
}

// A forgotten watch may still be on its way out of the system (Windows
// cancels its receive, whose end comes later): that end must not be taken
// for a later watch of the same socket, nor of a new socket that has the
// closed one's handle, and the later watch must still be told.
TEST_F(Poller, TheEndOfAForgottenWatchIsNotTakenForALaterOne) {
    for (bool same_socket : {true, false}) {
        connection_pair pair = connect();
        waiter forgotten;
        waiter later;
        ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, forgotten));
        poller().forget(pair.served);
        const char *which = "same socket";
        if (!same_socket) {
            pair.client = connect_client();
            net::native_socket old_handle = pair.served.get();
            pair.served.reset();
            pair.served = accept_served();
            // Not every system hands the same value again: the watch must
            // hold either way.
            which = pair.served.get() == old_handle ? "new socket, with the closed one's handle"
                                                    : "new socket, with a handle of its own";
        }
        SCOPED_TRACE(which);
        ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, later));
        quiet_round(poller());
        EXPECT_EQ(later.handed, 0);
        send_byte(pair);
        EXPECT_TRUE(wait_until(poller(), [&] { return later.handed > 0; }));
        quiet_round(poller());
        EXPECT_EQ(later.handed, 1);
        EXPECT_EQ(forgotten.handed, 0);
    }
}

TEST_F(Poller, ASecondWatchOfASocketTakesThePlaceOfTheFirst) {
    connection_pair pair = connect();
    waiter for_bytes;
    waiter for_room;
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, for_bytes));
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::writable, for_room));
    ASSERT_TRUE(wait_until(poller(), [&] { return for_room.handed > 0; }));
    send_byte(pair);
    quiet_round(poller());
    EXPECT_EQ(for_bytes.handed, 0);
    EXPECT_EQ(for_room.handed, 1);
}

TEST_F(Poller, ASocketClosedWhileWatchedIsDroppedAndOthersAreStillHanded) {
    connection_pair closed = connect();
    connection_pair open = connect();
    waiter of_closed;
    waiter of_open;
    send_byte(closed);
    ASSERT_TRUE(poller().watch(closed.served, net::readiness::readable, of_closed));
    closed.served.reset();
    send_byte(open);
    ASSERT_TRUE(poller().watch(open.served, net::readiness::readable, of_open));
    EXPECT_TRUE(wait_until(poller(), [&] { return of_open.handed > 0; }));
    quiet_round(poller());
    EXPECT_EQ(of_closed.handed, 0);
}

// A wait that sleeps already must take in what another thread does, well
// before its own time is up: a watch of a ready socket, for either
// readiness, or the end of a watched connection (as a server ends one to
// make room).
TEST_F(Poller, WhatAnotherThreadDoesWakesAWaitUnderWay) {
    enum class act { watch_readable, watch_writable, shut_down };
    for (act what : {act::watch_readable, act::watch_writable, act::shut_down}) {
        SCOPED_TRACE(what == act::watch_readable   ? "watched for bytes"
                     : what == act::watch_writable ? "watched for room"
                                                   : "shut down");
        connection_pair pair = connect();
        waiter w;
        if (what == act::shut_down)
            ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, w));
        else
            send_byte(pair);
        bool done = false;
        std::thread worker([&] {
            os::sleep_ms(200);
            if (what == act::shut_down)
                net::shut_down(pair.served);
            net::readiness want =
                what == act::watch_writable ? net::readiness::writable : net::readiness::readable;
            done = what == act::shut_down || poller().watch(pair.served, want, w);
        });
        int64_t began = os::clock_ms();
        poller().wait(5000, count_handed);
        int64_t took = os::clock_ms() - began;
        worker.join();
        ASSERT_TRUE(done);
        EXPECT_EQ(w.handed, 1);
        EXPECT_LT(took, 2500);
    }
}

// A server's threads come and go: a watch stays on after the thread that
// made it has ended (Windows may end the I/O a thread began when it ends),
// and is told when, and only when, the socket is ready.
TEST_F(Poller, AWatchOutlivesTheThreadThatMadeIt) {
    connection_pair pair = connect();
    waiter w;
    bool watched = false;
    std::thread([&] {
        watched = bool(poller().watch(pair.served, net::readiness::readable, w));
    }).join();
    ASSERT_TRUE(watched);
    quiet_round(poller());
    EXPECT_EQ(w.handed, 0);
    send_byte(pair);
    EXPECT_TRUE(wait_until(poller(), [&] { return w.handed > 0; }));
    EXPECT_EQ(w.handed, 1);
}

// What a server does with a served connection: it tries, and watches for
// the readiness that it lacked when the system would have made it wait.
TEST_F(Poller, TriedReceivesAndSendsNeverWaitAndTheWatchTellsWhenToTryAgain) {
    connection_pair pair = connect();
    char got[64 * 1024];
    os::result<size_t> received = net::try_recv(pair.served, got);
    ASSERT_FALSE(received);
    EXPECT_TRUE(received.error() == std::errc::operation_would_block) << received.error().message();

    // Until the peer reads, the connection holds only so much.
    std::string chunk(sizeof got, 'x');
    os::result<size_t> sent = size_t{0};
    size_t in_flight = 0;
    for (int i = 0; i < 1024 && sent; i++) {
        sent = net::try_send(pair.served, chunk);
        in_flight += sent ? *sent : 0;
    }
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error() == std::errc::operation_would_block) << sent.error().message();
    waiter room;
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::writable, room));
    quiet_round(poller());
    EXPECT_EQ(room.handed, 0);
    for (size_t read = 0; read < in_flight;) {
        os::result<size_t> n = net::recv_within(pair.client, got, 5000);
        ASSERT_TRUE(n && *n > 0);
        read += *n;
    }
    EXPECT_TRUE(wait_until(poller(), [&] { return room.handed > 0; }));

    send_byte(pair);
    close_client(pair);
    waiter bytes;
    ASSERT_TRUE(poller().watch(pair.served, net::readiness::readable, bytes));
    ASSERT_TRUE(wait_until(poller(), [&] { return bytes.handed > 0; }));
    received = net::try_recv(pair.served, got);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(*received, 1u);
    received = net::try_recv(pair.served, got);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(*received, 0u);
}

TEST_F(Poller, HandsEachOfManyReadySocketsOnceAndNoOtherSocket) {
    constexpr int count = 300;
    std::vector<connection_pair> pairs(count);
    std::vector<waiter> waiters(count);
    for (int i = 0; i < count; i++) {
        pairs[i] = connect();
        if (i % 2 == 0)
            send_byte(pairs[i]);
        ASSERT_TRUE(poller().watch(pairs[i].served, net::readiness::readable, waiters[i]));
    }
    int handed = 0;
    EXPECT_TRUE(wait_until(poller(), [&] {
        handed = 0;
        for (const waiter &w : waiters)
            handed += w.handed;
        return handed >= count / 2;
    }));
    quiet_round(poller());
    for (int i = 0; i < count; i++)
        EXPECT_EQ(waiters[i].handed, i % 2 == 0 ? 1 : 0) << "socket " << i;
}

} // namespace
