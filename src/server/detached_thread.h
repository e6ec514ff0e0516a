// Starting a thread that runs a callable with its context, over the
// platform's thread start, which takes a routine without one.
#pragma once

#include <cstddef>
#include <functional>

// Runs routine on a detached thread with a stack of stack_bytes; false, and
// routine is not run, when no thread can be had.
bool start_detached(std::function<void()> routine, size_t stack_bytes);
