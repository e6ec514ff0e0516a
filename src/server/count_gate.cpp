#include "server/count_gate.h"

#include "platform/file.h"
#include "platform/thread.h"
#include "server/turn_policy.h"
#include "util/checked_mutex.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>
#include <unordered_map>
#include <utility>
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

} // namespace

int large_count_turns() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, most_large_files / 2);
}

namespace {
void look_at_parked_clients(gate_state &gate, std::stop_token stop);
}

struct gate_state {
    checked_mutex lock;
    turn_lane lanes[2] GUARDED_BY(lock) = {{small_turns, small_turns},
                                           {large_count_turns(), most_large_files}};
    // The parked counts, the one looked at longest ago first.
    waiting_count *first_parked GUARDED_BY(lock) = nullptr;
    waiting_count *last_parked GUARDED_BY(lock) = nullptr;
    size_t parked GUARDED_BY(lock) = 0;
    std::condition_variable_any looker_sleeps;
    // Last, so that it ends first. Started by count_gate::start.
    std::jthread looker;
};

namespace {

void link_parked(gate_state &gate, waiting_count &c) REQUIRES(gate.lock) {
    c.prev_parked = gate.last_parked;
    c.next_parked = nullptr;
    (gate.last_parked ? gate.last_parked->next_parked : gate.first_parked) = &c;
    gate.last_parked = &c;
    gate.parked++;
}

void unlink_parked(gate_state &gate, waiting_count &c) REQUIRES(gate.lock) {
    (c.prev_parked ? c.prev_parked->next_parked : gate.first_parked) = c.next_parked;
    (c.next_parked ? c.next_parked->prev_parked : gate.last_parked) = c.prev_parked;
    c.prev_parked = c.next_parked = nullptr;
    gate.parked--;
}

// A count's lane: what the lane decides is decided under the gate's lock.
turn_lane &lane_of(gate_state &gate, int lane) REQUIRES(gate.lock) {
    return gate.lanes[lane];
}

// Wakes the counts a lane admits, and the parked counts that end their wait
// otherwise: one that waits on its thread is notified at once, under the
// lock, so that it cannot see admitted, return and free its condition
// variable before the notification is over. A parked one leaves the parked
// list at once, and is resumed on its pool once the lock is let go (by
// resume_all), so that no count runs under the lock, even where the pool
// has no thread to give and resumes it on the caller's. Between the two, the
// parked one is no one else's to resume.
class wakes {
  public:
    explicit wakes(gate_state &gate) : gate_(gate) {}
    wakes(const wakes &) = delete;
    wakes &operator=(const wakes &) = delete;
    ~wakes() { resume_all(); }

    // Called by the lane's decisions, which are taken under the gate's lock
    // only (its lanes are GUARDED_BY it); the analysis does not follow the
    // lock into the lane's call of this.
    void operator()(turn_waiter &w) NO_THREAD_SAFETY_ANALYSIS { unpark(gate_, *w.owner); }

    // gate is this one's: the analysis cannot see that gate_ is the gate
    // its caller holds.
    void unpark(gate_state &gate, waiting_count &c) REQUIRES(gate.lock) {
        if (!c.parked) {
            c.woken.notify_one();
            return;
        }
        unlink_parked(gate, c);
        resumed_.push_back({std::exchange(c.parked, {}), c.pool});
    }

    // Outside the lock.
    void resume_all() {
        for (auto [parked, pool] : std::exchange(resumed_, {}))
            pool->run(parked);
    }

