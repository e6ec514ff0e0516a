#include "server/count_gate.h"

#include "platform/file.h"
#include "platform/thread.h"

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
//   to as few mappings: a count gives its turn up only while that leaves
//   room for the next to open its file. At most 8 run, so that as many
//   may be paused on any machine.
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

struct source_line;

} // namespace

// One count waiting for its turn, on its own thread's stack.
struct waiting_count {
    waiting_count(const source_id &from, const void *who, bool holds_file)
        : from(from), who(who), holds_file(holds_file) {}
    source_id from;
    const void *who;
    bool holds_file; // it gave its turn up and waits again
    std::condition_variable woken;
    bool admitted = false;
    bool called_off = false;
    source_line *line = nullptr;
    std::list<waiting_count *>::iterator at;
};

namespace {

// A source's counts that wait in a lane, the first to go first.
struct source_line {
    std::list<waiting_count *> waiting;
};

// All fields belong to whoever holds the gate's lock.
struct lane {
    lane(int turns, int most_files) : turns(turns), most_files(most_files) {
        running_from.reserve(static_cast<size_t>(turns));
    }
    std::unordered_map<source_id, source_line, source_hash> lines;
    // The sources whose turn comes next, first first: each once, from when
    // a count of theirs waits until their turn comes and none is left.
    std::deque<source_id> ring;
    // The source of each count that runs now (no more than turns, so kept
    // without allocation): a source that runs none goes before one that
    // runs some, whatever their places in the ring.
    std::vector<source_id> running_from;
    int waiting = 0;
    int running = 0;
    int files = 0; // counts that hold a file: running, or paused
    int turns;
    int most_files;
};

} // namespace

struct gate_state {
    std::mutex lock;
    lane lanes[2] = {{small_turns, small_turns},
                     {large_turns_for_this_machine(), most_large_files}};
    std::unordered_map<const void *, waiting_count *> by_who;
};

