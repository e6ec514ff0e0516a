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

struct gate_state {
    std::mutex lock;
    turn_lane lanes[2] = {{small_turns, small_turns},
                          {large_turns_for_this_machine(), most_large_files}};
};

namespace {

// Notified under the lock: the waiter cannot see admitted, return and free
// its condition variable before this call is over.
void wake(turn_waiter &w) {
    w.owner->woken.notify_one();
}

// Waits, under hold, until self is admitted: false when its client has
// gone or stop was requested, and self is then in no line and holds no
// turn.
bool wait_in_line(turn_lane &l, waiting_count &self, std::unique_lock<std::mutex> &hold,
                  const std::stop_token &stop, count::count_watch watch) {
    // A look at once, then once a second: a client that has gone gives up
    // its place, not a turn later.
    for (;;) {
        hold.unlock();
        bool wanted = watch();
        hold.lock();
        if (!wanted || stop.stop_requested())
            break;
        if (self.woken.wait_for(hold, stop, watch_every, [&self] { return self.turn.admitted; }))
            return true;
        if (stop.stop_requested())
            break;
    }
    l.give_up(self.turn, wake);
    return false;
}

} // namespace

count_gate::count_gate() : state_(std::make_unique<gate_state>()) {}

count_gate::~count_gate() = default;

count_turn::count_turn(count_gate &gate, cstring_view path, const source_id &from,
                       std::stop_token stop, count::count_watch watch)
    : gate_(*gate.state_), from_(from), stop_(std::move(stop)) {
    // A name that does not stat is not large: its open fails at once.
    os::result<int64_t> size = os::file_size(path);
    lane_ = size && *size >= count::small_file_size ? 1 : 0;
    turn_lane &l = gate_.lanes[lane_];
    std::unique_lock<std::mutex> hold(gate_.lock);
    if (l.start_at_once(from)) {
        holds_ = true;
    } else {
        l.wait(waiting_.turn, from);
        holds_ = wait_in_line(l, waiting_, hold, stop_, watch);
    }
    since_ms_ = os::clock_ms();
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

count_turn::shared count_turn::share() {
    if (!holds_ || os::clock_ms() - since_ms_ < share_after_ms)
        return shared::kept;
    turn_lane &l = gate_.lanes[lane_];
    std::lock_guard<std::mutex> hold(gate_.lock);
    switch (l.share(from_, waiting_.turn, wake)) {
    case turn_lane::share_says::go_on:
        return shared::kept;
    case turn_lane::share_says::give_up_file:
        holds_ = false;
        releasing_ = true;
        return shared::give_up_file;
    case turn_lane::share_says::wait:
        break;
    }
    // In its line already: wait_again waits for its place to come.
    holds_ = false;
    paused_ = true;
    return shared::given_up;
}

bool count_turn::wait_again(count::count_watch watch) {
    turn_lane &l = gate_.lanes[lane_];
    std::unique_lock<std::mutex> hold(gate_.lock);
    if (releasing_) {
        l.file_given_up(from_, waiting_.turn, wake);
        releasing_ = false;
    } else if (!paused_) {
        return holds_;
    }
    holds_ = wait_in_line(l, waiting_, hold, stop_, watch);
    // A paused count that gives up holds its file until it ends.
    paused_ = paused_ && !holds_;
    if (holds_)
        since_ms_ = os::clock_ms();
    return holds_;
}

} // namespace server
