// Threads and time on POSIX systems.
#include "platform/thread.h"

#include "threads_internal.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <pthread.h>

namespace {

// Client threads hold a few small frames.
constexpr size_t client_thread_stack = 128 * 1024;

} // namespace

thread_local uintptr_t os::posix::stack_floor = 0;

namespace os {

namespace {

void *run_plain(void *routine) {
    // The top of the stack holds the thread's descriptor, its thread-local
    // storage and the first frames, far less than this margin.
    constexpr uintptr_t top_margin = 16 * 1024;
    posix::stack_floor =
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - client_thread_stack + top_margin;
    reinterpret_cast<void (*)()>(routine)();
    return nullptr;
}

} // namespace

// Started with a stack of the given size; false when no thread can be had.
bool posix::start_detached(void *(*entry)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, client_thread_stack);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

bool run_detached(void (*routine)()) {
    return posix::start_detached(run_plain, reinterpret_cast<void *>(routine));
}

void sleep_ms(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t clock_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace os
