#include "server/log.h"

#include "log_queue.h"

#include "platform/process.h"
#include "platform/thread.h"
#include "util/checked_mutex.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

namespace server {

namespace {

// The writer thread only hands the queue's bytes to the output, in a few
// frames.
constexpr size_t writer_stack = 128 * 1024;

// Lines are formatted on the logging thread's stack when they fit here, as
// nearly all do; a longer one (a long host name) goes to the heap. Client
// threads keep small stacks.
constexpr size_t line_on_stack = 512;

} // namespace

// Takes what is due from the queue and hands it to the sink: on a thread of
// its own once started, else on each thread that adds a line.
class log_writer {
  public:
    log_writer(log_line_queue &queue, log_sink sink) : queue_(queue), sink_(std::move(sink)) {}

    // False when no thread can be had.
    bool start() {
        os::result<os::thread> started = os::start_thread([this] { run(); }, writer_stack);
        if (!started)
            return false;
        thread_ = *std::move(started);
        threaded_.store(true);
        return true;
    }
    bool threaded() const { return threaded_.load(); }

    // Lets the thread go unjoined, with all it uses: for a writer that
    // cannot be joined, as it waits inside a write.
    void abandon() { static_cast<void>(thread_.release()); }

    // Writes what is due. One write at a time, in the queue's order, and
    // never with the queue's lock held: threads that add lines wait on the
    // output only when there is no writer thread.
    void write_due(bool note_lost) EXCLUDES(writing_) {
        checked_lock hold(writing_);
        log_line_queue::due_bytes due = queue_.take_due();
        if (due.empty())
            return;
        // An output that fails (its reader has gone) takes nothing more; the
        // lines are given up rather than held for ever.
        sink_.write({due.first.data(), due.first.size()});
        if (!due.second.empty())
            sink_.write({due.second.data(), due.second.size()});
        queue_.written(due.end, note_lost);
    }

  private:
    friend class logger; // for the order of its locks

    void run() {
        while (queue_.wait_due())
            write_due(true);
    }

    log_line_queue &queue_;
    log_sink sink_ GUARDED_BY(writing_);
    checked_mutex writing_ ACQUIRED_BEFORE(log_line_queue::lock_);
    std::atomic<bool> threaded_{false};
    // Last, so that the thread is joined before what it uses goes: once the
    // queue is finished and drained, its loop has ended.
    os::thread thread_;
};

// The queue and its writer, and what orders made lines: one block, which a
// writer still inside a write when the log is destroyed keeps.
struct logger::parts {
    parts(log_sink sink, size_t queue_size)
        : queue(queue_size, sink.terminal, sink.journal), writer(queue, std::move(sink)) {}
    log_line_queue queue;
    log_writer writer;
    // Held while a line is made and queued, so that made lines are queued in
    // the order of the values they read.
    checked_mutex making ACQUIRED_BEFORE(log_writer::writing_, log_line_queue::lock_);
};

log_sink log_sink_stdout() {
    return {[](std::string_view bytes) { os::out_write(bytes); }, os::out_is_terminal(),
            os::out_is_journal()};
}

logger::logger(log_sink sink, size_t queue_size)
    : parts_(std::make_unique<parts>(std::move(sink), queue_size)) {}

logger::~logger() {
    finish();
    // A writer still inside a write to an output nobody reads (a full pipe,
    // a paused terminal) could be waited for for ever: it keeps the queue
    // and the sink, left to it, and the process ends around it. Any other
    // writer is joined with its parts.
    if (parts_->writer.threaded() && !parts_->queue.wait_drained(0)) {
        parts_->writer.abandon();
        static_cast<void>(parts_.release());
    }
}

void logger::start() {
    // Without a thread each logging thread writes for itself, as it must.
    parts_->writer.start();
}

void logger::add(log_priority priority, std::string_view text) {
    bool wake = parts_->queue.add(priority, text);
    if (!parts_->writer.threaded())
        parts_->writer.write_due(false);
    else if (wake)
        parts_->queue.wake();
}

void logger::line_made(function_ref<int(char *out, size_t size)> make) {
    char line[line_on_stack];
    checked_lock hold(parts_->making);
    int made = make(line, sizeof line);
    add(log_priority::info, {line, made < 0 ? 0 : std::min<size_t>(made, sizeof line - 1)});
}

void logger::finish(int give_up_ms) {
    bool first = parts_->queue.finish();
    if (!parts_->writer.threaded()) {
        if (first)
            parts_->writer.write_due(false);
        return;
    }
    parts_->queue.wake();
    parts_->queue.wait_drained(give_up_ms);
}

uint64_t logger::lines_lost() {
    return parts_->queue.lines_lost();
}

namespace {

// Formatted before taking the lock, which is then held only to queue.
void add_formatted(logger &log, log_priority priority, const char *format, va_list args) {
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

void logger::line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add_formatted(*this, log_priority::info, format, args);
    va_end(args);
}

void logger::error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add_formatted(*this, log_priority::error, format, args);
    va_end(args);
}

void logger::warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add_formatted(*this, log_priority::warning, format, args);
    va_end(args);
}

void logger::debug(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add_formatted(*this, log_priority::debug, format, args);
    va_end(args);
}

} // namespace server
