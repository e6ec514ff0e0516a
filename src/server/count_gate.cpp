#include "server/count_gate.h"

#include "platform/file.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// What a count holds, by the size of its file:
// - below 16 KiB, a block on its client thread's stack and a few reads at
//   most: nothing beyond the thread, which the slots bound.
// - from 16 KiB, a block on the heap: 256 KiB, or 2 MiB (a huge page) from
//   64 MiB, or else a read-only mapping and no block; and the reads of the
//   whole file, seconds of a core for a large one.
// Each lane runs so many counts at once, the rest wait in order of arrival,
// holding neither a file nor a block:
// - large: no more than cores, so that at any moment at most one running
//   count per core stands between a waking conversation and a core, and the
//   scheduler, which favours a thread that has slept, runs it within a time
//   slice (milliseconds); 500 counts running together made a newcomer's
//   prompt wait for 15 s. And no more than 16, which bounds the blocks to
//   32 MiB, and a mapped count's pages to as few mappings.
// - small: 16, quick ones, so that a small question waits for no large one.
//   The size is looked up before the open, so the file opened may have
//   grown since: a small turn that counts a large file holds at most a
//   2 MiB block, 32 MiB for the lane.
// So counts hold at most 64 MiB of blocks and 32 open files, whatever the
// mix, with 19,900 clients counting at once: the slots keep those 32
// descriptors in reserve (server/connection_slots.cpp).
constexpr int64_t small_file = 16 * 1024;
constexpr int small_turns = 16;
constexpr int most_large_turns = count_files_at_most - small_turns;
static_assert(most_large_turns * 2 <= 64, "2 MiB blocks within the 64 MiB budget");

// A waiting count looks whether its client is still there this often: with
// thousands waiting, more often would keep a core busy with looking alone.
constexpr auto watch_every = std::chrono::seconds(1);

int large_turns_for_this_machine() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, most_large_turns);
}

// One count waiting for its turn, on its own thread's stack.
struct waiting_count {
    std::condition_variable woken;
    bool admitted = false;
};

// All fields belong to whoever holds lock.
struct lane {
    std::deque<waiting_count *> waiting; // in order of arrival
    int running = 0;
    int turns = 0;
};

} // namespace

struct gate_state {
    std::mutex lock;
    lane lanes[2] = {{{}, 0, small_turns}, {{}, 0, large_turns_for_this_machine()}};
};

namespace {

bool take_turn(gate_state &gate, lane &l, count_watch watch) {
    std::unique_lock<std::mutex> hold(gate.lock);
    if (l.waiting.empty() && l.running < l.turns) {
        l.running++;
        return true;
    }
    waiting_count self;
    l.waiting.push_back(&self);
    while (!self.admitted) {
        if (self.woken.wait_for(hold, watch_every) == std::cv_status::no_timeout || self.admitted)
            continue;
        // A client that has gone gives up its place, not a turn later.
        hold.unlock();
        bool wanted = watch();
        hold.lock();
        if (!wanted && !self.admitted) {
            l.waiting.erase(std::find(l.waiting.begin(), l.waiting.end(), &self));
            return false;
        }
    }
    return true;
}

void give_turn_back(gate_state &gate, lane &l) {
    std::lock_guard<std::mutex> hold(gate.lock);
    l.running--;
    if (l.waiting.empty())
        return;
    // Handed on directly, so that no newcomer takes the turn out of order.
    waiting_count *next = l.waiting.front();
    l.waiting.pop_front();
    next->admitted = true;
    l.running++;
    // Notified under the lock: the waiter cannot see admitted, return and
    // free its condition variable before this call is over.
    next->woken.notify_one();
}

} // namespace

count_gate::count_gate() : state_(std::make_unique<gate_state>()) {}

count_gate::~count_gate() = default;

count_turn::count_turn(count_gate &gate, cstring_view path, count_watch watch)
    : gate_(*gate.state_) {
    // A name that does not stat is not large: its open fails at once.
    os::result<int64_t> size = os::file_size(path);
    int which = size && size.value >= small_file ? 1 : 0;
    if (take_turn(gate_, gate_.lanes[which], watch))
        lane_ = which;
}

count_turn::~count_turn() {
    if (lane_ >= 0)
        give_turn_back(gate_, gate_.lanes[lane_]);
}
