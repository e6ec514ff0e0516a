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

// The queue is a whole number of blocks, so that a block never wraps around
// its end.
static_assert(log_queue_size % block_size == 0);

constexpr int64_t hold_at_most_ms = 1000;

} // namespace

// Positions count every byte ever queued, so that blocks stay aligned with
// the output's 4096-byte boundaries also after a partial block was written.
// All fields belong to whoever holds lock.
struct log_queue {
    log_queue(log_sink sink, size_t size)
        : ring(new char[size]), queue_size(size), sink(sink),
          terminal(sink.terminal || sink.journal), journal(sink.journal) {}
    std::mutex lock;
    std::condition_variable work;    // for the writer
    std::condition_variable written; // for finish
    // Not zeroed: its pages are touched only as lines reach them.
    std::unique_ptr<char[]> ring;
    size_t queue_size;
    log_sink sink;
    uint64_t base = 0;         // the position held at ring[0]; a multiple of block_size
    uint64_t head = 0;         // end of what is written: the space before it is free
    uint64_t taken = 0;        // end of what the writer has taken to write
    uint64_t tail = 0;         // end of what is queued
    int64_t held_since_ms = 0; // when the oldest line not yet due was queued
    uint64_t lost = 0;         // lines dropped since the last notice of it
    uint64_t lost_in_all = 0;  // lines dropped since the start
    bool terminal;             // each line is written at once
    bool journal;              // lines carry their priority, and end in LF alone
    bool writer = false;
    bool finishing = false;
    bool finished = false;
};

namespace {

size_t index_of(log_queue &q, uint64_t pos) {
    return static_cast<size_t>((pos - q.base) % q.queue_size);
}

size_t free_space(log_queue &q) {
    return q.queue_size - static_cast<size_t>(q.tail - q.head);
}

// The syslog priorities that the journal reads from a line's start, by
// log_priority.
constexpr char priority_digit[] = {'3', '4', '6'};
constexpr size_t priority_prefix_size = 3; // "<6>"

// What a call's text takes in the queue: each LF is written as CR LF, or on
// the journal, each line gets its priority in front.
size_t queued_size(log_queue &q, std::string_view text) {
    auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!q.journal)
        return text.size() + lines;
    bool unended = !text.empty() && text.back() != '\n';
    return text.size() + priority_prefix_size * (lines + unended);
}

// Queues a call's text, transformed as queued_size says; there is room for
// queued_size(q, text). True when the writer has something new to look at: a
// line for the terminal, a block just filled, or the first line of a new hold.
bool append(log_queue &q, std::string_view text, log_priority priority) {
    uint64_t partial_start = std::max(q.taken, q.tail - q.tail % block_size);
    bool nothing_held = q.tail == partial_start;
    uint64_t block_before = q.tail / block_size;
    size_t at = index_of(q, q.tail);
    auto put = [&q, &at](char c) {
        q.ring[at] = c;
        at = at + 1 == q.queue_size ? 0 : at + 1;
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
    q.tail += queued_size(q, text);
    bool new_block = q.tail / block_size != block_before;
    if (nothing_held || new_block)
        q.held_since_ms = os::clock_ms();
    return q.terminal || nothing_held || new_block;
}

// What note_lost did.
struct lost_notice {
    bool in_place; // the notice is queued, or no line was lost
    bool news;     // as append's result
};

// Puts the notice of lost lines at the place of the gap, when there is room
// for it and for room_after bytes that must follow it; not in place when
// there is not, and the gap goes on.
lost_notice note_lost(log_queue &q, size_t room_after) {
    if (q.lost == 0)
        return {true, false};
    char notice[96];
    int len = snprintf(notice, sizeof notice, "Lost %llu log lines\n",
                       static_cast<unsigned long long>(q.lost));
    std::string_view text(notice, static_cast<size_t>(len));
    if (free_space(q) < queued_size(q, text) + room_after)
        return {false, false};
    bool news = append(q, text, log_priority::warning);
    q.lost = 0;
    return {true, news};
}

// Lines after finish are not wanted: the process is ending. True when
// the writer should look.
bool queue_line(log_queue &q, std::string_view line, log_priority priority) {
    if (q.finishing)
        return false;
    size_t len = queued_size(q, line);
    lost_notice notice = note_lost(q, len);
    if (!notice.in_place || free_space(q) < len) {
        // One call may write more than one line (an answer and its blank).
        auto lines = static_cast<uint64_t>(std::count(line.begin(), line.end(), '\n'));
        q.lost += lines;
        q.lost_in_all += lines;
        return notice.news;
    }
    return append(q, line, priority) || notice.news;
}

// The end of what may be written now. A held partial block is due a while
// after its first line, or when the process ends.
uint64_t due(log_queue &q, int64_t now_ms) {
    if (q.terminal || q.finishing || now_ms - q.held_since_ms >= hold_at_most_ms)
        return q.tail;
    return std::max(q.taken, q.tail - q.tail % block_size);
}

void write_range(log_queue &q, uint64_t from, uint64_t to) {
    while (from < to) {
        size_t at = index_of(q, from);
        size_t len = static_cast<size_t>(std::min<uint64_t>(to - from, q.queue_size - at));
        // An output that fails (its reader has gone) takes nothing more; the
        // lines are given up rather than held for ever.
        q.sink.write({q.ring.get() + at, len});
        from += len;
    }
}

// After a write, what is still queued moves back to the start of the ring
// when it is little, so that a log that keeps up touches only a few pages.
void rebase(log_queue &q) {
    size_t held = static_cast<size_t>(q.tail - q.head);
    if (held > block_size)
        return;
    uint64_t new_base = q.head - q.head % block_size;
    size_t from = index_of(q, q.head);
    size_t to = static_cast<size_t>(q.head - new_base);
    if (from + held > q.queue_size)
        return;
    memmove(q.ring.get() + to, q.ring.get() + from, held);
    q.base = new_base;
}

// Writes what is due with the lock held: for when there is no writer thread.
void write_due_here(log_queue &q, int64_t now_ms) {
    uint64_t end = due(q, now_ms);
    if (end == q.taken)
        return;
    write_range(q, q.taken, end);
    q.taken = q.head = end;
    rebase(q);
}

void run_writer(log_queue &q) {
    std::unique_lock<std::mutex> hold(q.lock);
    for (;;) {
        int64_t now = os::clock_ms();
        uint64_t end = due(q, now);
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
        write_range(q, from, end);
        hold.lock();
        q.head = end;
        note_lost(q, 0);
        rebase(q);
    }
}

// Queues a formatted line and wakes the writer when there is something for
// it to do.
void submit(log_queue &q, std::string_view line, log_priority priority,
            std::unique_lock<std::mutex> &hold) {
    if (!hold.owns_lock())
        hold.lock();
    bool wake = queue_line(q, line, priority);
    if (!q.writer) {
        write_due_here(q, os::clock_ms());
        return;
    }
    hold.unlock();
    if (wake)
        q.work.notify_one();
}

} // namespace

