// Inside the POSIX platform files only: what the thread file shares with the
// others.
#pragma once

#include <cstdint>

namespace os::posix {

// The lowest address of this thread's stack that is surely its own, for
// threads started by os::run_detached; 0 on any other thread.
extern thread_local uintptr_t stack_floor;

// Starts entry(arg) on a detached thread with a client thread's stack; false
// when no thread can be had.
bool start_detached(void *(*entry)(void *), void *arg);

} // namespace os::posix
