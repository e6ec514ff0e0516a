// A thread that gives back its stack keeps what its frames hold and the
// pages they are in, and no deeper page: an idle client's thread is then
// worth one page of stack.
#include "platform/memory.h"
#include "platform/thread.h"
#include "thread_stack.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <future>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uintptr_t page = 4096;

struct stack_pages {
    size_t deep_before = 0; // resident pages wholly deeper than the frames
    size_t deep_after = 0;  // and once given back
    bool frame_kept = false;
};

// Room under the stack pointer for a call: a page wholly below this is one
// no frame of the caller is in.
constexpr uintptr_t call_room = 256;

// Just under the caller's stack pointer: this function's own frame.
[[gnu::noinline]] uintptr_t callers_stack_pointer() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// Resident pages from low up to the page that holds `below`; in_core is made
// large enough beforehand, and the system call is made itself (the address
// sanitizer wraps mincore), so that counting touches no stack below.
size_t resident_below(uintptr_t low, uintptr_t below, std::vector<unsigned char> &in_core) {
    uintptr_t high = below & ~(page - 1);
    syscall(SYS_mincore, low, high - low, in_core.data());
    size_t n = 0;
    for (size_t i = 0; i < (high - low) / page; i++)
        n += in_core[i] & 1;
    return n;
}

// Calls itself until its frames reach `until`, touching every stack page
// down there, then returns. Frames, not locals: the address sanitizer may
// move locals, even an alloca, to a heap of its own.
[[gnu::noinline]] void go_deep(uintptr_t until) {
    if (callers_stack_pointer() > until)
        go_deep(until);
    // Something after the call, so that it stays a call.
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] stack_pages give_back_in_a_frame() {
    // What this frame holds must survive, wherever the build keeps it.
    constexpr size_t n = 64;
    volatile uint32_t kept[n] = {};
    for (size_t i = 0; i < n; i++)
        kept[i] = static_cast<uint32_t>(i * 2654435761u);
    go_deep(callers_stack_pointer() - 48 * 1024);
    uintptr_t low = own_thread_stack().low;
    uintptr_t deeper = callers_stack_pointer() - call_room;
    std::vector<unsigned char> in_core((deeper - low) / page + 1);
    stack_pages seen;
    seen.deep_before = resident_below(low, deeper, in_core);
    os::give_back_stack();
    seen.deep_after = resident_below(low, deeper, in_core);
    seen.frame_kept = true;
    for (size_t i = 0; i < n; i++)
        seen.frame_kept = seen.frame_kept && kept[i] == static_cast<uint32_t>(i * 2654435761u);
    return seen;
}

TEST(StackGiveBack, KeepsTheFramesAndTheirPagesAndHandsBackWhatLiesDeeper) {
    std::promise<stack_pages> result;
    ASSERT_TRUE(
        os::run_detached([&result] { result.set_value(give_back_in_a_frame()); }, 128 * 1024));
    stack_pages seen = result.get_future().get();
    EXPECT_TRUE(seen.frame_kept);
    EXPECT_GE(seen.deep_before, 10u);
    // Not one page more is kept: a thread that waits keeps only the pages its
    // frames are in.
    EXPECT_EQ(seen.deep_after, 0u);
}

} // namespace

#endif