  private:
    gate_state &gate_;
    std::vector<std::pair<std::coroutine_handle<>, work_pool *>> resumed_;
};

// A look at each parked count's client once a second, as a count that waits
// on its thread looks at its own: a client that has gone gives up its
// place. A few at a time, so that the lock is never held for long.
void look_at_parked_clients(gate_state &gate, std::stop_token stop) {
    constexpr int looked_at_once = 64;
    checked_unique_lock hold(gate.lock);
    while (!hold.wait_for(gate.looker_sleeps, stop, watch_every, [] { return false; }) &&
           !stop.stop_requested()) {
        for (size_t left = gate.parked; left > 0 && gate.first_parked;) {
            wakes gone(gate);
            for (int n = 0; n < looked_at_once && left > 0 && gate.first_parked; n++, left--) {
                waiting_count &c = *gate.first_parked;
                if (net::peer_gone(*c.client)) {
                    c.lane->give_up(c.turn, gone);
                    gone.unpark(gate, c);
                } else {
                    unlink_parked(gate, c);
                    link_parked(gate, c);
                }
            }
            hold.unlock();
            gone.resume_all();
            hold.lock();
        }
    }
}

// Waits, under hold, until self is admitted: false when its client has
// gone or stop was requested, and self is then in no line and holds no
// turn.
// The counts woken meanwhile are resumed while it does not hold the lock.
// The analysis cannot follow hold, a caller's lock let go and taken again
// here, through the reference.
bool wait_in_line(turn_lane &l, waiting_count &self, checked_unique_lock &hold, wakes &woken,
                  const std::stop_token &stop,
                  count::still_wanted watch) NO_THREAD_SAFETY_ANALYSIS {
    // A look at once, then once a second: a client that has gone gives up
    // its place, not a turn later.
    for (;;) {
        hold.unlock();
        woken.resume_all();
        bool wanted = watch();
        hold.lock();
        if (!wanted || stop.stop_requested())
            break;
        if (hold.wait_for(self.woken, stop, watch_every, [&self] { return self.turn.admitted; }))
            return true;
        if (stop.stop_requested())
            break;
    }
    l.give_up(self.turn, woken);
    return false;
}

} // namespace

count_gate::count_gate() : state_(std::make_unique<gate_state>()) {}

count_gate::~count_gate() = default;

void count_gate::start() {
    gate_state &gate = *state_;
    gate.looker =
        std::jthread([&gate](std::stop_token stop) { look_at_parked_clients(gate, stop); });
}

void count_gate::stop() {
    if (state_->looker.joinable()) {
        state_->looker.request_stop();
        state_->looker.join();
    }
}

count_turn::count_turn(count_gate &gate, cstring_view path, const source_id &from,
                       std::stop_token stop)
    : gate_(*gate.state_), from_(from), stop_(std::move(stop)) {
    // A name that does not stat is not large: its open fails at once.
    os::result<int64_t> size = os::file_size(path);
    lane_ = size && *size >= count::small_file_size ? 1 : 0;
}

count_turn::count_turn(count_gate &gate, cstring_view path, const source_id &from,
                       std::stop_token stop, count::still_wanted watch)
    : count_turn(gate, path, from, std::move(stop)) {
    wakes woken(gate_);
    checked_unique_lock hold(gate_.lock);
    turn_lane &l = lane_of(gate_, lane_);
    if (l.start_at_once(from)) {
        holds_ = true;
    } else {
        l.wait(waiting_.turn, from);
        holds_ = wait_in_line(l, waiting_, hold, woken, stop_, watch);
    }
    since_ms_ = os::clock_ms();
}

// Before its callers, so that they see what it requires.
void count_turn::park_in_line(turn_lane &l, std::coroutine_handle<> waiting, work_pool &pool,
                              const net::socket &client) REQUIRES(gate_.lock) {
    waiting_.parked = waiting;
    waiting_.pool = &pool;
    waiting_.client = &client;
    waiting_.lane = &l;
    link_parked(gate_, waiting_);
    parked_ = true;
}

bool count_turn::park(std::coroutine_handle<> waiting, work_pool &pool, const net::socket &client) {
    {
        checked_lock hold(gate_.lock);
        if (lane_of(gate_, lane_).start_at_once(from_)) {
            holds_ = true;
            since_ms_ = os::clock_ms();
            return false;
        }
    }
    // A look at once before it waits: a client that has gone takes no
    // place. Then, outside the lock and before the count joins its line, its
    // way out: when a stop was requested already, parked_stop runs here and
    // finds nothing parked.
    if (net::peer_gone(client))
        return false;
    on_stop_.emplace(stop_, stop_told{this});
    checked_lock hold(gate_.lock);
    if (stop_.stop_requested())
        return false;
    turn_lane &l = lane_of(gate_, lane_);
    if (l.start_at_once(from_)) {
        holds_ = true;
        since_ms_ = os::clock_ms();
        return false;
    }
    l.wait(waiting_.turn, from_);
    park_in_line(l, waiting, pool, client);
    // Whoever unparks it may resume it as soon as the lock is let go: nothing
    // here is touched after that.
    return true;
}

