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
#include "server/source.h"
#include "util/cstring_view.h"
#include "util/function_ref.h"

#include <cstdint>
#include <memory>

namespace server {

struct gate_state;
struct waiting_count;

// The lanes and who waits in them.
class count_gate {
  public:
    count_gate();
    ~count_gate();
    count_gate(const count_gate &) = delete;
    count_gate &operator=(const count_gate &) = delete;

    // The count who waits for, or waits again for, ends its wait at once,
    // without a turn: its connection was closed to make room. Nothing when
    // who is not waiting.
    void call_off(const void *who);

  private:
    friend class count_turn;
    std::unique_ptr<gate_state> state_;
};

// Told, outside the gate's lock, when a count that held a turn waits again
// (false), and when it holds one (true): its answer then is false when its
// connection was closed meanwhile, and the turn goes to the next.
using turn_held = function_ref<bool(bool)>;

// A turn, held from before the file is opened until the count is over.
class count_turn {
  public:
    // Waits at gate for a turn for the file path names, as the count of who
    // from source from; no turn when watch says nobody waits for the count
    // any more, or when the gate calls it off. held must outlive the turn.
    count_turn(count_gate &gate, cstring_view path, const source_id &from, const void *who,
               count::count_watch watch, turn_held held);
    ~count_turn();
    count_turn(const count_turn &) = delete;
    count_turn &operator=(const count_turn &) = delete;

    explicit operator bool() const { return holds_ || paused_; }

    // Asked while the count runs: once it has held its turn for a while and
    // a count from another source waits in its lane, it gives the turn up
    // and waits again, first in its source's line (go_on once it has the
    // turn back). release_file: it is to close its file first, and then
    // wait in file_back, since another source's count cannot start for want
    // of one. stop: nobody waits for the count any more, or the wait was
    // called off.
    count::watch_says share(count::count_watch watch);

    // The count told to release its file has closed it: waits for a turn
    // again. False when nobody waits for the count any more, or when the
    // wait is called off.
    bool file_back(count::count_watch watch);

  private:
    gate_state &gate_;
    int lane_ = -1;
    source_id from_;
    const void *who_;
    turn_held held_;
    bool holds_ = false;     // running now
    bool paused_ = false;    // gave its turn up, and holds its file
    bool releasing_ = false; // gave its turn up, and closes its file
    int64_t since_ms_ = 0;
};

// The most files that counts hold open at once.
constexpr int count_files_at_most = 32;

} // namespace server
