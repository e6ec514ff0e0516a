#include "server/log.h"

#include "platform/process.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr size_t block_size = 4096;

// The writer thread only hands the ring's bytes to the output, in a few
// frames.
constexpr size_t writer_stack = 128 * 1024;

// Lines are formatted on the logging thread's stack when they fit here, as
// nearly all do; a longer one (a long host name) goes to the heap. Client
// threads keep small stacks.
constexpr size_t line_on_stack = 512;

// What the queue holds for an output that does not keep up: the lines of a
// few thousand conversations. A whole number of blocks, so that a block never
// wraps around its end.
constexpr size_t queue_size = 1 << 20;
static_assert(queue_size % block_size == 0);

constexpr int64_t hold_at_most_ms = 1000;

// Positions count every byte ever queued, so that blocks stay aligned with
// the output's 4096-byte boundaries also after a partial block was written.
// All fields belong to whoever holds lock.
struct log_queue {
    std::mutex lock;
    std::condition_variable work;    // for the writer
    std::condition_variable written; // for log_finish
    char ring[queue_size];
    uint64_t base = 0;         // the position held at ring[0]; a multiple of block_size
    uint64_t head = 0;         // end of what is written: the space before it is free
    uint64_t taken = 0;        // end of what the writer has taken to write
    uint64_t tail = 0;         // end of what is queued
    int64_t held_since_ms = 0; // when the oldest line not yet due was queued
    uint64_t lost = 0;         // lines dropped since the last notice of it
    uint64_t lost_in_all = 0;  // lines dropped since the start
    bool terminal = false;     // each line is written at once
    bool journal = false;      // lines carry their priority, and end in LF alone
    bool writer = false;
    bool finishing = false;
    bool finished = false;
};

// Never destroyed: the writer may still be inside a write when the process
// ends.
log_queue &q = *new log_queue;

size_t index_of(uint64_t pos) {
    return static_cast<size_t>((pos - q.base) % queue_size);
}

size_t free_space() {
    return queue_size - static_cast<size_t>(q.tail - q.head);
}

enum class log_priority { error, warning, info };

// The syslog priorities that the journal reads from a line's start, by
// log_priority.
constexpr char priority_digit[] = {'3', '4', '6'};
constexpr size_t priority_prefix_size = 3; // "<6>"

// What a call's text takes in the queue: each LF is written as CR LF, or on
// the journal, each line gets its priority in front.
size_t queued_size(std::string_view text) {
    auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!q.journal)
        return text.size() + lines;
    bool unended = !text.empty() && text.back() != '\n';
    return text.size() + priority_prefix_size * (lines + unended);
}

// Queues a call's text, transformed as queued_size says; there is room for
// queued_size(text). True when the writer has something new to look at: a
// line for the terminal, a block just filled, or the first line of a new hold.
bool append(std::string_view text, log_priority priority) {
    uint64_t partial_start = std::max(q.taken, q.tail - q.tail % block_size);
    bool nothing_held = q.tail == partial_start;
    uint64_t block_before = q.tail / block_size;
    size_t at = index_of(q.tail);
    auto put = [&at](char c) {
        q.ring[at] = c;
        at = at + 1 == queue_size ? 0 : at + 1;
    };
    bool line_start = true;
    for (char c : text) {
        if (q.journal && line_start) {
            put('<');
            put(priority_digit[static_cast<int>(priority)]);
            put('>');
        }
        if (c == '\n' && !q.journal)
            put('\r');
        put(c);
        line_start = c == '\n';
    }
    q.tail += queued_size(text);
    bool new_block = q.tail / block_size != block_before;
    if (nothing_held || new_block)
        q.held_since_ms = os::clock_ms();
    return q.terminal || nothing_held || new_block;
}

// Puts the notice of lost lines at the place of the gap, when there is room
// for it and for room_after bytes that must follow it; false when there is
// not, and the gap goes on.
bool note_lost(size_t room_after, bool *news) {
    if (q.lost == 0)
        return true;
    char notice[96];
    int len = snprintf(notice, sizeof notice, "Lost %llu log lines\n",
                       static_cast<unsigned long long>(q.lost));
    std::string_view text(notice, static_cast<size_t>(len));
    if (free_space() < queued_size(text) + room_after)
        return false;
    *news |= append(text, log_priority::warning);
    q.lost = 0;
    return true;
}

// Lines after log_finish are not wanted: the process is ending. True when
// the writer should look.
bool queue_line(std::string_view line, log_priority priority) {
    if (q.finishing)
        return false;
    bool news = false;
    size_t len = queued_size(line);
    if (!note_lost(len, &news) || free_space() < len) {
        // One call may write more than one line (an answer and its blank).
        auto lines = static_cast<uint64_t>(std::count(line.begin(), line.end(), '\n'));
        q.lost += lines;
        q.lost_in_all += lines;
        return news;
    }
    return append(line, priority) || news;
}

