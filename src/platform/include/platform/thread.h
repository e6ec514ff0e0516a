// Threads and time.
#pragma once

#include <cstdint>

namespace os {

// Runs routine on a detached thread of its own, with a stack of 128 KiB:
// client threads keep their buffers small. False when no thread can be had.
bool run_detached(void (*routine)());

void sleep_ms(int ms);

// Milliseconds from a steady clock: only differences mean anything.
int64_t clock_ms();

} // namespace os
