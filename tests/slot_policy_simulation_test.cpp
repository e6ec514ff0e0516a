// The slot policy driven by long random runs of arrivals, stages,
// departures, closes and clock steps from many sources, its guarantees
// checked after every step against a plain model of the connections. A
// failure names the seed and the shortest run of steps found that breaks a
// guarantee.
#include "server/slot_policy.h"
#include "simulation.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace server;

namespace {

constexpr int64_t min_idle_ms = 1000;

enum class step_kind { arrive, enter, leave, close, tick };

using step = sim_step<step_kind>;

struct connection {
    std::unique_ptr<slot_entry> entry = std::make_unique<slot_entry>();
    int source = 0;
    slot_stage stage = slot_stage::accepted;
    int64_t prompted_ms = 0;
    bool shut = false; // closed to make room: its thread has not noticed yet
};

net::address address_of(int source) {
    net::address a;
    a.family = net::address::kind::ipv4;
    a.bytes = {10, static_cast<uint8_t>(source >> 16), static_cast<uint8_t>(source >> 8),
               static_cast<uint8_t>(source)};
    return a;
}

// Where a conversation may go from each stage, as the server moves it.
slot_stage next_stage(slot_stage now, uint32_t pick) {
    switch (now) {
    case slot_stage::accepted:
        return pick % 2 ? slot_stage::arriving : slot_stage::resolving;
    case slot_stage::arriving:
        return pick % 2 ? slot_stage::resolving : slot_stage::served;
    case slot_stage::resolving:
        return slot_stage::served;
    case slot_stage::served:
        return slot_stage::waiting_for_client;
    case slot_stage::waiting_for_client:
        return pick % 3 ? slot_stage::waiting_for_client : slot_stage::waiting_for_turn;
    case slot_stage::waiting_for_turn:
        return slot_stage::counting;
    case slot_stage::counting:
        return slot_stage::waiting_for_turn; // gave its turn up
    }
    return now;
}

// Runs steps on a fresh policy of so many slots; the first broken
// guarantee, or "" when none is.
class model {
  public:
    explicit model(int64_t slots) : policy_(slots, min_idle_ms), slots_(slots) {}

    std::string run(const std::vector<step> &steps) { return run_steps(*this, steps); }

    // Takes one step; what it broke, or "".
    std::string apply(const step &s) { return apply_step(s); }
    // What the state after a step breaks, or "".
    std::string check() const { return check_state(); }

  private:
    bool may_be_closed(const connection &c) const {
        if (c.shut)
            return false;
        switch (c.stage) {
        case slot_stage::arriving:
        case slot_stage::waiting_for_turn:
            return true;
        case slot_stage::waiting_for_client:
            return now_ - c.prompted_ms >= min_idle_ms;
        default:
            return false;
        }
    }

    std::map<int, int64_t> held() const {
        std::map<int, int64_t> by_source;
        for (const auto &c : live_)
            if (!c->shut)
                by_source[c->source]++;
        return by_source;
    }

    std::string arrive(int source) {
        // The accept loop waits for room before it accepts.
        if (policy_.in_use() > slots_)
            return "";
        std::map<int, int64_t> by_source = held();
        int64_t own = by_source[source];
        bool free = policy_.in_use() < slots_;
        // The sources that hold more than the newcomer's and have one that may
        // be closed, and the most slots any of them holds.
        int64_t most_closable = 0;
        for (const auto &c : live_)
            if (may_be_closed(*c) && by_source[c->source] > own)
                most_closable = std::max(most_closable, by_source[c->source]);
        auto c = std::make_unique<connection>();
        c->source = source;
        slot_policy::decision d = policy_.admit(*c->entry, address_of(source), now_);
        if (free && (!d.admitted || d.gives_way))
            return "refused, or closed another, with a slot free";
        if (!free && d.admitted != (most_closable > 0))
            return d.admitted ? "admitted with nobody that may be closed above its source"
                              : "refused with a connection that may be closed above its source";
        if (d.gives_way) {
            auto gone = std::find_if(live_.begin(), live_.end(),
                                     [&](const auto &x) { return x->entry.get() == d.gives_way; });
            if (gone == live_.end())
                return "closed one that holds no slot";
            if (!may_be_closed(**gone))
                return "closed one that may not be closed";
            if (by_source[(*gone)->source] != most_closable)
                return "closed one of a source that holds fewer than another with one to close";
            (*gone)->shut = true;
        }
        if (d.admitted)
            live_.push_back(std::move(c));
        return "";
    }

    std::string apply_step(const step &s) {
        switch (s.kind) {
        case step_kind::arrive:
            // A few sources hold many, many hold one or two.
            return arrive(s.a % 4 == 0 ? static_cast<int>(s.b % 3)
                                       : 3 + static_cast<int>(s.b % 200));
        case step_kind::enter: {
            if (live_.empty())
                return "";
            connection &c = *live_[s.a % live_.size()];
            slot_stage to = next_stage(c.stage, s.b);
            bool went = policy_.enter(*c.entry, to, now_);
            if (went == c.shut)
                return c.shut ? "a connection closed to make room moved on"
                              : "a connection that holds its slot was told it was closed";
            if (went) {
                if (to == slot_stage::waiting_for_client)
                    c.prompted_ms = now_;
                c.stage = to;
            }
            return "";
        }
        case step_kind::leave: {
            if (live_.empty())
                return "";
            size_t i = s.a % live_.size();
            policy_.leave(*live_[i]->entry);
            live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
            closing_++;
            return "";
        }
        case step_kind::close:
            if (closing_ > 0) {
                policy_.closed();
                closing_--;
            }
            return "";
        case step_kind::tick:
            now_ += s.a % 700;
            return "";
        }
        return "";
    }

    std::string check_state() const {
        std::map<int, int64_t> by_source = held();
        int64_t holding = 0, most = 0;
        for (const auto &[source, n] : by_source) {
            holding += n;
            most = std::max(most, n);
            if (policy_.held_by(source_of(address_of(source))) != n)
                return "the slots of source " + std::to_string(source) + " are miscounted";
        }
        // Those closed to make room gave their slot up, their descriptor not yet.
        int64_t shut = static_cast<int64_t>(live_.size()) - holding;
        if (policy_.in_use() != holding + shut + closing_)
            return "slots in use are miscounted";
        // One more than the slots while a closed one's descriptor is not back.
        if (policy_.in_use() > slots_ + 1)
            return "more descriptors in use than the slots and the one decided on";
        if (policy_.most() != most)
            return "the most any source holds is miscounted";
        return "";
    }

    slot_policy policy_;
    int64_t slots_;
    int64_t now_ = 0;
    int64_t closing_ = 0;
    std::vector<std::unique_ptr<connection>> live_;
};

TEST(SlotPolicySimulation, EveryGuaranteeHoldsAfterEveryStepOfLongRandomRuns) {
    uint32_t first_seed = simulation_seed();
    for (int64_t slots : {1, 2, 7, 64}) {
        // More arrivals than departures, so that the slots stay full.
        std::string broken = first_broken_run<step_kind>(
            first_seed, 40, 3000, {35, 40, 10, 8, 7}, {"arrive", "enter", "leave", "close", "tick"},
            [slots](const std::vector<step> &s) { return model(slots).run(s); });
        EXPECT_TRUE(broken.empty()) << broken << slots << " slots";
    }
}

} // namespace