log_sink log_sink_stdout() {
    static constexpr auto write_out = [](std::string_view bytes) { os::out_write(bytes); };
    return {write_out, os::out_is_terminal(), os::out_is_journal()};
}

server_log::server_log(log_sink sink, size_t queue_size)
    : q_(std::make_unique<log_queue>(sink, queue_size)) {}

server_log::~server_log() {
    finish();
    std::lock_guard<std::mutex> hold(q_->lock);
    // A writer still inside a write keeps the queue: it is left to it.
    if (q_->writer && !q_->finished)
        static_cast<void>(q_.release());
}

void server_log::start() {
    std::lock_guard<std::mutex> hold(q_->lock);
    // Without a thread each logging thread writes for itself, as it must.
    log_queue &q = *q_;
    q.writer = os::run_detached([&q] { run_writer(q); }, writer_stack);
}

void server_log::add(log_priority priority, std::string_view text) {
    std::unique_lock<std::mutex> hold(q_->lock, std::defer_lock);
    submit(*q_, text, priority, hold);
}

void server_log::line_made(function_ref<int(char *out, size_t size)> make) {
    char line[line_on_stack];
    std::unique_lock<std::mutex> hold(q_->lock);
    int made = make(line, sizeof line);
    submit(*q_, {line, made < 0 ? 0 : std::min<size_t>(made, sizeof line - 1)}, log_priority::info,
           hold);
}

void server_log::finish(int give_up_ms) {
    log_queue &q = *q_;
    std::unique_lock<std::mutex> hold(q.lock);
    bool first = !q.finishing;
    q.finishing = true;
    if (!q.writer) {
        if (first)
            write_due_here(q, os::clock_ms());
        return;
    }
    q.work.notify_one();
    q.written.wait_for(hold, std::chrono::milliseconds(give_up_ms), [&q] { return q.finished; });
}

uint64_t server_log::lines_lost() {
    std::lock_guard<std::mutex> hold(q_->lock);
    return q_->lost_in_all;
}

namespace {

// Formatted before taking the lock, which is then held only to queue.
void add_formatted(server_log &log, log_priority priority, const char *format, va_list args) {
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
    log.add(priority, text);
}

} // namespace

void server_log::line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add_formatted(*this, log_priority::info, format, args);
    va_end(args);
}

void server_log::error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add_formatted(*this, log_priority::error, format, args);
    va_end(args);
}

void server_log::warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add_formatted(*this, log_priority::warning, format, args);
    va_end(args);
}
