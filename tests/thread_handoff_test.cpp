// Each thread that run_detached starts runs the routine it was started for,
// on a stack of the size that routine's caller asked for, however many
// callers hand routines over at once.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

// The size of the stack the calling thread runs on, as the system reports it.
size_t own_stack_bytes() {
#if defined(_WIN32)
    // The reservation holding this frame, region by region up to its top.
    MEMORY_BASIC_INFORMATION region;
    int here = 0;
    VirtualQuery(&here, &region, sizeof region);
    auto *base = static_cast<char *>(region.AllocationBase);
    char *at = base;
    while (VirtualQuery(at, &region, sizeof region) != 0 && region.AllocationBase == base)
        at += region.RegionSize;
    return static_cast<size_t>(at - base);
#else
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    return size;
#endif
}

struct routines_seen {
    std::mutex lock;
    std::condition_variable done;
    int finished = 0;
    int on_wrong_stack = 0;
};

// ThreadSanitizer gives every thread a stack of at least its own minimum
// size, whatever was asked for, so the sizes cannot tell the routines apart.
#if defined(__SANITIZE_THREAD__)
constexpr bool stack_sizes_kept = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool stack_sizes_kept = false;
#else
constexpr bool stack_sizes_kept = true;
#endif
#else
constexpr bool stack_sizes_kept = true;
#endif

TEST(ThreadHandoff, EachRoutineRunsOnTheStackItsCallerAskedFor) {
    if (!stack_sizes_kept)
        GTEST_SKIP() << "ThreadSanitizer sets threads' stack sizes itself";
#if defined(_WIN32)
    // Wine gives every thread at least 1 MiB, so sizes below that would look
    // alike there.
    constexpr size_t small = 1024 * 1024;
    constexpr size_t large = 4 * 1024 * 1024;
#else
    constexpr size_t small = 128 * 1024;
    constexpr size_t large = 1024 * 1024;
#endif
    constexpr int per_caller = 150;
    routines_seen seen;
    auto hand_over = [&seen](size_t stack_bytes) {
        for (int i = 0; i < per_caller; i++) {
            bool started = os::run_detached(
                [&seen, stack_bytes] {
                    size_t got = own_stack_bytes();
                    bool right = got >= stack_bytes / 2 && got <= stack_bytes * 2;
                    std::lock_guard<std::mutex> hold(seen.lock);
                    seen.on_wrong_stack += right ? 0 : 1;
                    seen.finished++;
                    seen.done.notify_one();
                },
                stack_bytes);
            ASSERT_TRUE(started);
        }
    };
    std::thread small_caller(hand_over, small);
    std::thread large_caller(hand_over, large);
    small_caller.join();
    large_caller.join();
    std::unique_lock<std::mutex> hold(seen.lock);
    ASSERT_TRUE(seen.done.wait_for(hold, std::chrono::seconds(60),
                                   [&seen] { return seen.finished == 2 * per_caller; }));
    EXPECT_EQ(seen.on_wrong_stack, 0);
}

} // namespace
