// The turn policy driven by long random runs of counts that arrive, reach
// their share points, close their files, end, and whose clients leave,
// from many sources in two lanes; its guarantees checked after every step
// against a plain model of the counts. Counts end at random steps, so a
// bound that holds here does not depend on how long they take. A failure
// names the seed and the shortest run of steps found that breaks a
// guarantee.
#include "server/turn_policy.h"
#include "simulation.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace server;

namespace {

enum class step_kind { arrive, wake, share, finish, leave };

using step = sim_step<step_kind>;

enum class state {
    waiting,   // in line, no file
    paused,    // in line with its file
    admitted,  // given its turn, its thread not yet woken
    running,   // holds its turn and its file
    releasing, // gave its turn up, closes its file
};

struct count {
    std::unique_ptr<turn_waiter> waiter = std::make_unique<turn_waiter>();
    int source = 0;
    int lane = 0;
    state now = state::waiting;
};

source_id id_of(int source) {
    return source_of({net::address::kind::ipv4,
                      {10, static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source)}});
}

struct lane_size {
    int turns;
    int files;
};

class model {
  public:
    model(lane_size small, lane_size large)
        : lanes_{{small.turns, small.files}, {large.turns, large.files}} {}

    std::string run(const std::vector<step> &steps) { return run_steps(*this, steps); }

    // Takes one step; what it broke, or "".
    std::string apply(const step &s) { return apply_step(s); }
    // What the state after a step breaks, or "".
    std::string check() const { return check_state(); }

  private:
    // The lane's callback for each count it admits.
    auto admitted() {
        return [this](turn_waiter &w) {
            auto c = std::find_if(counts_.begin(), counts_.end(),
                                  [&](const auto &x) { return x->waiter.get() == &w; });
            if (c == counts_.end() || ((*c)->now != state::waiting && (*c)->now != state::paused)) {
                broken_ = "admitted a count that does not wait";
                return;
            }
            count &x = **c;
            x.now = state::admitted;
            // Every source that waits with none running sees another's turn.
            for (auto &[waiting, others] : turns_while_waiting_[x.lane])
                if (waiting != x.source && ++others[x.source] > most_turns_while_waiting)
                    broken_ = "source " + std::to_string(x.source) + " given " +
                              std::to_string(others[x.source]) + " turns while source " +
                              std::to_string(waiting) + " waited with none running";
        };
    }

    // Some count in one of the given states, chosen by pick; nullptr when none.
    count *some(uint32_t pick, std::initializer_list<state> in) {
        std::vector<count *> those;
        for (auto &c : counts_)
            if (std::find(in.begin(), in.end(), c->now) != in.end())
                those.push_back(c.get());
        return those.empty() ? nullptr : those[pick % those.size()];
    }

    void remove(count *c) {
        counts_.erase(std::find_if(counts_.begin(), counts_.end(),
                                   [&](const auto &x) { return x.get() == c; }));
    }

    std::string apply_step(const step &s) {
        broken_.clear();
        switch (s.kind) {
        case step_kind::arrive: {
            auto c = std::make_unique<count>();
            // A few sources ask often, many now and then.
            c->source = s.a % 3 == 0 ? static_cast<int>(s.b % 3) : 3 + static_cast<int>(s.b % 40);
            c->lane = static_cast<int>(s.a / 3 % 2);
            turn_lane &l = lanes_[c->lane];
            if (l.start_at_once(id_of(c->source))) {
                c->now = state::running;
            } else {
                c->now = state::waiting;
                l.wait(*c->waiter, id_of(c->source));
            }
            counts_.push_back(std::move(c));
            break;
        }
        case step_kind::wake:
            if (count *c = some(s.a, {state::admitted}))
                c->now = state::running;
            break;
        case step_kind::share:
            if (count *c = some(s.a, {state::running})) {
                switch (lanes_[c->lane].share(id_of(c->source), *c->waiter, admitted())) {
                case turn_lane::share_says::go_on:
                    break;
                case turn_lane::share_says::wait:
                    c->now = state::paused;
                    break;
                case turn_lane::share_says::give_up_file:
                    // Its own thread closes the file at once, holding nothing
                    // that anyone waits for, and waits again.
                    c->now = state::releasing;
                    if (!check().empty())
                        return "while a file is closed: " + check();
                    c->now = state::waiting;
                    lanes_[c->lane].file_given_up(id_of(c->source), *c->waiter, admitted());
                    break;
                }
            }
            break;
        case step_kind::finish:
            if (count *c = some(s.a, {state::running})) {
                lanes_[c->lane].finish(id_of(c->source), admitted());
                remove(c);
            }
            break;
        case step_kind::leave:
            // Its client leaves while it waits, or once admitted, before its
            // thread wakes.
            if (count *c = some(s.a, {state::waiting, state::paused, state::admitted})) {
                turn_lane &l = lanes_[c->lane];
                bool holds_file =
                    c->now == state::paused || (c->now == state::admitted && c->waiter->holds_file);
                l.give_up(*c->waiter, admitted());
                if (holds_file)
                    l.finish_paused(admitted());
                remove(c);
            }
            break;
        }
        note_who_waits();
        return broken_;
    }

