// Memory on POSIX systems: aligned blocks, huge pages, and memory handed back.
#include "platform/memory.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The size and alignment of a transparent huge page on x86-64 and most
// arm64 kernels; elsewhere the request is declined and 4 KiB pages serve.
constexpr size_t huge_page = 2 * 1024 * 1024;

} // namespace

namespace os {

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
