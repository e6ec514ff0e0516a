// Which counts run at once. Every count waits for a turn before it opens
// its file: one lane for small files, one for large ones, so that a small
// question is never answered later for the large ones asked before it.
// Within a lane, turns go round the sources that have counts waiting, and
// within a source in order of arrival; a large count that has run a while
// gives its turn up to another source that waits, and waits again, first
// in its source's line, with its file still open, or closed when another
// source's count cannot start for want of one. Who goes next is decided by
// server/turn_policy.h, whose guarantees are stated there.
#pragma once

#include "count/counter.h"
#include "platform/net.h"
#include "server/source.h"
#include "server/turn_policy.h"
#include "server/work_threads.h"
#include "util/cstring_view.h"

#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace server {

struct gate_state;

// A count's place in its lane's line while it waits: the lane's record of
// it, and what wakes it (its admission, or a stop request). A count that
// waits on its thread is woken by its condition variable; one that waits
// without a thread (parked) is resumed on the pool, and is kept in the
// gate's list of parked counts, whose clients are looked at once a second.
// All fields belong to whoever holds the gate's lock (not GUARDED_BY it:
// the gate's state, and its lock, are count_gate.cpp's own).
struct waiting_count {
    waiting_count() { turn.owner = this; }
    waiting_count(const waiting_count &) = delete;
    waiting_count &operator=(const waiting_count &) = delete;
    turn_waiter turn;
    std::condition_variable_any woken;
    // While parked:
    std::coroutine_handle<> parked;
    work_pool *pool = nullptr;
    const net::socket *client = nullptr;
    turn_lane *lane = nullptr;
    waiting_count *prev_parked = nullptr;
    waiting_count *next_parked = nullptr;
};

// The lanes and who waits in them.
class count_gate {
  public:
    count_gate();
    ~count_gate();
    count_gate(const count_gate &) = delete;
    count_gate &operator=(const count_gate &) = delete;

    // Starts the thread that looks at the clients of parked counts: by the
    // server once its signals are settled, as it starts its other threads.
    // Before, parked counts wait for their turn or their stop alone.
    void start();

    // Ends that thread and joins it (as the gate's end does): for the
    // server's end, before the pool it resumes counts on goes.
    void stop();

  private:
    friend class count_turn;
    std::unique_ptr<gate_state> state_;
};

// A turn, held from before the file is opened until the count is over.
class count_turn {
  public:
    // Asks gate for a turn for the file path names, as a count from source
    // from, and waits for it on this thread. No turn when watch says nobody
    // waits for the count any more (it is asked about once a second while
    // the count waits), or when stop is requested: the connection was closed
    // to make room, or the server stops.
    count_turn(count_gate &gate, cstring_view path, const source_id &from, std::stop_token stop,
               count::still_wanted watch);

    // Asks for a turn as above, and waits for it only when awaited:
    // co_await turn.taken(pool, client). The coroutine holds no thread while
    // it waits, and goes on on a thread of pool: with the turn, or without
    // it once client has gone (looked at when it joins its line, then once
    // a second) or stop is requested.
    count_turn(count_gate &gate, cstring_view path, const source_id &from, std::stop_token stop);
    struct taking {
        count_turn &turn;
        work_pool &pool;
        const net::socket &client;
        bool again;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> waiting) {
            return again ? turn.park_again(waiting, pool, client)
                         : turn.park(waiting, pool, client);
        }
        void await_resume() { turn.unparked(); }
    };
    taking taken(work_pool &pool, const net::socket &client) {
        return {*this, pool, client, false};
    }

    // As wait_again, for a count that share stopped (shared::given_up, or
    // give_up_file once its file is closed), without a thread:
    // co_await turn.taken_again(pool, client), then the turn tells whether
    // it is held.
    taking taken_again(work_pool &pool, const net::socket &client) {
        return {*this, pool, client, true};
    }
    ~count_turn();
    count_turn(const count_turn &) = delete;
    count_turn &operator=(const count_turn &) = delete;

    explicit operator bool() const { return holds_; }

    // What share did with the turn.
    enum class shared {
        kept,         // nobody of another source waits, or not yet due
        given_up,     // to another source: wait_again, with the file kept open
        give_up_file, // the same, and the file is to be closed first: a count
                      // that waits cannot start for want of one
    };

    // Asked while the count runs: once it has held its turn for a while and
    // a count from another source waits in its lane, it gives the turn up.
    shared share();

    // Waits for the turn again after share gave it up (and, for
    // give_up_file, once the file is closed), first in its source's line.
    // False as the constructor's wait can end.
    bool wait_again(count::still_wanted watch);

  private:
    // Told a stop request while the count is parked.
    struct stop_told {
        count_turn *turn;
        void operator()() const noexcept { turn->parked_stop(); }
    };
    // False, with the turn held or refused, when the coroutine goes on at
    // once; true when it is parked, to be resumed on the pool.
    bool park(std::coroutine_handle<> waiting, work_pool &pool, const net::socket &client);
    bool park_again(std::coroutine_handle<> waiting, work_pool &pool, const net::socket &client);
    // With the gate's lock held and the count in its line.
    void park_in_line(turn_lane &l, std::coroutine_handle<> waiting, work_pool &pool,
                      const net::socket &client);
    void parked_stop();
    void unparked();

    gate_state &gate_;
    int lane_ = -1;
    source_id from_;
    std::stop_token stop_;
    std::optional<std::stop_callback<stop_told>> on_stop_;
    waiting_count waiting_;
    bool holds_ = false;     // running now
    bool paused_ = false;    // gave its turn up, and holds its file
    bool releasing_ = false; // gave its turn up, and closes its file
    bool parked_ = false;    // parked by the last co_await: its outcome is to be taken
    int64_t since_ms_ = 0;
};

// The most files that counts hold open at once.
constexpr int count_files_at_most = 32;

// How many large counts run at once on this machine: as many as it has
// cores, 1 to 8.
int large_count_turns();

// How long a count runs before it gives its turn to another source that
// waits: a few of its steps, so that a newcomer waits for about one step of
// each running count, and the switches cost nothing next to the counting.
constexpr int64_t count_share_after_ms = 100;

} // namespace server
