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
#include <sstream>
#include <string>
#include <vector>

using namespace server;

namespace {

enum class step_kind { arrive, wake, share, finish, leave };

struct step {
    step_kind kind;
    uint32_t a;
    uint32_t b;
};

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

    std::string run(const std::vector<step> &steps) {
        for (size_t i = 0; i < steps.size(); i++) {
            std::string broken = apply(steps[i]);
            if (broken.empty())
                broken = check();
            if (!broken.empty())
                return "step " + std::to_string(i) + ": " + broken;
        }
        return "";
    }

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

    std::string apply(const step &s) {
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

    std::string check() const {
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
            std::string in = " in lane " + std::to_string(lane);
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

std::vector<step> random_steps(uint32_t seed, size_t count) {
    std::mt19937 random(seed);
    std::vector<step> steps;
    for (size_t i = 0; i < count; i++) {
        uint32_t kind = random() % 100;
        step s{};
        s.kind = kind < 20   ? step_kind::arrive
                 : kind < 45 ? step_kind::wake
                 : kind < 80 ? step_kind::share
                 : kind < 92 ? step_kind::finish
                             : step_kind::leave;
        s.a = random();
        s.b = random();
        steps.push_back(s);
    }
    return steps;
}

std::string describe(const std::vector<step> &steps) {
    const char *names[] = {"arrive", "wake", "share", "finish", "leave"};
    std::ostringstream out;
    for (const step &s : steps)
        out << "  " << names[static_cast<int>(s.kind)] << " " << s.a << " " << s.b << "\n";
    return out.str();
}

TEST(TurnPolicySimulation, EveryGuaranteeHoldsAfterEveryStepOfLongRandomRuns) {
    uint32_t first_seed = simulation_seed();
    // The server's lanes on 2 and on 8 cores, and narrow ones that crowd.
    std::pair<lane_size, lane_size> sizes[] = {
        {{16, 16}, {2, 16}}, {{16, 16}, {8, 16}}, {{1, 1}, {1, 2}}, {{2, 3}, {2, 4}}};
    for (auto [small, large] : sizes) {
        for (uint32_t run = 0; run < 40; run++) {
            uint32_t seed = first_seed + run;
            std::vector<step> steps = random_steps(seed, 3000);
            auto replay = [small, large](const std::vector<step> &s) {
                return model(small, large).run(s);
            };
            std::string broken = replay(steps);
            if (broken.empty())
                continue;
            steps.resize(std::stoul(broken.substr(5)) + 1);
            std::vector<step> shortest = shortest_breaking(steps, replay);
            FAIL() << "seed " << seed << ", lanes of " << small.turns << "/" << small.files
                   << " and " << large.turns << "/" << large.files << " turns/files: " << broken
                   << "\nshortest run that breaks it (" << replay(shortest) << "):\n"
                   << describe(shortest);
        }
    }
}

} // namespace