    // Sources that wait with none running start (or go on) being watched.
    void note_who_waits() {
        for (int lane = 0; lane < 2; lane++) {
            std::set<int> waiting, running;
            for (const auto &c : counts_) {
                if (c->lane != lane)
                    continue;
                if (c->now == state::waiting || c->now == state::paused)
                    waiting.insert(c->source);
                if (c->now == state::running || c->now == state::admitted)
                    running.insert(c->source);
            }
            auto &watched = turns_while_waiting_[lane];
            for (auto it = watched.begin(); it != watched.end();)
                if (!waiting.count(it->first) || running.count(it->first))
                    it = watched.erase(it);
                else
                    ++it;
            for (int source : waiting)
                if (!running.count(source))
                    watched.try_emplace(source);
        }
    }

    std::string check_state() const {
        for (int lane = 0; lane < 2; lane++) {
            const turn_lane &l = lanes_[lane];
            int running = 0, files = 0, startable = 0;
            for (const auto &c : counts_) {
                if (c->lane != lane)
                    continue;
                running += c->now == state::running || c->now == state::admitted;
                files += c->now != state::waiting;
                startable += c->now == state::paused || c->now == state::waiting;
            }
            // Appended, not "literal" + string: GCC 12 for 32-bit Windows
            // warns of an overlap in the inlined copy that cannot happen.
            std::string in = " in lane ";
            in += std::to_string(lane);
            if (running != l.running() || running > l.turns())
                return "more counts run than turns, or miscounted" + in;
            if (files != l.files() || files > l.most_files())
                return "more files held than allowed, or miscounted" + in;
            // A free turn is never left idle while a count that could take it waits.
            bool file_free = files < l.most_files();
            bool may_start = false;
            for (const auto &c : counts_)
                if (c->lane == lane &&
                    (c->now == state::paused || (c->now == state::waiting && file_free)))
                    may_start = true;
            if (running < l.turns() && may_start)
                return "a turn is free while a count that may take it waits" + in;
            (void)startable;
        }
        return "";
    }

    static constexpr int most_turns_while_waiting = 2;
    turn_lane lanes_[2];
    std::vector<std::unique_ptr<count>> counts_;
    // For each lane, each source that waits with none running: the turns
    // each other source has been given since.
    std::map<int, std::map<int, int>> turns_while_waiting_[2];
    std::string broken_;
};

TEST(TurnPolicySimulation, EveryGuaranteeHoldsAfterEveryStepOfLongRandomRuns) {
    uint32_t first_seed = simulation_seed();
    // The server's lanes on 2 and on 8 cores, and narrow ones that crowd.
    std::pair<lane_size, lane_size> sizes[] = {
        {{16, 16}, {2, 16}}, {{16, 16}, {8, 16}}, {{1, 1}, {1, 2}}, {{2, 3}, {2, 4}}};
    for (const auto &lanes : sizes) {
        // Named copies, not a structured binding: clang 14 cannot capture one.
        lane_size small = lanes.first;
        lane_size large = lanes.second;
        std::string broken = first_broken_run<step_kind>(
            first_seed, 40, 3000, {20, 25, 35, 12, 8},
            {"arrive", "wake", "share", "finish", "leave"},
            [small, large](const std::vector<step> &s) { return model(small, large).run(s); });
        EXPECT_TRUE(broken.empty())
            << broken << "lanes of " << small.turns << "/" << small.files << " and " << large.turns
            << "/" << large.files << " turns/files";
    }
}

} // namespace
