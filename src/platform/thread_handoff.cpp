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

namespace {

// Starts routine's thread: detached when joinable is null. The record goes
// to the thread, which frees it when the routine returns: the system hands
// a new thread a bare pointer, so the record leaves its owner here.
result<void> hand_to_thread(std::function<void()> routine, size_t stack_bytes,
                            uintptr_t *joinable) {
    auto handed = std::make_unique<handoff::handed_routine>();
    handed->routine = std::move(routine);
    handed->stack_bytes = stack_bytes;
    if (result<void> started = handoff::start_thread(*handed, joinable); !started)
        return started;
    static_cast<void>(handed.release());
    return {};
}

} // namespace

result<void> run_detached(std::function<void()> routine, size_t stack_bytes) {
    return hand_to_thread(std::move(routine), stack_bytes, nullptr);
}

result<thread> start_thread(std::function<void()> routine, size_t stack_bytes) {
    uintptr_t native = 0;
    if (result<void> started = hand_to_thread(std::move(routine), stack_bytes, &native); !started)
        return started.error();
    return thread(native);
}

} // namespace os