bool count_turn::park_again(std::coroutine_handle<> waiting, work_pool &pool,
                            const net::socket &client) {
    // Before the locks: the counts it wakes are resumed once they are let go.
    wakes woken(gate_);
    {
        checked_lock hold(gate_.lock);
        if (releasing_) {
            lane_of(gate_, lane_).file_given_up(from_, waiting_.turn, woken);
            releasing_ = false;
        } else if (!paused_) {
            return false;
        }
        // In its line since share: its place may have come already.
        if (waiting_.turn.admitted) {
            holds_ = true;
            paused_ = false;
            since_ms_ = os::clock_ms();
            return false;
        }
    }
    // As a count that waits for its first turn: a look at its client, then
    // its way out, outside the lock.
    bool gone = net::peer_gone(client);
    if (!gone)
        on_stop_.emplace(stop_, stop_told{this});
    checked_lock hold(gate_.lock);
    turn_lane &l = lane_of(gate_, lane_);
    if (waiting_.turn.admitted) {
        holds_ = true;
        paused_ = false;
        since_ms_ = os::clock_ms();
        return false;
    }
    if (gone || stop_.stop_requested()) {
        // A paused count that gives up holds its file until it ends.
        l.give_up(waiting_.turn, woken);
        return false;
    }
    park_in_line(l, waiting, pool, client);
    return true;
}

void count_turn::parked_stop() {
    wakes stopped(gate_);
    checked_lock hold(gate_.lock);
    // Admitted already, or never parked: it goes on as it is.
    if (!waiting_.parked)
        return;
    gate_.lanes[lane_].give_up(waiting_.turn, stopped);
    stopped.unpark(gate_, waiting_);
    // The lock is let go before stopped resumes it: its frame, and this,
    // are touched no more.
}

void count_turn::unparked() {
    // Waits for a stop callback that runs now on another thread: it finds
    // nothing parked, and touches this no more once it returns.
    on_stop_.reset();
    if (!std::exchange(parked_, false))
        return;
    holds_ = waiting_.turn.admitted;
    // A paused count that gave up holds its file until it ends.
    paused_ = paused_ && !holds_;
    if (holds_)
        since_ms_ = os::clock_ms();
}

count_turn::~count_turn() {
    if (!holds_ && !paused_ && !releasing_)
        return;
    wakes woken(gate_);
    checked_lock hold(gate_.lock);
    turn_lane &l = lane_of(gate_, lane_);
    if (holds_)
        l.finish(from_, woken);
    else
        l.finish_paused(woken);
}

count_turn::shared count_turn::share() {
    if (!holds_ || os::clock_ms() - since_ms_ < count_share_after_ms)
        return shared::kept;
    wakes woken(gate_);
    checked_lock hold(gate_.lock);
    turn_lane &l = lane_of(gate_, lane_);
    switch (l.share(from_, waiting_.turn, woken)) {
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

bool count_turn::wait_again(count::still_wanted watch) {
    wakes woken(gate_);
    checked_unique_lock hold(gate_.lock);
    turn_lane &l = lane_of(gate_, lane_);
    if (releasing_) {
        l.file_given_up(from_, waiting_.turn, woken);
        releasing_ = false;
    } else if (!paused_) {
        return holds_;
    }
    holds_ = wait_in_line(l, waiting_, hold, woken, stop_, watch);
    // A paused count that gives up holds its file until it ends.
    paused_ = paused_ && !holds_;
    if (holds_)
        since_ms_ = os::clock_ms();
    return holds_;
}

} // namespace server
