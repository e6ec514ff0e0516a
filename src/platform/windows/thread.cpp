// Threads and time on Windows, through the C runtime's threads.
#include "platform/thread.h"

#include "thread_handoff.h"

#include <windows.h>

#include <cstdint>
#include <process.h>

namespace os {

namespace {

// __stdcall, as _beginthreadex calls it: on 32-bit Windows the callee
// clears its argument from the stack.
unsigned __stdcall handed_thread(void *record) {
    handoff::run_handed(static_cast<handoff::handed_routine *>(record));
    return 0;
}

} // namespace

// _beginthreadex rather than CreateThread: threads format text, take heap
// memory and set errno, so the C runtime sets up its per-thread data when
// the thread starts and frees it when it ends.
result<void> handoff::start_thread(handed_routine &handed, uintptr_t *joinable) {
    uintptr_t thread =
        _beginthreadex(nullptr, static_cast<unsigned>(handed.stack_bytes), handed_thread, &handed,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0)
        return system_error(static_cast<int>(GetLastError()));
    if (joinable)
        *joinable = thread;
    else
        CloseHandle(reinterpret_cast<HANDLE>(thread));
    return {};
}

void join_thread(uintptr_t native) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(native), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(native));
}

void sleep_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

int64_t clock_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

int64_t clock_ns() {
    // The counter's frequency is fixed at boot.
    static const int64_t per_second = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t ticks = static_cast<int64_t>(now.QuadPart);
    // In two parts, so that ticks times a billion cannot overflow.
    return ticks / per_second * 1000000000 + ticks % per_second * 1000000000 / per_second;
}

} // namespace os
