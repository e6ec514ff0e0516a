// Inside the POSIX platform files only: what the thread file shares with the
// others.
#pragma once

#include <cstddef>

namespace os::posix {

// Starts entry(arg) on a detached thread with a stack of stack_bytes; false
// when no thread can be had.
bool start_detached(void *(*entry)(void *), void *arg, size_t stack_bytes);

// Called first on a thread that start_detached started with a stack of
// stack_bytes: the stack give_back_stack may hand pages back in. On other
// threads give_back_stack hands back nothing.
void mark_thread_stack(size_t stack_bytes);

} // namespace os::posix