// The end of what may be written now. A held partial block is due a while
// after its first line, or when the process ends.
uint64_t due(int64_t now_ms) {
    if (q.terminal || q.finishing || now_ms - q.held_since_ms >= hold_at_most_ms)
        return q.tail;
    return std::max(q.taken, q.tail - q.tail % block_size);
}

void write_range(uint64_t from, uint64_t to) {
    while (from < to) {
        size_t at = index_of(from);
        size_t len = static_cast<size_t>(std::min<uint64_t>(to - from, queue_size - at));
        // An output that fails (its reader has gone) takes nothing more; the
        // lines are given up rather than held for ever.
        os::out_write({q.ring + at, len});
        from += len;
    }
}

// After a write, what is still queued moves back to the start of the ring
// when it is little, so that a log that keeps up touches only a few pages.
void rebase() {
    size_t held = static_cast<size_t>(q.tail - q.head);
    if (held > block_size)
        return;
    uint64_t new_base = q.head - q.head % block_size;
    size_t from = index_of(q.head);
    size_t to = static_cast<size_t>(q.head - new_base);
    if (from + held > queue_size)
        return;
    memmove(q.ring + to, q.ring + from, held);
    q.base = new_base;
}

// Writes what is due with the lock held: for when there is no writer thread.
void write_due_here(int64_t now_ms) {
    uint64_t end = due(now_ms);
    if (end == q.taken)
        return;
    write_range(q.taken, end);
    q.taken = q.head = end;
    rebase();
}

void run_writer() {
    std::unique_lock<std::mutex> hold(q.lock);
    for (;;) {
        int64_t now = os::clock_ms();
        uint64_t end = due(now);
        if (end == q.taken) {
            if (q.finishing) {
                q.finished = true;
                q.written.notify_all();
                return;
            }
            if (q.tail > q.taken)
                q.work.wait_for(hold,
                                std::chrono::milliseconds(q.held_since_ms + hold_at_most_ms - now));
            else
                q.work.wait(hold);
            continue;
        }
        uint64_t from = q.taken;
        q.taken = end;
        hold.unlock();
        write_range(from, end);
        hold.lock();
        q.head = end;
        bool news = false;
        note_lost(0, &news);
        rebase();
    }
}

// Queues a formatted line and wakes the writer when there is something for
// it to do.
void submit(std::string_view line, log_priority priority, std::unique_lock<std::mutex> &hold) {
    if (!hold.owns_lock())
        hold.lock();
    bool wake = queue_line(line, priority);
    if (!q.writer) {
        write_due_here(os::clock_ms());
        return;
    }
    hold.unlock();
    if (wake)
        q.work.notify_one();
}

} // namespace

void log_start() {
    std::lock_guard<std::mutex> hold(q.lock);
    q.journal = os::out_is_journal();
    // The journal stamps each line with the time it arrives.
    q.terminal = os::out_is_terminal() || q.journal;
    // Without a thread each logging thread writes for itself, as it must.
    q.writer = os::run_detached(run_writer, writer_stack);
}

namespace {

// Formatted before taking the lock, which is then held only to queue.
void log_formatted(log_priority priority, const char *format, va_list args) {
    char line[line_on_stack];
    va_list again;
    va_copy(again, args);
    int formatted = vsnprintf(line, sizeof line, format, args);
    std::unique_ptr<char[]> longer;
    std::string_view text(line, formatted < 0 ? 0 : std::min<size_t>(formatted, sizeof line - 1));
    if (formatted >= static_cast<int>(sizeof line)) {
        longer.reset(new (std::nothrow) char[static_cast<size_t>(formatted) + 1]);
        if (longer &&
            vsnprintf(longer.get(), static_cast<size_t>(formatted) + 1, format, again) == formatted)
            text = {longer.get(), static_cast<size_t>(formatted)};
    }
    va_end(again);
    std::unique_lock<std::mutex> hold(q.lock, std::defer_lock);
    submit(text, priority, hold);
}

} // namespace

void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_formatted(log_priority::info, format, args);
    va_end(args);
}

void log_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_formatted(log_priority::error, format, args);
    va_end(args);
}

void log_warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_formatted(log_priority::warning, format, args);
    va_end(args);
}

void log_line_made(int (*make)(char *out, size_t size)) {
    char line[line_on_stack];
    std::unique_lock<std::mutex> hold(q.lock);
    int made = make(line, sizeof line);
    submit({line, made < 0 ? 0 : std::min<size_t>(made, sizeof line - 1)}, log_priority::info,
           hold);
}

void log_finish(int give_up_ms) {
    std::unique_lock<std::mutex> hold(q.lock);
    bool first = !q.finishing;
    q.finishing = true;
    if (!q.writer) {
        if (first)
            write_due_here(os::clock_ms());
        return;
    }
    q.work.notify_one();
    q.written.wait_for(hold, std::chrono::milliseconds(give_up_ms), [] { return q.finished; });
}

uint64_t log_lines_lost() {
    std::lock_guard<std::mutex> hold(q.lock);
    return q.lost_in_all;
}
