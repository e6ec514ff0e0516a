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
        return {*std::move(sock), {net::address::kind::ipv4, {10, 0, 0, source}}};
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

namespace {

// Where a holder's conversation is, as the slots are told of it: attached
// alone means it waits for another's lookup of its name.
void bring_to(connection_slots &slots, const net::socket &sock, const slot_stage *stage) {
    slots.attach(sock);
    if (stage) {
        ASSERT_TRUE(slots.enter(sock, *stage));
    }
}

} // namespace

TEST_F(slots_fixture, ANewcomerFromAnotherSourceClosesAHolderThatWaitsButNotOneThatIsServed) {
    const slot_stage idle = slot_stage::waiting_for_client;
    const slot_stage turn = slot_stage::waiting_for_turn;
    const slot_stage resolving = slot_stage::resolving;
    const slot_stage counting = slot_stage::counting;
    struct {
        const char *holder;
        const slot_stage *stage; // nullptr: waits for another's lookup
        bool closed;
    } cases[] = {
        {"waiting for its client", &idle, true},
        {"waiting for its turn to count", &turn, true},
        {"waiting for another's lookup of its name", nullptr, true},
        {"its own lookup under way", &resolving, false},
        {"its count holding a turn", &counting, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.holder);
        connection_slots slots(log, gate, names, 2);
        net::accepted older = from(1), newer = from(1);
        ASSERT_TRUE(slots.admit(older));
        ASSERT_TRUE(slots.admit(newer));
        ASSERT_NO_FATAL_FAILURE(bring_to(slots, older.sock, c.stage));
        ASSERT_NO_FATAL_FAILURE(bring_to(slots, newer.sock, c.stage));

        net::accepted newcomer = from(2);
        EXPECT_EQ(slots.admit(newcomer), c.closed);
        // The one closed is the one that has waited longest; it is told so
        // at its next step.
        EXPECT_EQ(slots.enter(older.sock, counting), !c.closed);
        EXPECT_TRUE(slots.enter(newer.sock, counting));
    }
}

TEST_F(slots_fixture, OnATieTheConnectionThatHasWaitedLongestForItsClientGivesWay) {
    // Three sources hold one slot each; the newcomer's would hold as many.
    const slot_stage idle = slot_stage::waiting_for_client;
    const slot_stage turn = slot_stage::waiting_for_turn;
    const slot_stage counting = slot_stage::counting;
    struct {
        const char *holders;
        const slot_stage *stages[3]; // of the first, second and third accepted
        uint8_t newcomer;            // its source
        int closed;                  // which holder, or -1: the newcomer is refused
    } cases[] = {
        {"all waiting for their client", {&idle, &idle, &idle}, 4, 0},
        {"the oldest counting", {&counting, &idle, &idle}, 4, 1},
        {"the oldest waiting for its turn", {&turn, &counting, &idle}, 4, 2},
        {"none waiting for their client", {&turn, &counting, &turn}, 4, -1},
        {"the newcomer's source holds one already", {&idle, &idle, &idle}, 3, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.holders);
        connection_slots slots(log, gate, names, 3);
        std::vector<net::accepted> held;
        held.reserve(3);
        for (uint8_t source = 1; source <= 3; source++) {
            held.push_back(from(source));
            ASSERT_TRUE(slots.admit(held.back()));
        }
        for (size_t i = 0; i < 3; i++)
            ASSERT_NO_FATAL_FAILURE(bring_to(slots, held[i].sock, c.stages[i]));
        net::accepted newcomer = from(c.newcomer);
        EXPECT_EQ(slots.admit(newcomer), c.closed >= 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(slots.enter(held[static_cast<size_t>(i)].sock, counting), i != c.closed)
                << "holder " << i;
    }
}
