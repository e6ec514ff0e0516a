// A measuring tool, not a test: how many threads one process can start when
// each reserves RESERVE_KIB of stack, as the server's work threads do, and
// what each adds to the working set. Every thread sleeps until the
// count is done.
//
//   thread_ceiling RESERVE_KIB [MAX_THREADS]
//
// Prints one key=value line: the threads started, the error that stopped
// the next one (8: not enough memory, here address space), and the growth
// of the working set per thread.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <process.h>
#include <psapi.h>
#include <vector>

namespace {

HANDLE go_on;

unsigned __stdcall sleeper(void *) {
    WaitForSingleObject(go_on, INFINITE);
    return 0;
}

// The process's working set: under Wine, its resident memory.
unsigned long long working_set() {
    PROCESS_MEMORY_COUNTERS counters{};
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
               ? counters.WorkingSetSize
               : 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: thread_ceiling RESERVE_KIB [MAX_THREADS]\n");
        return 2;
    }
    unsigned reserve = static_cast<unsigned>(atoi(argv[1])) * 1024;
    long max_threads = argc > 2 ? atol(argv[2]) : 100000;
    go_on = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned long long before = working_set();
    std::vector<HANDLE> threads;
    DWORD error = 0;
    while (static_cast<long>(threads.size()) < max_threads) {
        uintptr_t t = _beginthreadex(nullptr, reserve, sleeper, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (t == 0) {
            error = GetLastError();
            break;
        }
        threads.push_back(reinterpret_cast<HANDLE>(t));
    }
    unsigned long long with = working_set();
    size_t n = threads.size() ? threads.size() : 1;
    printf("reserve_kib=%u threads=%zu stopped_by_error=%lu working_set_per_thread_kib=%llu\n",
           reserve / 1024, threads.size(), error, (with - before) / n / 1024);
    SetEvent(go_on);
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    return 0;
}
