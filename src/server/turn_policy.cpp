#include "server/turn_policy.h"

#include <algorithm>

namespace server {

turn_lane::turn_lane(int turns, int most_files) : turns_(turns), most_files_(most_files) {
    running_from_.reserve(static_cast<size_t>(turns));
}

bool turn_lane::start_at_once(const source_id &from) {
    if (waiting_ > 0 || running_ >= turns_ || files_ >= most_files_)
        return false;
    start_running(from);
    files_++;
    return true;
}

void turn_lane::wait(turn_waiter &w, const source_id &from) {
    join_line(w, from, false, false);
}

void turn_lane::join_line(turn_waiter &w, const source_id &from, bool holds_file, bool first) {
    w.from = from;
    w.holds_file = holds_file;
    w.admitted = false;
    auto [it, fresh] = lines_.try_emplace(from);
    if (fresh)
        ring_.push_back(from);
    std::list<turn_waiter *> &line = it->second.waiting;
    w.at = line.insert(first ? line.begin() : line.end(), &w);
    waiting_++;
    if (!holds_file)
        fileless_++;
}

// A line left empty stays in the ring, in its place, until its turn comes.
void turn_lane::leave_line(turn_waiter &w) {
    lines_.find(w.from)->second.waiting.erase(w.at);
    waiting_--;
    if (!w.holds_file)
        fileless_--;
}

void turn_lane::start_running(const source_id &from) {
    running_++;
    running_from_.push_back(from);
}

void turn_lane::stop_running(const source_id &from) {
    running_--;
    auto r = std::find(running_from_.begin(), running_from_.end(), from);
    *r = running_from_.back();
    running_from_.pop_back();
}

bool turn_lane::runs_some(const source_id &from) const {
    return std::find(running_from_.begin(), running_from_.end(), from) != running_from_.end();
}

bool turn_lane::may_start(const turn_waiter &w) const {
    return w.holds_file || files_ < most_files_;
}

bool turn_lane::fileless_from_another(const source_id &from) const {
    for (const auto &[source, line] : lines_)
        if (!(source == from) && !line.waiting.empty() && !line.waiting.front()->holds_file)
            return true;
    return false;
}

// Takes the next count in turn out of its line: the first of the first
// source in the ring (but skip) that runs no count now, or else of the
// first there, whose first may start; that source goes to the ring's end.
// nullptr when none. Only sources that run a count are passed over, and
// no more run than there are turns.
turn_waiter *turn_lane::next_in_turn(const source_id *skip) {
    constexpr size_t none = static_cast<size_t>(-1);
    size_t pick = none;
    for (size_t i = 0; i < ring_.size();) {
        source_id from = ring_[i];
        auto it = lines_.find(from);
        std::list<turn_waiter *> &waiting = it->second.waiting;
        if (waiting.empty()) {
            // Only entries after pick are erased: pick stays where it is.
            ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(i));
            lines_.erase(it);
            continue;
        }
        if ((!skip || !(from == *skip)) && may_start(*waiting.front())) {
            if (pick == none)
                pick = i;
            if (!runs_some(from)) {
                pick = i;
                break;
            }
        }
        i++;
    }
    if (pick == none)
        return nullptr;
    source_id from = ring_[pick];
    auto it = lines_.find(from);
    std::list<turn_waiter *> &waiting = it->second.waiting;
    turn_waiter *next = waiting.front();
    waiting.pop_front();
    waiting_--;
    if (!next->holds_file)
        fileless_--;
    ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(pick));
    if (waiting.empty())
        lines_.erase(it);
    else
        ring_.push_back(from);
    return next;
}

} // namespace server
