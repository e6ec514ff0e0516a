// The running log on standard output. Each LF is written as CR LF.
//
// When standard output is the journal (JOURNAL_STREAM names it), each line
// instead begins with its syslog priority as the journal reads it ("<3>",
// "<4>", "<6>") and ends in a bare LF, and lines are written as soon as the
// writer gets to them, so that the journal stamps each with its own time.
// The Windows event log takes the same form (event_log_sink.h).
//
// Lines are formatted by the thread that logs them and queued; one writer
// thread alone waits on the output, so a reader that stops reading (a full
// pipe, a paused terminal, a stalled journal) never holds up a client or the
// accepting thread. On a terminal each line is written as soon as the writer
// gets to it; otherwise output is held in 4096-byte blocks, and what is held
// is written no later than about a second after its first line.
//
// The queue is bounded: when the output does not keep up and the queue is
// full, whole lines are dropped and counted, and one line at the place of the
// gap says how many were lost.
#pragma once

#include "util/fixed_text.h"
#include "util/function_ref.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace server {

enum class log_priority { error, warning, info, debug };

// Where the log's bytes go, and how: whatever write refers to must outlive
// the log. Kept by the log's writer, which calls it on its thread.
struct log_sink {
    std::function<void(std::string_view bytes)> write;
    bool terminal = false; // each line written as soon as the writer gets to it
    bool journal = false;  // the journal's form, as above; written at once too
};

// Standard output, as the process was given it.
log_sink log_sink_stdout();

// What the queue holds for an output that does not keep up: the lines of a
// few thousand conversations. A whole number of 4096-byte blocks.
constexpr size_t log_queue_size = 1 << 20;

// A log queue and its writer, as described above.
class logger {
  public:
    explicit logger(log_sink sink, size_t queue_size = log_queue_size);
    // Finishes first.
    ~logger();
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    // Starts the writer thread. Lines added before are held until then; if
    // no thread can be had, each adding thread writes for itself.
    void start();

    // Formats and queues one line whole: lines from different threads never
    // mix. Of priority info.
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // As line, for what keeps the server from serving (it cannot start, the
    // listener broke) or a client from its answer (a file that cannot be read).
    void error(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // As line, for what the server rides out but an administrator should
    // hear of: shortages, lost log lines.
    void warning(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // As line, for what only an administrator who looks into how the server
    // runs wants to see (which route it chose for large files, and why).
    void debug(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Like line, with the text made by make(out, size) while other made lines
    // wait: a value it reads is the one current at that place among them.
    // Not while the queue is held: lines of other kinds go on meanwhile.
    void line_made(function_ref<int(char *out, size_t size)> make);

    // Queues the text of one call whole: texts from different threads never mix.
    void add(log_priority priority, std::string_view text);

    // Writes out what is held, waiting for the output no longer than
    // give_up_ms, and stops all further output: for the moment the process
    // ends, normally or by a signal.
    void finish(int give_up_ms = 2000);

    // How many lines were dropped since the start because the output did
    // not keep up.
    uint64_t lines_lost();

  private:
    struct parts;
    std::unique_ptr<parts> parts_;
};

// Text that comes from outside the server (a peer's host name, the fields a
// client sends), as the log shows it: up to its first zero byte, with the
// control bytes 0x00-0x1F and 0x7F as visible escapes (\r \n \t \xHH), so
// that no peer can forge a log line or drive the operator's terminal.
// Writes a zero-terminated text that fits out, never cutting an escape in two,
// and gives its length.
size_t log_escape(std::string_view raw, std::span<char> out);

// log_escape into a string of its own: for text of any length.
std::string log_escaped(std::string_view raw);

// log_escape into a text of its own, large enough for raw_max raw bytes.
// Its one byte more is the room log_escape keeps for the zero byte.
template <size_t raw_max> fixed_text<4 * raw_max + 1> log_shown(std::string_view raw) {
    fixed_text<4 * raw_max + 1> shown;
    shown.commit(log_escape(raw, shown.room()));
    return shown;
}

} // namespace server
