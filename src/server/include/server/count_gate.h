// Which counts run at once. Every count waits for a turn before it opens
// its file, in order of arrival within its lane: one lane for small files,
// one for large ones, so that a small question is never answered later for
// the large ones asked before it.
#pragma once

#include "count/counter.h"
#include "util/cstring_view.h"

#include <memory>

struct gate_state;

// The lanes and who waits in them.
class count_gate {
  public:
    count_gate();
    ~count_gate();
    count_gate(const count_gate &) = delete;
    count_gate &operator=(const count_gate &) = delete;

  private:
    friend class count_turn;
    std::unique_ptr<gate_state> state_;
};

// A turn, held from before the file is opened until the count is over.
class count_turn {
  public:
    // Waits at gate for a turn for the file path names; no turn when watch
    // says nobody waits for the count any more.
    count_turn(count_gate &gate, cstring_view path, count_watch watch);
    ~count_turn();
    count_turn(const count_turn &) = delete;
    count_turn &operator=(const count_turn &) = delete;

    explicit operator bool() const { return lane_ >= 0; }

  private:
    gate_state &gate_;
    int lane_ = -1;
};

// The most files that counts hold open at once.
constexpr int count_files_at_most = 32;
