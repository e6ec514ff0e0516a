// Inside the POSIX platform files only: what the thread file shares with the
// others.
#pragma once

#include "platform/result.h"

#include <cstddef>

namespace os::posix {

// Starts entry(arg) on a detached thread with a stack of stack_bytes; the
// system's error when no thread can be had.
result<void> start_detached(void *(*entry)(void *), void *arg, size_t stack_bytes);

} // namespace os::posix