namespace {

void join_line(lane &l, const source_id &from, waiting_count &w, bool first) {
    auto [it, fresh] = l.lines.try_emplace(from);
    if (fresh)
        l.ring.push_back(from);
    source_line &line = it->second;
    w.line = &line;
    w.at = line.waiting.insert(first ? line.waiting.begin() : line.waiting.end(), &w);
    l.waiting++;
}

// A line left empty stays in the ring, in its place, until its turn comes.
void leave_line(lane &l, waiting_count &w) {
    w.line->waiting.erase(w.at);
    l.waiting--;
}

void start_running(lane &l, const source_id &from) {
    l.running++;
    l.running_from.push_back(from);
}

void stop_running(lane &l, const source_id &from) {
    l.running--;
    auto r = std::find(l.running_from.begin(), l.running_from.end(), from);
    *r = l.running_from.back();
    l.running_from.pop_back();
}

bool runs_some(const lane &l, const source_id &from) {
    return std::find(l.running_from.begin(), l.running_from.end(), from) != l.running_from.end();
}

bool may_start(const lane &l, const waiting_count &w) {
    return w.holds_file || l.files < l.most_files;
}

// Takes the next count in turn out of its line: the first of the first
// source in the ring (but skip) that runs no count now, or else of the
// first there, whose first may start; that source goes to the ring's end.
// nullptr when none. Only sources that run a count are passed over, and
// no more run than there are turns.
waiting_count *next_in_turn(lane &l, const source_id *skip) {
    constexpr size_t none = static_cast<size_t>(-1);
    size_t pick = none;
    for (size_t i = 0; i < l.ring.size();) {
        source_id from = l.ring[i];
        auto it = l.lines.find(from);
        std::list<waiting_count *> &waiting = it->second.waiting;
        if (waiting.empty()) {
            // Only entries after pick are erased: pick stays where it is.
            l.ring.erase(l.ring.begin() + static_cast<std::ptrdiff_t>(i));
            l.lines.erase(it);
            continue;
        }
        if ((!skip || !(from == *skip)) && may_start(l, *waiting.front())) {
            if (pick == none)
                pick = i;
            if (!runs_some(l, from)) {
                pick = i;
                break;
            }
        }
        i++;
    }
    if (pick == none)
        return nullptr;
    source_id from = l.ring[pick];
    auto it = l.lines.find(from);
    std::list<waiting_count *> &waiting = it->second.waiting;
    waiting_count *next = waiting.front();
    waiting.pop_front();
    l.waiting--;
    l.ring.erase(l.ring.begin() + static_cast<std::ptrdiff_t>(pick));
    if (waiting.empty())
        l.lines.erase(it);
    else
        l.ring.push_back(from);
    return next;
}

void admit(lane &l, waiting_count &w) {
    w.admitted = true;
    start_running(l, w.from);
    if (!w.holds_file)
        l.files++;
    // Notified under the lock: the waiter cannot see admitted, return and
    // free its condition variable before this call is over.
    w.woken.notify_one();
}

// Hands free turns on directly, so that no newcomer takes one out of turn.
void hand_on(lane &l) {
    while (l.running < l.turns)
        if (waiting_count *next = next_in_turn(l, nullptr))
            admit(l, *next);
        else
            return;
}

// Waits, under hold, until self is admitted: false when its client has
// gone or the wait was called off, and self is then in no line and holds
// no turn.
bool wait_in_line(gate_state &gate, lane &l, waiting_count &self,
                  std::unique_lock<std::mutex> &hold, count::count_watch watch) {
    gate.by_who[self.who] = &self;
    // A look at once: a call that came before this count was known by who
    // has closed its connection already.
    bool look = true;
    while (!self.admitted && !self.called_off) {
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
    if (!self.admitted) {
        leave_line(l, self);
    } else {
        // Given a turn it will not take: handed on.
        stop_running(l, self.from);
        if (!self.holds_file)
            l.files--;
        hand_on(l);
    }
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
    lane &l = gate_.lanes[lane_];
    {
        std::unique_lock<std::mutex> hold(gate_.lock);
        if (l.waiting == 0 && l.running < l.turns && l.files < l.most_files) {
            start_running(l, from);
            l.files++;
            holds_ = true;
        } else {
            waiting_count self(from, who, false);
            join_line(l, from, self, false);
            holds_ = wait_in_line(gate_, l, self, hold, watch);
        }
    }
    since_ms_ = os::clock_ms();
    if (holds_ && !held_(true)) {
        std::lock_guard<std::mutex> hold(gate_.lock);
        stop_running(l, from_);
        l.files--;
        holds_ = false;
        hand_on(l);
    }
}

count_turn::~count_turn() {
    if (!holds_ && !paused_)
        return;
    lane &l = gate_.lanes[lane_];
    std::lock_guard<std::mutex> hold(gate_.lock);
    if (holds_)
        stop_running(l, from_);
    l.files--;
    hand_on(l);
}

bool count_turn::share(count::count_watch watch) {
    if (!holds_ || os::clock_ms() - since_ms_ < share_after_ms)
        return true;
    lane &l = gate_.lanes[lane_];
    std::unique_lock<std::mutex> hold(gate_.lock);
    if (l.waiting == 0)
        return true;
    waiting_count *next = next_in_turn(l, &from_);
    if (!next)
        return true;
    waiting_count self(from_, who_, true);
    join_line(l, from_, self, true);
    stop_running(l, from_);
    admit(l, *next);
    holds_ = false;
    paused_ = true;
    // The slots are told outside the gate's lock: they call waits off under
    // their own.
    hold.unlock();
    held_(false);
    hold.lock();
    if (!wait_in_line(gate_, l, self, hold, watch))
        return false;
    holds_ = true;
    paused_ = false;
    hold.unlock();
    since_ms_ = os::clock_ms();
    return held_(true);
}

} // namespace server
