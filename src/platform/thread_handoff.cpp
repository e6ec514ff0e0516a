// Handing a routine with its context to a new thread, whose start takes a
// single pointer on every system.
#include "thread_handoff.h"

#include "platform/thread.h"

namespace os {

void handoff::run_handed(handed_routine *handed) {
    // Starting the thread ordered the record's writes before this read.
    std::unique_ptr<handed_routine> own(handed);
    own->routine();
}

bool run_detached(std::function<void()> routine, size_t stack_bytes) {
    auto handed = std::make_unique<handoff::handed_routine>();
    handed->routine = std::move(routine);
    handed->stack_bytes = stack_bytes;
    if (!handoff::start_thread(*handed))
        return false;
    // The new thread's from here.
    (void)handed.release();
    return true;
}

} // namespace os
