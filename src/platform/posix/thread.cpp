// Threads and time on POSIX systems.
#include "platform/thread.h"
#include "retry.h"

#include "thread_handoff.h"
#include "threads_internal.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <pthread.h>

namespace os {

namespace {

// Its own record comes as the argument, the only one a thread starts with.
void *handed_thread(void *record) {
    handoff::run_handed(static_cast<handoff::handed_routine *>(record));
    return nullptr;
}

} // namespace

result<void> posix::start_detached(void *(*entry)(void *), void *arg, size_t stack_bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    int failed = pthread_create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (failed != 0)
        return system_error(failed);
    return {};
}

result<void> handoff::start_thread(handed_routine &handed, uintptr_t *joinable) {
    if (!joinable)
        return posix::start_detached(handed_thread, &handed, handed.stack_bytes);
    // Linux's pthread_t is an integer of the pointer's size.
    static_assert(sizeof(pthread_t) <= sizeof(uintptr_t));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, handed.stack_bytes);
    pthread_t thread;
    int failed = pthread_create(&thread, &attr, handed_thread, &handed);
    pthread_attr_destroy(&attr);
    if (failed != 0)
        return system_error(failed);
    *joinable = static_cast<uintptr_t>(thread);
    return {};
}

void join_thread(uintptr_t native) {
    pthread_join(static_cast<pthread_t>(native), nullptr);
}

void sleep_ms(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    // Each retry sleeps what the interrupted sleep left.
    posix::retry_on_eintr([&] { return nanosleep(&left, &left); });
}

int64_t clock_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t clock_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace os
