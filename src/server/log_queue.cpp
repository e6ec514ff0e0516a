#include "log_queue.h"

#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace server {

namespace {

constexpr size_t block_size = 4096;

// The queue is a whole number of blocks, so that a block never wraps around
// its end.
static_assert(log_queue_size % block_size == 0);

constexpr int64_t hold_at_most_ms = 1000;

// The syslog priorities that the journal reads from a line's start, by
// log_priority.
constexpr char priority_digit[] = {'3', '4', '6', '7'};
constexpr size_t priority_prefix_size = 3; // "<6>"

} // namespace

log_line_queue::log_line_queue(size_t size, bool at_once, bool journal)
    : ring_(new char[size]), size_(size), at_once_(at_once || journal), journal_(journal) {}

size_t log_line_queue::index_of(uint64_t pos) const {
    return static_cast<size_t>((pos - base_) % size_);
}

size_t log_line_queue::free_space() const {
    return size_ - static_cast<size_t>(tail_ - head_);
}

// What a call's text takes in the queue: each LF is written as CR LF, or on
// the journal, each line gets its priority in front.
size_t log_line_queue::queued_size(std::string_view text) const {
    auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!journal_)
        return text.size() + lines;
    bool unended = !text.empty() && text.back() != '\n';
    return text.size() + priority_prefix_size * (lines + unended);
}

// Queues a call's text, transformed as queued_size says; there is room for
// queued_size(text). True when the writer has something new to look at: a
// line written at once, a block just filled, or the first line of a new hold.
bool log_line_queue::append(std::string_view text, log_priority priority) {
    uint64_t partial_start = std::max(taken_, tail_ - tail_ % block_size);
    bool nothing_held = tail_ == partial_start;
    uint64_t block_before = tail_ / block_size;
    size_t at = index_of(tail_);
    auto put = [this, &at](char c) {
        ring_[at] = c;
        at = at + 1 == size_ ? 0 : at + 1;
    };
    bool line_start = true;
    for (char c : text) {
        if (journal_ && line_start) {
            put('<');
            put(priority_digit[static_cast<int>(priority)]);
            put('>');
        }
        if (c == '\n' && !journal_)
            put('\r');
        put(c);
        line_start = c == '\n';
    }
    tail_ += queued_size(text);
    bool new_block = tail_ / block_size != block_before;
    if (nothing_held || new_block)
        held_since_ms_ = os::clock_ms();
    return at_once_ || nothing_held || new_block;
}

// Puts the notice of lost lines at the place of the gap, when there is room
// for it and for room_after bytes that must follow it; not in place when
// there is not, and the gap goes on.
log_line_queue::lost_notice log_line_queue::note_lost(size_t room_after) {
    if (lost_ == 0)
        return {true, false};
    char notice[96];
    int len = snprintf(notice, sizeof notice, "Lost %llu log lines\n",
                       static_cast<unsigned long long>(lost_));
    std::string_view text(notice, static_cast<size_t>(len));
    if (free_space() < queued_size(text) + room_after)
        return {false, false};
    bool news = append(text, log_priority::warning);
    lost_ = 0;
    return {true, news};
}

bool log_line_queue::add(log_priority priority, std::string_view text) {
    checked_lock hold(lock_);
    // Lines after finish are not wanted: the process is ending.
    if (finishing_)
        return false;
    size_t len = queued_size(text);
    lost_notice notice = note_lost(len);
    if (!notice.in_place || free_space() < len) {
        // One call may write more than one line (an answer and its blank).
        auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
        lost_ += lines;
        lost_in_all_ += lines;
        return notice.news;
    }
    return append(text, priority) || notice.news;
}

// The end of what may be written now. A held partial block is due a while
// after its first line, or when the process ends.
uint64_t log_line_queue::due(int64_t now_ms) const {
    if (at_once_ || finishing_ || now_ms - held_since_ms_ >= hold_at_most_ms)
        return tail_;
    return std::max(taken_, tail_ - tail_ % block_size);
}

log_line_queue::due_bytes log_line_queue::take_due() {
    checked_lock hold(lock_);
    uint64_t end = due(os::clock_ms());
    due_bytes bytes;
    bytes.end = end;
    if (end == taken_)
        return bytes;
    size_t at = index_of(taken_);
    size_t len = static_cast<size_t>(end - taken_);
    size_t first = std::min(len, size_ - at);
    bytes.first = {ring_.get() + at, first};
    bytes.second = {ring_.get(), len - first};
    taken_ = end;
    return bytes;
}

// After a write, what is still queued moves back to the start of the ring
// when it is little, so that a log that keeps up touches only a few pages.
void log_line_queue::rebase() {
    size_t held = static_cast<size_t>(tail_ - head_);
    if (held > block_size)
        return;
    uint64_t new_base = head_ - head_ % block_size;
    size_t from = index_of(head_);
    size_t to = static_cast<size_t>(head_ - new_base);
    if (from + held > size_)
        return;
    memmove(ring_.get() + to, ring_.get() + from, held);
    base_ = new_base;
}

void log_line_queue::written(uint64_t end, bool notice) {
    checked_lock hold(lock_);
    head_ = end;
    if (notice)
        note_lost(0);
    rebase();
}

bool log_line_queue::wait_due() {
    checked_unique_lock hold(lock_);
    for (;;) {
        int64_t now = os::clock_ms();
        if (due(now) != taken_)
            return true;
        if (finishing_) {
            drained_after_finish_ = true;
            drained_.notify_all();
            return false;
        }
        if (tail_ > taken_)
            hold.wait_for(work_, std::chrono::milliseconds(held_since_ms_ + hold_at_most_ms - now));
        else
            hold.wait(work_);
    }
}

bool log_line_queue::finish() {
    bool first;
    {
        checked_lock hold(lock_);
        first = !finishing_;
        finishing_ = true;
    }
    return first;
}

bool log_line_queue::wait_drained(int give_up_ms) {
    checked_unique_lock hold(lock_);
    return hold.wait_for(drained_, std::chrono::milliseconds(give_up_ms),
                         [this]() REQUIRES(lock_) { return drained_after_finish_; });
}

uint64_t log_line_queue::lines_lost() {
    checked_lock hold(lock_);
    return lost_in_all_;
}

} // namespace server
