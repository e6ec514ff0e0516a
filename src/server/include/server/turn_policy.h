// Who counts next in a lane, and who gives up a file: the decisions alone,
// with no thread, lock or clock of their own, so that they can be driven and
// checked event by event. The gate (server/count_gate.h) takes each
// decision here under its lock, and wakes the counts it admits.
//
// What the rules guarantee, together (the simulation in
// tests/turn_policy_simulation_test.cpp checks each after every step):
//
// (c) Turns go round the sources that have counts waiting: a source with a
//     count waiting and none running in the lane is admitted before any
//     other source has been given two turns in the lane since it began to
//     wait, however long anyone's counts take. A running count gives its
//     turn to a waiting source at each share point (share), and a count
//     that cannot start for want of a file is one: whoever holds files
//     gives one up at its next share point.
// (d) No more counts run than turns, and no more hold a file (running,
//     paused with it, or closing it) than most_files: the lanes together
//     keep the server's count files and blocks within their budget.
#pragma once

#include "server/source.h"

#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

namespace server {

struct waiting_count;

// One count that waits in a lane: the caller keeps it for as long as it
// waits; its fields are the lane's.
struct turn_waiter {
    source_id from;
    bool holds_file = false; // paused with its file open
    bool admitted = false;   // given its turn: it no longer waits
    std::list<turn_waiter *>::iterator at;
    waiting_count *owner = nullptr; // the caller's record that holds it: never touched here
};

class turn_lane {
  public:
    turn_lane(int turns, int most_files);
    turn_lane(const turn_lane &) = delete;
    turn_lane &operator=(const turn_lane &) = delete;

    // A count from from asks for a turn: true when it runs at once, with a
    // file of its own; else it is to wait as w.
    bool start_at_once(const source_id &from);
    void wait(turn_waiter &w, const source_id &from);

    // A waiting count gives up its place (its client has gone). When it was
    // admitted already, its turn, and the file it was to open, go on. A
    // paused count's own file is given back by finish_paused once closed.
    // Each count the lane admits is passed to admitted, under the caller's
    // lock, here and below.
    template <class Admit> void give_up(turn_waiter &w, Admit &&admitted) {
        if (!w.admitted) {
            leave_line(w);
            return;
        }
        stop_running(w.from);
        if (!w.holds_file)
            files_--;
        hand_on(admitted);
    }

    // A running count is over; its file is closed.
    template <class Admit> void finish(const source_id &from, Admit &&admitted) {
        stop_running(from);
        files_--;
        hand_on(admitted);
    }

    // A paused count is over without running again (its client has gone);
    // its file is closed.
    template <class Admit> void finish_paused(Admit &&admitted) {
        files_--;
        hand_on(admitted);
    }

    enum class share_says { go_on, wait, give_up_file };
    // A count of from that has run a while gives its turn up when another
    // source may take it, and then waits as self, first in its source's
    // line: wait. give_up_file: it also closes its file first, then calls
    // file_given_up, since a count that waits cannot start for want of one.
    template <class Admit>
    share_says share(const source_id &from, turn_waiter &self, Admit &&admitted) {
        turn_waiter *next = waiting_ > 0 ? next_in_turn(&from) : nullptr;
        if (next) {
            stop_running(from);
            admit(*next, admitted);
            if (files_ >= most_files_ && fileless_from_another(from))
                return share_says::give_up_file;
            join_line(self, from, true, true);
            return share_says::wait;
        }
        if (files_ >= most_files_ && fileless_from_another(from)) {
            stop_running(from);
            hand_on(admitted);
            return share_says::give_up_file;
        }
        return share_says::go_on;
    }

    // The count that share told to give its file up has closed it: it waits
    // as self, first in its source's line, without a file.
    template <class Admit>
    void file_given_up(const source_id &from, turn_waiter &self, Admit &&admitted) {
        files_--;
        join_line(self, from, false, true);
        hand_on(admitted);
    }

    int running() const { return running_; }
    int files() const { return files_; }
    int waiting() const { return waiting_; }
    int turns() const { return turns_; }
    int most_files() const { return most_files_; }
    bool runs_some(const source_id &from) const;

  private:
    void join_line(turn_waiter &w, const source_id &from, bool holds_file, bool first);
    void leave_line(turn_waiter &w);
    void start_running(const source_id &from);
    void stop_running(const source_id &from);
    bool may_start(const turn_waiter &w) const;
    turn_waiter *next_in_turn(const source_id *skip);
    bool fileless_from_another(const source_id &from) const;

    template <class Admit> void admit(turn_waiter &w, Admit &&admitted) {
        w.admitted = true;
        start_running(w.from);
        if (!w.holds_file)
            files_++;
        admitted(w);
    }
    // Hands free turns on directly, so that no newcomer takes one out of turn.
    template <class Admit> void hand_on(Admit &&admitted) {
        while (running_ < turns_)
            if (turn_waiter *next = next_in_turn(nullptr))
                admit(*next, admitted);
            else
                return;
    }

    // A source's counts that wait, the first to go first.
    struct source_line {
        std::list<turn_waiter *> waiting;
    };
    std::unordered_map<source_id, source_line, source_hash> lines_;
    // The sources whose turn comes next, first first: each once, from when
    // a count of theirs waits until their turn comes and none is left.
    std::deque<source_id> ring_;
    // The source of each count that runs now (no more than turns, so kept
    // without allocation): a source that runs none goes before one that
    // runs some, whatever their places in the ring.
    std::vector<source_id> running_from_;
    int waiting_ = 0;
    int fileless_ = 0; // waiting without a file
    int running_ = 0;
    int files_ = 0; // counts that hold a file: running, paused, or closing it
    int turns_;
    int most_files_;
};

} // namespace server
