// Memory on Windows: aligned blocks from the C runtime.
#include "platform/memory.h"

#include <windows.h>

#include <malloc.h>
#include <vector>

namespace os {

void *alloc_aligned(size_t size) {
    return _aligned_malloc(size, vector_alignment);
}

void free_aligned(void *p) {
    _aligned_free(p);
}

// Large pages need a privilege that a service does not hold by default.
void *alloc_huge(size_t size) {
    return alloc_aligned(size);
}

void free_huge(void *p) {
    free_aligned(p);
}

size_t core_cache_size() {
    DWORD bytes = 0;
    GetLogicalProcessorInformation(nullptr, &bytes);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(
        bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (info.empty() || !GetLogicalProcessorInformation(info.data(), &bytes))
        return 0;
    for (const auto &i : info)
        if (i.Relationship == RelationCache && i.Cache.Level == 2)
            return i.Cache.Size;
    return 0;
}

void give_back_heap() {
    _heapmin();
}

} // namespace os
