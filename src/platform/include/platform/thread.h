// Threads and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace os {

// Runs routine on a detached thread of its own, with a stack of stack_bytes
// (a reservation on Windows, whose pages are committed as they are touched).
// False, and routine is not run, when no thread can be had.
bool run_detached(std::function<void()> routine, size_t stack_bytes);

void sleep_ms(int ms);

// Milliseconds from a steady clock: only differences mean anything.
int64_t clock_ms();

// Nanoseconds from the same kind of clock, for timing what takes well under
// a millisecond.
int64_t clock_ns();

} // namespace os
