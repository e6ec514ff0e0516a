// Memory on POSIX systems: aligned blocks, huge pages, and memory handed back.
#include "platform/memory.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

namespace {

// The size and alignment of a transparent huge page on x86-64 and most
// arm64 kernels; elsewhere the request is declined and 4 KiB pages serve.
constexpr size_t huge_page = 2 * 1024 * 1024;

} // namespace

namespace os {

// The C library keeps the stacks of ended threads for later ones, with every
// page they touched: an ending thread hands back the pages below its frame.
[[gnu::noinline]] void give_back_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    // The frame's own address, not a local's: a local may live elsewhere (the
    // address sanitizer moves them to a heap of its own), and pages handed
    // back there would be another thread's. A page of room is left for the
    // madvise call's own frame; what lies below is unused and comes back
    // zeroed if touched again.
    auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t low = reinterpret_cast<uintptr_t>(base);
    if (frame <= low || frame > low + size)
        return;
    uintptr_t high = (frame - 4096) & ~uintptr_t{4095};
    if (high > low)
        madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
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
