// Handing a routine with its context to a new thread, whose start takes a
// single pointer on every system.
#include "thread_handoff.h"

#include "platform/thread.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace os {

namespace {

// Routines handed to threads being started. A started thread takes the
// oldest: which one does not matter, as each is taken exactly once. A ring
// of small callables, so that handing one over neither allocates nor frees:
// a new thread that freed memory first would set up a heap cache of its own,
// which a thread that mostly waits (a server's idle client thread) never
// needs. Never destroyed: threads may still start when main returns.
constexpr size_t ring_size = 64;
struct handed_routines {
    std::mutex lock;
    std::condition_variable taken;
    std::array<std::function<void()>, ring_size> ring;
    uint64_t put = 0;
    uint64_t took = 0;
};
handed_routines &handed = *new handed_routines;

} // namespace

void handoff::run_handed() {
    std::function<void()> routine;
    {
        std::lock_guard<std::mutex> hold(handed.lock);
        routine = std::move(handed.ring[handed.took++ % ring_size]);
    }
    handed.taken.notify_one();
    routine();
}

bool run_detached(std::function<void()> routine, size_t stack_bytes) {
    // Held while the thread starts, so that on failure the routine taken
    // back is this one: no started thread can have taken it meanwhile.
    std::unique_lock<std::mutex> hold(handed.lock);
    handed.taken.wait(hold, [] { return handed.put - handed.took < ring_size; });
    handed.ring[handed.put++ % ring_size] = std::move(routine);
    if (handoff::start_thread(stack_bytes))
        return true;
    handed.ring[--handed.put % ring_size] = nullptr;
    return false;
}

} // namespace os
