#include "server/detached_thread.h"

#include "platform/platform.h"

#include <deque>
#include <mutex>

namespace {

// Routines handed to threads being started. A started thread takes one:
// which one does not matter, as each is taken exactly once. Never
// destroyed: threads may still start when main returns.
struct handed_routines {
    std::mutex lock;
    std::deque<std::function<void()>> waiting;
};
handed_routines &handed = *new handed_routines;

void run_handed() {
    std::function<void()> routine;
    {
        std::lock_guard<std::mutex> hold(handed.lock);
        routine = std::move(handed.waiting.front());
        handed.waiting.pop_front();
    }
    routine();
}

} // namespace

bool start_detached(std::function<void()> routine) {
    // Held while the thread starts, so that on failure the routine taken
    // back is this one: no started thread can have taken it meanwhile.
    std::lock_guard<std::mutex> hold(handed.lock);
    handed.waiting.push_back(std::move(routine));
    if (os::run_detached(run_handed))
        return true;
    handed.waiting.pop_back();
    return false;
}
