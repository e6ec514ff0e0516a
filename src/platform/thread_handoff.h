// Inside the platform files only: how a routine reaches the thread started
// for it, the same on every system.
#pragma once

#include <cstddef>

namespace os::handoff {

// Each system's thread file: starts a detached thread with a stack of
// stack_bytes that calls run_handed() and then ends; false when no thread
// can be had.
bool start_thread(size_t stack_bytes);

// What a thread from start_thread runs: a routine that run_detached handed
// over.
void run_handed();

} // namespace os::handoff
