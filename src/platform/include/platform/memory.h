// Memory: aligned and huge-page blocks, and giving memory back to the system.
#pragma once

#include <cstddef>

namespace os {

// Gives back to the system what the allocator keeps of freed memory.
void give_back_heap();

// The size of the cache of one core's own that lies nearest memory (the
// second level on x86-64 and arm64), as the system tells it; 0 where it does
// not.
size_t core_cache_size();

// The widest vector load's alignment (AVX-512's 64 bytes).
constexpr size_t vector_alignment = 64;

// Heap memory aligned for the widest vector loads; nullptr when there is none.
void *alloc_aligned(size_t size);
void free_aligned(void *p);

// Owns a block from alloc_aligned.
struct aligned_deleter {
    void operator()(void *p) const { free_aligned(p); }
};

// A block of up to 2 MiB aligned for the widest vector loads, which the
// system may back with one huge page where it offers them on request (Linux:
// transparent huge pages): one page fault instead of one per 4 KiB, and one
// TLB entry for the copy into it and the count over it. Holds up to 2 MiB
// while allocated. nullptr when there is none.
void *alloc_huge(size_t size);
void free_huge(void *p);

struct huge_deleter {
    void operator()(void *p) const { free_huge(p); }
};

} // namespace os
