// Threads and time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// Runs routine on a detached thread of its own, with a stack of stack_bytes
// (a reservation on Windows, whose pages are committed as they are touched).
// False when no thread can be had.
bool run_detached(void (*routine)(), size_t stack_bytes);

void sleep_ms(int ms);

// Milliseconds from a steady clock: only differences mean anything.
int64_t clock_ms();

} // namespace os
