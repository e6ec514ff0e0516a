// Inside the platform files only: how a routine reaches the thread started
// for it, the same on every system.
#pragma once

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace os::handoff {

// A routine on its way to the thread started for it, with the stack size it
// asked for. The thread is handed a pointer to its own, and owns it from
// then on.
struct handed_routine {
    std::function<void()> routine;
    size_t stack_bytes = 0;
};

// Each system's thread file: starts a thread with a stack of
// handed.stack_bytes that calls run_handed(handed) and then ends: detached
// when joinable is null, else joinable, its handle stored there. The
// system's error when no thread can be had (handed is then still the
// caller's).
result<void> start_thread(handed_routine &handed, uintptr_t *joinable);

// What a thread from start_thread runs: the routine run_detached handed it,
// freed once it returns.
void run_handed(handed_routine *handed);

} // namespace os::handoff
