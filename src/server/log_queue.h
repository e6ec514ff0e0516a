// Inside the server only: the log's bounded line queue, which has no thread
// of its own. Whoever writes takes what is due from it and frees it once
// written; how lines look on the output (CR LF, or the journal's priorities),
// how long a partial block is held, and how lost lines are counted and told
// are its business.
#pragma once

#include "server/log.h"
#include "util/checked_mutex.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace server {

class log_line_queue {
  public:
    // at_once: each line is due as soon as it is queued (a terminal, the
    // journal). journal: lines carry their priority and end in LF alone.
    log_line_queue(size_t size, bool at_once, bool journal);
    log_line_queue(const log_line_queue &) = delete;
    log_line_queue &operator=(const log_line_queue &) = delete;

    // Queues a call's text whole, or drops its lines and counts them when
    // there is no room; after finish, drops it uncounted. True when a writer
    // has something new to look at.
    bool add(log_priority priority, std::string_view text) EXCLUDES(lock_);

    // Bytes due now, in one or two pieces (the ring wraps), taken: no one
    // else is given them, and they stay in place until written() frees them.
    struct due_bytes {
        std::span<const char> first;
        std::span<const char> second;
        uint64_t end = 0;
        bool empty() const { return first.empty(); }
    };
    due_bytes take_due() EXCLUDES(lock_);

    // Frees what take_due gave, up to end, once written; with note_lost, the
    // notice of lines lost meanwhile is queued at once when it fits.
    void written(uint64_t end, bool note_lost) EXCLUDES(lock_);

    // For a writer thread: waits until something is due and says true, or
    // says false once finish was called and all is written.
    bool wait_due() EXCLUDES(lock_);

    // Wakes a writer thread in wait_due.
    void wake() { work_.notify_one(); }

    // From now on everything queued is due, and nothing more is queued. True
    // the first time.
    bool finish() EXCLUDES(lock_);

    // Waits up to give_up_ms for a writer thread to have written all after
    // finish; true when it has.
    bool wait_drained(int give_up_ms) EXCLUDES(lock_);

    uint64_t lines_lost() EXCLUDES(lock_);

  private:
    // The writer and the log name lock_ in the order they take their locks.
    friend class log_writer;
    friend class logger;

    struct lost_notice {
        bool in_place; // the notice is queued, or no line was lost
        bool news;     // as append's result
    };

    size_t index_of(uint64_t pos) const REQUIRES(lock_);
    size_t free_space() const REQUIRES(lock_);
    size_t queued_size(std::string_view text) const;
    bool append(std::string_view text, log_priority priority) REQUIRES(lock_);
    lost_notice note_lost(size_t room_after) REQUIRES(lock_);
    uint64_t due(int64_t now_ms) const REQUIRES(lock_);
    void rebase() REQUIRES(lock_);

    // Positions count every byte ever queued, so that blocks stay aligned
    // with the output's 4096-byte boundaries also after a partial block was
    // written. The ring's bytes are not guarded: what take_due gave is read
    // by the writer outside the lock, and no one else touches it until
    // written() frees it.
    checked_mutex lock_;
    std::condition_variable work_;    // for a writer thread
    std::condition_variable drained_; // for finish
    // Not zeroed: its pages are touched only as lines reach them.
    std::unique_ptr<char[]> ring_;
    size_t size_;
    bool at_once_;
    bool journal_;
    uint64_t base_ GUARDED_BY(lock_) = 0; // the position held at ring_[0]; a multiple of block_size
    uint64_t head_ GUARDED_BY(lock_) = 0; // end of what is written: the space before it is free
    uint64_t taken_ GUARDED_BY(lock_) = 0;        // end of what a writer has taken to write
    uint64_t tail_ GUARDED_BY(lock_) = 0;         // end of what is queued
    int64_t held_since_ms_ GUARDED_BY(lock_) = 0; // when the oldest line not yet due was queued
    uint64_t lost_ GUARDED_BY(lock_) = 0;         // lines dropped since the last notice of it
    uint64_t lost_in_all_ GUARDED_BY(lock_) = 0;  // lines dropped since the start
    bool finishing_ GUARDED_BY(lock_) = false;
    bool drained_after_finish_ GUARDED_BY(lock_) = false;
};

} // namespace server
