// The running log on standard output. Each LF is written as CR LF. On a
// terminal every line is out before log_line returns; otherwise output is
// held in 4096-byte blocks, written as each block fills.
#pragma once

#include <cstddef>

// Formats and writes one line whole: lines from different threads never mix.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Like log_line, with the text made by make(out, size) while the output is
// held: a value it reads is the one current at that place in the log.
void log_line_made(int (*make)(char *out, size_t size));

// Writes out what is held and stops all further output: for the moment the
// process ends, normally or by a signal.
void log_finish();
