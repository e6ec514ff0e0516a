// The stack the calling thread runs on, as the system reports it. On
// Windows, the whole reservation that holds it, region by region: what a
// thread was started with, committed or not.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

struct thread_stack {
    uintptr_t low; // its lowest address
    size_t size;
};

inline thread_stack own_thread_stack() {
#if defined(_WIN32)
    MEMORY_BASIC_INFORMATION region;
    int here = 0;
    VirtualQuery(&here, &region, sizeof region);
    auto *base = static_cast<char *>(region.AllocationBase);
    char *at = base;
    while (VirtualQuery(at, &region, sizeof region) != 0 && region.AllocationBase == base)
        at += region.RegionSize;
    return {reinterpret_cast<uintptr_t>(base), static_cast<size_t>(at - base)};
#else
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    return {reinterpret_cast<uintptr_t>(base), size};
#endif
}
