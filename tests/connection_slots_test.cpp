// The connection slots when all are taken: who is refused, whose connection
// is closed to make room, and what the log says of it. The sockets are
// never connected: the slots know them only by their handles.
#include "server/connection_slots.h"
#include "server/count_gate.h"
#include "server/peer_names.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct slots_fixture : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(net::start()); }

    // A connection accepted from 10.0.0.source.
    net::accepted from(uint8_t source) {
        os::result<net::socket> sock = net::tcp_socket();
        EXPECT_TRUE(sock);
        return {std::move(sock.value), {net::address::kind::ipv4, {10, 0, 0, source}}};
    }

    std::string logged;
    std::function<void(std::string_view)> write = [this](std::string_view bytes) {
        logged.append(bytes);
    };
    server_log log{{write, true, false}};
    count_gate gate;
    peer_names names;
};

TEST_F(slots_fixture, OneSourceThatTakesEverySlotGivesWayToAnotherUntilTheyHoldAsMany) {
    connection_slots slots(log, gate, names, 4);
    // Reserved: the slots keep the address of each socket they were handed.
    std::vector<net::accepted> a;
    a.reserve(4);
    for (int i = 0; i < 4; i++) {
        a.push_back(from(1));
        ASSERT_TRUE(slots.admit(a.back())) << "free slots are anyone's";
        slots.attach(a.back().sock);
    }
    slots.enter(a[3].sock, slot_stage::counting);

    net::accepted more_a = from(1);
    EXPECT_FALSE(slots.admit(more_a)) << "the source that holds every slot is refused";

    // Each newcomer from another source takes the slot of the oldest idle
    // connection of the first; that one's thread sees its client gone and
    // leaves.
    std::vector<net::accepted> b;
    b.reserve(2);
    for (int i = 0; i < 2; i++) {
        b.push_back(from(2));
        ASSERT_TRUE(slots.admit(b.back())) << "newcomer " << i << " from another source";
        slots.attach(b.back().sock);
        slots.leave(a[static_cast<size_t>(i)].sock);
        slots.closed();
    }
    net::accepted third_b = from(2);
    EXPECT_FALSE(slots.admit(third_b)) << "its own source would come to hold as many";

    EXPECT_EQ(logged, "Slots: all 4 taken, 4 by 10.0.0.1; its newest are refused, and its "
                      "oldest idle ones closed for others\r\n");
}

TEST_F(slots_fixture, NoConnectionIsClosedForANewcomerWhileCountingOrNotYetTakenByItsThread) {
    connection_slots slots(log, gate, names, 2);
    net::accepted counting = from(1);
    net::accepted not_yet_taken = from(1);
    ASSERT_TRUE(slots.admit(counting));
    ASSERT_TRUE(slots.admit(not_yet_taken));
    slots.attach(counting.sock);
    slots.enter(counting.sock, slot_stage::counting);

    net::accepted newcomer = from(2);
    EXPECT_FALSE(slots.admit(newcomer));
}

} // namespace
