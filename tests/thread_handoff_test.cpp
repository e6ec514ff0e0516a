// Each thread that run_detached starts runs the routine it was started for,
// on a stack of the size that routine's caller asked for, however many
// callers hand routines over at once.
#include "platform/thread.h"
#include "thread_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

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
            os::result<void> started = os::run_detached(
                [&seen, stack_bytes] {
                    size_t got = own_thread_stack().size;
                    bool right = got >= stack_bytes / 2 && got <= stack_bytes * 2;
                    std::lock_guard<std::mutex> hold(seen.lock);
                    seen.on_wrong_stack += right ? 0 : 1;
                    seen.finished++;
                    seen.done.notify_one();
                },
                stack_bytes);
            ASSERT_TRUE(started) << started.error().message();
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
