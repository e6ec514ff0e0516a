// Which counts run at once. Every count waits for a turn before it opens
// its file, in order of arrival within its lane: one lane for small files,
// one for large ones, so that a small question is never answered later for
// the large ones asked before it.
#pragma once

#include "count/counter.h"

// A turn, held from before the file is opened until the count is over.
class count_turn {
  public:
    // Waits for a turn for the file path names; no turn when watch says
    // nobody waits for the count any more.
    count_turn(const char *path, count_watch watch);
    ~count_turn();
    count_turn(const count_turn &) = delete;
    count_turn &operator=(const count_turn &) = delete;

    explicit operator bool() const { return lane_ >= 0; }

  private:
    int lane_ = -1;
};

// The most files that counts hold open at once.
constexpr int count_files_at_most = 32;
