// The running log on standard output. Each LF is written as CR LF.
//
// When standard output is the journal (JOURNAL_STREAM names it), each line
// instead begins with its syslog priority as the journal reads it ("<3>",
// "<4>", "<6>") and ends in a bare LF, and lines are written as soon as the
// writer gets to them, so that the journal stamps each with its own time.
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

#include "util/function_ref.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Starts the writer thread. Lines logged before are held until then; if no
// thread can be had, each logging thread writes for itself.
void log_start();

// Formats and queues one line whole: lines from different threads never mix.
// Of priority info.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// As log_line, for what keeps the server from serving (it cannot start, the
// listener broke) or a client from its answer (a file that cannot be read).
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// As log_line, for what the server rides out but an administrator should
// hear of: shortages, lost log lines.
void log_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Like log_line, with the text made by make(out, size) while the queue is
// held: a value it reads is the one current at that place in the log.
void log_line_made(function_ref<int(char *out, size_t size)> make);

// How many lines were dropped since the start because the output did not
// keep up.
uint64_t log_lines_lost();

// Writes out what is held, waiting for the output no longer than give_up_ms,
// and stops all further output: for the moment the process ends, normally or
// by a signal.
void log_finish(int give_up_ms = 2000);

// Text that comes from outside the server (a peer's host name, the fields a
// client sends), as the log shows it: up to its first zero byte, with the
// control bytes 0x00-0x1F and 0x7F as visible escapes (\r \n \t \xHH), so
// that no peer can forge a log line or drive the operator's terminal.
// Writes a zero-terminated text that fits out, never cutting an escape in two.
void log_escape(std::string_view raw, std::span<char> out);

// log_escape into a string of its own: for text of any length.
std::string log_escaped(std::string_view raw);

// log_escape into a buffer of its own, large enough for raw_max raw bytes.
template <size_t raw_max> struct log_shown {
    char text[4 * raw_max + 1];
    explicit log_shown(std::string_view raw) { log_escape(raw, text); }
    const char *c_str() const { return text; }
};
