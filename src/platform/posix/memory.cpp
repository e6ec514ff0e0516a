// Memory on POSIX systems: aligned blocks, huge pages, and memory handed back.
#include "platform/memory.h"

#include "threads_internal.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

// The size and alignment of a transparent huge page on x86-64 and most
// arm64 kernels; elsewhere the request is declined and 4 KiB pages serve.
constexpr size_t huge_page = 2 * 1024 * 1024;

// The bounds of this thread's stack that give_back_stack may hand back pages
// in: set when a thread of run_detached starts, zero on every other thread.
// Kept here rather than asked of the C library, which allocates when asked:
// a thread that allocates keeps a heap cache of its own while it lives.
constinit thread_local uintptr_t stack_floor = 0;
constinit thread_local uintptr_t stack_ceiling = 0;

// What lies above a new thread's first frame and still in its stack: its
// descriptor and thread-local storage, far less than this.
constexpr uintptr_t top_margin = 16 * 1024;

// Room under the caller's stack pointer for the call that makes the system
// call, which pushes its return address there and runs nothing else on this
// stack.
constexpr uintptr_t call_room = 64;

// Hands back [low, high) through the system call itself where it can, not a
// C library function that a sanitizer may wrap: a wrapper's frame would lie
// in the pages being handed back, its return address among them. Inlined,
// so that it adds no frame of its own either.
[[gnu::always_inline]] inline void drop_stack_pages(uintptr_t low, uintptr_t high) {
#if defined(__linux__)
    syscall(SYS_madvise, low, high - low, MADV_DONTNEED);
#else
    madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
#endif
}

// Where the caller's frame ends: this function's own frame lies just under
// the caller's stack pointer. Taken from the frame, not from a local, as the
// address sanitizer may move locals to a heap of its own, never frames.
[[gnu::noinline]] uintptr_t callers_stack_pointer() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

} // namespace

namespace os {

void posix::mark_thread_stack(size_t stack_bytes) {
    uintptr_t first_frame = callers_stack_pointer();
    stack_ceiling = first_frame;
    stack_floor = first_frame - stack_bytes + top_margin;
}

// The pages below the caller's frames are unused: handed back, they come
// back zeroed if touched again. Only the pages that frames are in are kept,
// not one more, so that a thread waiting just under its descriptor keeps one
// page.
[[gnu::noinline]] void give_back_stack() {
    uintptr_t floor = stack_floor;
    uintptr_t in_use = callers_stack_pointer();
    if (floor == 0 || in_use <= floor || in_use > stack_ceiling)
        return;
    uintptr_t high = (in_use - call_room) & ~uintptr_t{4095};
    uintptr_t low = (floor + 4095) & ~uintptr_t{4095};
    if (high > low)
        drop_stack_pages(low, high);
}

size_t core_cache_size() {
#if defined(_SC_LEVEL2_CACHE_SIZE)
    // glibc reads it from the processor itself (cpuid on x86).
    long size = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (size > 0)
        return static_cast<size_t>(size);
#endif
    return 0;
}

void give_back_heap() {
    malloc_trim(0);
}

void *alloc_aligned(size_t size) {
    size_t rounded = (size + vector_alignment - 1) / vector_alignment * vector_alignment;
    return aligned_alloc(vector_alignment, rounded);
}

void free_aligned(void *p) {
    free(p);
}

void *alloc_huge(size_t size) {
    if (size > huge_page)
        return nullptr;
    // Twice the size, then what lies outside the aligned middle is unmapped.
    void *got =
        mmap(nullptr, 2 * huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED)
        return nullptr;
    auto start = reinterpret_cast<uintptr_t>(got);
    uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start)
        munmap(got, aligned - start);
    munmap(reinterpret_cast<void *>(aligned + huge_page), start + huge_page - aligned);
    madvise(reinterpret_cast<void *>(aligned), huge_page, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void free_huge(void *p) {
    if (p)
        munmap(p, huge_page);
}

} // namespace os
