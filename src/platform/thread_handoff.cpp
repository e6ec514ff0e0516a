// Handing a routine with its context to a new thread, whose start takes a
// single pointer on every system.
#include "thread_handoff.h"

#include "platform/thread.h"

#include <array>
#include <condition_variable>
#include <mutex>

namespace os {

namespace {

// Routines handed to threads being started, each in a record of its own
// whose address its thread is started with. Records in a fixed array of
// small callables, so that handing one over neither allocates nor frees: a
// new thread that freed memory first would set up a heap cache of its own,
// which a thread that mostly waits (a server's idle client thread) never
// needs. Never destroyed: threads may still start when main returns.
constexpr size_t record_count = 64;
struct handed_routines {
    std::mutex lock;
    std::condition_variable freed;
    std::array<handoff::handed_routine, record_count> records;
    size_t in_use = 0;
};
handed_routines &handed = *new handed_routines;

handoff::handed_routine &take_record() {
    std::unique_lock<std::mutex> hold(handed.lock);
    handed.freed.wait(hold, [] { return handed.in_use < record_count; });
    handed.in_use++;
    for (handoff::handed_routine &record : handed.records) {
        if (!record.in_use) {
            record.in_use = true;
            return record;
        }
    }
    __builtin_unreachable();
}

void free_record(handoff::handed_routine &record) {
    {
        std::lock_guard<std::mutex> hold(handed.lock);
        record.in_use = false;
        handed.in_use--;
    }
    handed.freed.notify_one();
}

} // namespace

void handoff::run_handed(handed_routine &record) {
    // Starting the thread ordered the record's writes before this read.
    std::function<void()> routine = std::move(record.routine);
    free_record(record);
    routine();
}

bool run_detached(std::function<void()> routine, size_t stack_bytes) {
    // The lock is not held while the thread starts: the record is this
    // caller's until its own thread frees it, and no other thread reads it,
    // so on failure the routine taken back is this one. Callers start
    // threads side by side.
    handoff::handed_routine &record = take_record();
    record.routine = std::move(routine);
    record.stack_bytes = stack_bytes;
    if (handoff::start_thread(record))
        return true;
    std::function<void()> not_run = std::move(record.routine);
    free_record(record);
    return false;
}

} // namespace os
