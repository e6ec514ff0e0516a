// The connection slots when all are taken: who is refused, whose connection
// is closed to make room, and what the log says of it. The sockets are
// never connected: the slots know them only by their handles.
#include "platform/thread.h"
#include "server/connection_slots.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace server;

namespace {

struct slots_fixture : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(net::start()); }

    // A connection accepted from 10.0.0.source, as slots decide on it.
    static connection_slots::slot admit(connection_slots &slots, uint8_t source) {
        os::result<net::socket> sock = net::tcp_socket();
        EXPECT_TRUE(sock);
        return slots.admit(*std::move(sock), {net::address::kind::ipv4, {10, 0, 0, source}});
    }

    std::string logged;
    std::function<void(std::string_view)> write = [this](std::string_view bytes) {
        logged.append(bytes);
    };
    logger log{{write, true, false}};
};

TEST_F(slots_fixture, OneSourceThatTakesEverySlotGivesWayToAnotherUntilTheyHoldAsMany) {
    connection_slots slots(log, 4);
    std::vector<connection_slots::slot> a;
    for (int i = 0; i < 4; i++) {
        a.push_back(admit(slots, 1));
        ASSERT_TRUE(a.back()) << "free slots are anyone's";
        ASSERT_TRUE(a.back().enter(slot_stage::arriving));
    }
    ASSERT_TRUE(a[3].enter(slot_stage::counting));

    EXPECT_FALSE(admit(slots, 1)) << "the source that holds every slot is refused";

    // Each newcomer from another source takes the slot of the oldest idle
    // connection of the first; that one's thread sees its client gone and
    // leaves.
    std::vector<connection_slots::slot> b;
    for (int i = 0; i < 2; i++) {
        b.push_back(admit(slots, 2));
        ASSERT_TRUE(b.back()) << "newcomer " << i << " from another source";
        ASSERT_TRUE(b.back().enter(slot_stage::arriving));
        a[static_cast<size_t>(i)] = {};
    }
    EXPECT_FALSE(admit(slots, 2)) << "its own source would come to hold as many";

    EXPECT_EQ(logged, "Slots: all 4 taken, 4 by 10.0.0.1; its newest are refused, and its "
                      "oldest idle ones closed for others\r\n");
}

TEST_F(slots_fixture, ASlotIsFreeAgainOnceTheTokenThatHoldsItEndsAndNotBefore) {
    connection_slots slots(log, 1);
    connection_slots::slot first = admit(slots, 1);
    ASSERT_TRUE(first);
    {
        connection_slots::slot moved = std::move(first);
        first = {};
        EXPECT_FALSE(admit(slots, 1)) << "the moved-from token gave the slot back";
        first = std::move(moved);
    }
    EXPECT_FALSE(admit(slots, 1)) << "the token moved back and forth gave the slot back";

    // A token assigned over one that holds a slot gives that slot back.
    first = admit(slots, 1);
    EXPECT_FALSE(first);
    connection_slots::slot second = admit(slots, 1);
    EXPECT_TRUE(second) << "the slot is not free after its token was assigned over";
    second = {};
    EXPECT_TRUE(admit(slots, 2)) << "the slot is not free after its token ended";
}

TEST_F(slots_fixture, NoConnectionIsClosedForANewcomerWhileCountingOrNotYetTakenByItsThread) {
    connection_slots slots(log, 2);
    connection_slots::slot counting = admit(slots, 1);
    connection_slots::slot not_yet_taken = admit(slots, 1);
    ASSERT_TRUE(counting);
    ASSERT_TRUE(not_yet_taken);
    ASSERT_TRUE(counting.enter(slot_stage::arriving));
    ASSERT_TRUE(counting.enter(slot_stage::counting));

    EXPECT_FALSE(admit(slots, 2));
}

} // namespace

namespace {

// Where a holder's conversation is, as the slots are told of it: taken by
// its thread alone means it waits for another's lookup of its name.
void bring_to(connection_slots::slot &slot, const slot_stage *stage) {
    ASSERT_TRUE(slot.enter(slot_stage::arriving));
    if (stage) {
        ASSERT_TRUE(slot.enter(*stage));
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
        connection_slots slots(log, 2, 0);
        connection_slots::slot older = admit(slots, 1), newer = admit(slots, 1);
        ASSERT_TRUE(older);
        ASSERT_TRUE(newer);
        ASSERT_NO_FATAL_FAILURE(bring_to(older, c.stage));
        ASSERT_NO_FATAL_FAILURE(bring_to(newer, c.stage));

        connection_slots::slot newcomer = admit(slots, 2);
        EXPECT_EQ(static_cast<bool>(newcomer), c.closed);
        // The one closed is the one that has waited longest: its stop is
        // requested, which ends whatever it waits for, and it is told so at
        // its next step.
        EXPECT_EQ(older.stop_token().stop_requested(), c.closed);
        EXPECT_FALSE(newer.stop_token().stop_requested());
        EXPECT_EQ(older.enter(counting), !c.closed);
        EXPECT_TRUE(newer.enter(counting));
    }
}

TEST_F(slots_fixture, OnATieTheConnectionThatHasWaitedLongestGivesWay) {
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
        {"the oldest waiting for its turn", {&turn, &counting, &idle}, 4, 0},
        {"none waiting for their client", {&turn, &counting, &turn}, 4, 0},
        {"all counting", {&counting, &counting, &counting}, 4, -1},
        {"the newcomer's source holds one already", {&idle, &idle, &idle}, 3, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.holders);
        connection_slots slots(log, 3, 0);
        std::vector<connection_slots::slot> held;
        for (uint8_t source = 1; source <= 3; source++) {
            held.push_back(admit(slots, source));
            ASSERT_TRUE(held.back());
        }
        for (size_t i = 0; i < 3; i++)
            ASSERT_NO_FATAL_FAILURE(bring_to(held[i], c.stages[i]));
        connection_slots::slot newcomer = admit(slots, c.newcomer);
        EXPECT_EQ(static_cast<bool>(newcomer), c.closed >= 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(held[static_cast<size_t>(i)].enter(counting), i != c.closed)
                << "holder " << i;
    }
}

TEST_F(slots_fixture, AClientIsNotClosedForItsSilenceUntilItHasHadTimeToAnswerItsPrompt) {
    connection_slots slots(log, 1, 500);
    connection_slots::slot prompted = admit(slots, 1);
    ASSERT_TRUE(prompted);
    ASSERT_TRUE(prompted.enter(slot_stage::waiting_for_client));
    EXPECT_FALSE(admit(slots, 2)) << "closed as soon as it was prompted";
    os::sleep_ms(600);
    EXPECT_TRUE(admit(slots, 2)) << "still kept after its time to answer";
    EXPECT_FALSE(prompted.enter(slot_stage::counting));
}
