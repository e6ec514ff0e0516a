#include "server/count_gate.h"

#include "platform/file.h"
#include "platform/thread.h"
#include "server/turn_policy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace server {

namespace {

// What a count holds, by the size of its file:
// - below count::small_file_size, a block on its client thread's stack and a few reads at
//   most: nothing beyond the thread, which the slots bound.
// - from count::small_file_size, a block on the heap: 256 KiB, or 2 MiB (a huge page) from
//   64 MiB, or else a read-only mapping and no block; and the reads of the
//   whole file, seconds of a core for a large one.
// Each lane runs so many counts at once, the rest wait holding neither a
// file nor a block, but for those that gave their turn up:
// - large: no more than cores, so that at any moment at most one running
//   count per core stands between a waking conversation and a core, and the
//   scheduler, which favours a thread that has slept, runs it within a time
//   slice (milliseconds); 500 counts running together made a newcomer's
//   prompt wait for 15 s. And no more than 16 holding a file, running or
//   paused, which bounds the blocks to 32 MiB, and a mapped count's pages
//   to as few mappings: when a count that waits cannot start for want of a
//   file, the next count to give its turn up closes its own, and opens it
//   again when its turn comes back. At most 8 run.
// - small: 16, quick ones (files below count::small_file_size, count/counter.h), so
//   that a small question waits for no large one.
//   The size is looked up before the open, so the file opened may have
//   grown since: a small turn that counts a large file holds at most a
//   2 MiB block, 32 MiB for the lane. They never give their turn up.
// So counts hold at most 64 MiB of blocks and 32 open files, whatever the
// mix, with 19,900 clients counting at once: the slots keep those 32
// descriptors in reserve (server/main.cpp).
constexpr int small_turns = 16;
constexpr int most_large_files = count_files_at_most - small_turns;
static_assert(most_large_files * 2 <= 64, "2 MiB blocks within the 64 MiB budget");

// A waiting count looks whether its client is still there this often: with
// thousands waiting, more often would keep a core busy with looking alone.
constexpr auto watch_every = std::chrono::seconds(1);

// How long a count runs before it gives its turn to another source that
// waits: a few of its steps, so that a newcomer waits for about one step of
// each running count, and the switches cost nothing next to the counting.
constexpr int64_t share_after_ms = 100;

int large_turns_for_this_machine() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, most_large_files / 2);
}

} // namespace

// One count waiting for its turn, on its own thread's stack.
struct waiting_count {
    explicit waiting_count(const void *who) : who(who) { turn.owner = this; }
    turn_waiter turn;
    const void *who;
    std::condition_variable woken;
    bool called_off = false;
};

struct gate_state {
    std::mutex lock;
    turn_lane lanes[2] = {{small_turns, small_turns},
                          {large_turns_for_this_machine(), most_large_files}};
    std::unordered_map<const void *, waiting_count *> by_who;
};

namespace {

// Notified under the lock: the waiter cannot see admitted, return and free
// its condition variable before this call is over.
void wake(turn_waiter &w) {
    w.owner->woken.notify_one();
}

// Waits, under hold, until self is admitted: false when its client has
// gone or the wait was called off, and self is then in no line and holds
// no turn.
bool wait_in_line(gate_state &gate, turn_lane &l, waiting_count &self,
                  std::unique_lock<std::mutex> &hold, count::count_watch watch) {
    gate.by_who[self.who] = &self;
    // A look at once: a call that came before this count was known by who
    // has closed its connection already.
    bool look = true;
    while (!self.turn.admitted && !self.called_off) {
        if (!look) {
            look = self.woken.wait_for(hold, watch_every) == std::cv_status::timeout;
            continue;
        }
        look = false;
        // A client that has gone gives up its place, not a turn later.
        hold.unlock();
        bool wanted = watch();
        hold.lock();
        self.called_off = self.called_off || !wanted;
    }
    gate.by_who.erase(self.who);
    if (!self.called_off)
        return true;
    l.give_up(self.turn, wake);
    return false;
}

} // namespace

count_gate::count_gate() : state_(std::make_unique<gate_state>()) {}

count_gate::~count_gate() = default;

void count_gate::call_off(const void *who) {
    gate_state &gate = *state_;
    std::lock_guard<std::mutex> hold(gate.lock);
    auto w = gate.by_who.find(who);
    if (w == gate.by_who.end())
        return;
    w->second->called_off = true;
    w->second->woken.notify_one();
}

count_turn::count_turn(count_gate &gate, cstring_view path, const source_id &from, const void *who,
                       count::count_watch watch, turn_held held)
    : gate_(*gate.state_), from_(from), who_(who), held_(held) {
    // A name that does not stat is not large: its open fails at once.
    os::result<int64_t> size = os::file_size(path);
    lane_ = size && *size >= count::small_file_size ? 1 : 0;
    turn_lane &l = gate_.lanes[lane_];
    {
        std::unique_lock<std::mutex> hold(gate_.lock);
        if (l.start_at_once(from)) {
            holds_ = true;
        } else {
            waiting_count self(who);
            l.wait(self.turn, from);
            holds_ = wait_in_line(gate_, l, self, hold, watch);
        }
    }
    since_ms_ = os::clock_ms();
    if (holds_ && !held_(true)) {
        std::lock_guard<std::mutex> hold(gate_.lock);
        l.finish(from_, wake);
        holds_ = false;
    }
}

count_turn::~count_turn() {
    if (!holds_ && !paused_ && !releasing_)
        return;
    turn_lane &l = gate_.lanes[lane_];
    std::lock_guard<std::mutex> hold(gate_.lock);
    if (holds_)
        l.finish(from_, wake);
    else
        l.finish_paused(wake);
}

count::watch_says count_turn::share(count::count_watch watch) {
    if (!holds_ || os::clock_ms() - since_ms_ < share_after_ms)
        return count::watch_says::go_on;
    turn_lane &l = gate_.lanes[lane_];
    std::unique_lock<std::mutex> hold(gate_.lock);
    waiting_count self(who_);
    switch (l.share(from_, self.turn, wake)) {
    case turn_lane::share_says::go_on:
        return count::watch_says::go_on;
    case turn_lane::share_says::give_up_file:
        holds_ = false;
        releasing_ = true;
        hold.unlock();
        // Outside the gate's lock: the slots call waits off under their own.
        held_(false);
        return count::watch_says::release_file;
    case turn_lane::share_says::wait:
        break;
    }
    holds_ = false;
    paused_ = true;
    hold.unlock();
    held_(false);
    hold.lock();
    if (!wait_in_line(gate_, l, self, hold, watch))
        return count::watch_says::stop;
    holds_ = true;
    paused_ = false;
    hold.unlock();
    since_ms_ = os::clock_ms();
    return held_(true) ? count::watch_says::go_on : count::watch_says::stop;
}

bool count_turn::file_back(count::count_watch watch) {
    if (!releasing_)
        return false;
    turn_lane &l = gate_.lanes[lane_];
    std::unique_lock<std::mutex> hold(gate_.lock);
    waiting_count self(who_);
    l.file_given_up(from_, self.turn, wake);
    releasing_ = false;
    if (!wait_in_line(gate_, l, self, hold, watch))
        return false;
    holds_ = true;
    hold.unlock();
    since_ms_ = os::clock_ms();
    return held_(true);
}

} // namespace server
