// Threads and time.
#pragma once

#include "platform/handle.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace os {

// Waits for a thread from start_thread to end: what closing its handle
// means, so that no thread outlives the owner of what it uses.
void join_thread(uintptr_t native);

// A thread of its own: joined when it goes, moved but never copied.
using thread = handle::unique<uintptr_t, 0, join_thread>;

// Runs routine on a new thread, with a stack of stack_bytes as run_detached;
// the system's error when no thread can be had (routine is then not run).
result<thread> start_thread(std::function<void()> routine, size_t stack_bytes);

// Runs routine on a detached thread of its own, with a stack of stack_bytes
// (a reservation on Windows, whose pages are committed as they are touched).
// The system's error, and routine is not run, when no thread can be had.
result<void> run_detached(std::function<void()> routine, size_t stack_bytes);

void sleep_ms(int ms);

// Milliseconds from a steady clock: only differences mean anything.
int64_t clock_ms();

// Nanoseconds from the same kind of clock, for timing what takes well under
// a millisecond.
int64_t clock_ns();

} // namespace os
