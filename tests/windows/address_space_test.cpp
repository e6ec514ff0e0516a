// The server's threads (those that work for clients while they count or
// are looked up) share a 32-bit address space with everything else. The .exe
// is large-address-aware, so that a 32-bit server on 64-bit Windows has 4 GiB
// instead of 2; its work threads reserve a small stack; and nothing in it may
// count on an address lying below 2 GiB.
#include "count/kernels/byte_kernel.h"
#include "count/text_rules.h"
#include "platform/net.h"
#include "server/work_threads.h"
#include "thread_stack.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <windows.h>

using namespace count;
using namespace server;

namespace {

// What the platform layer reserves for each client thread's stack.
constexpr size_t client_stack_reservation = 128 * 1024;

std::string own_directory() {
    char path[MAX_PATH];
    DWORD len = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, len < sizeof path ? len : 0);
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

TEST(AddressSpace, ServerExeIsLargeAddressAwareAndCommitsLessStackThanAClientReserves) {
    // The server as built beside this program (CMake gives the relative path).
    std::string path = own_directory() + CHARCOUNTD_EXE_FROM_HERE;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << path;
    std::string image((std::istreambuf_iterator<char>(in)), {});

    IMAGE_DOS_HEADER dos;
    ASSERT_GE(image.size(), sizeof dos);
    memcpy(&dos, image.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS nt; // the layout of this program's own architecture
    ASSERT_GE(image.size(), static_cast<size_t>(dos.e_lfanew) + sizeof nt);
    memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
#if defined(__i386__)
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
#else
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
#endif
    EXPECT_TRUE(nt.FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE)
        << "without it a 32-bit server has 2 GiB for its clients' stacks";
    // A thread started with a stack reservation commits the header's
    // SizeOfStackCommit at once; a commit as large as the reservation would
    // raise the reservation to a whole MiB.
    EXPECT_LT(nt.OptionalHeader.SizeOfStackCommit, client_stack_reservation);
    // Threads started without a size (the main thread among them) reserve
    // the header's SizeOfStackReserve; the work threads must not.
    EXPECT_GT(nt.OptionalHeader.SizeOfStackReserve, client_stack_reservation);
}

std::atomic<size_t> client_stack{0};
std::atomic<bool> client_ran{false};

DWORD WINAPI measure_default_thread(void *out) {
    *static_cast<size_t *>(out) = own_thread_stack().size;
    return 0;
}

// Work as the pool runs it: a coroutine that measures the stack it runs on.
struct measured_work {
    struct promise_type {
        measured_work get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<> handle;
};

measured_work measure_work_thread() {
    client_stack = own_thread_stack().size;
    client_ran = true;
    co_return;
}

TEST(AddressSpace, AClientThreadReservesLessStackThanAThreadStartedWithoutASize) {
    size_t default_stack = 0;
    HANDLE plain = CreateThread(nullptr, 0, measure_default_thread, &default_stack, 0, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(WaitForSingleObject(plain, 10000), WAIT_OBJECT_0);
    CloseHandle(plain);

    static work_pool pool;
    pool.run(measure_work_thread().handle);
    for (int i = 0; i < 1000 && !client_ran; i++)
        Sleep(10);
    ASSERT_TRUE(client_ran);
    ASSERT_NE(client_stack.load(), 0u) << "no work thread could be started";
    // Windows reserves what was asked for, rounded to 64 KiB; Wine gives
    // every thread at least 1 MiB. Either way, less than a thread that
    // asked for nothing and so reserves the header's default.
    EXPECT_LT(client_stack.load(), default_stack);
    printf("stack reservations: client thread %zu KiB, default %zu KiB\n", client_stack / 1024,
           default_stack / 1024);
}

// What every kernel counts in data, and what the text rules count there.
std::string counts_at(const uint8_t *data, size_t len) {
    std::span<const byte_kernel *const> kernels = usable_kernels();
    int n = static_cast<int>(kernels.size());
    std::ostringstream all;
    for (int k = 0; k < n; k++) {
        size_t stop_at = 0;
        uint64_t crs = kernels[k]->count_byte_before({data, len}, '\r', 0x1A, &stop_at);
        uint64_t pairs = kernels[k]->count_pair({data, len}, '\r', '\n');
        text_count tc('\n', kernels[k]);
        tc.feed({data, len});
        all << kernels[k]->name << ": " << crs << " CR before " << stop_at << ", " << pairs
            << " CR LF, " << tc.count() << " LF as text; ";
    }
    return all.str();
}

TEST(AddressSpace, DataAboveTwoGiBIsCountedAsBelow) {
    constexpr size_t region_size = 256 * 1024;
    auto *high = static_cast<uint8_t *>(VirtualAlloc(
        nullptr, region_size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
    ASSERT_NE(high, nullptr);
    if (reinterpret_cast<uintptr_t>(high) < 0x80000000u) {
        VirtualFree(high, 0, MEM_RELEASE);
        GTEST_SKIP() << "this system gives the process no address space above 2 GiB";
    }
    std::mt19937 rng(12);
    std::string low(region_size, '\0');
    for (auto &c : low)
        c = "\r\n\r\nx\x80"[rng() % 6];
    // The data ends at most 63 bytes short of the top of the region, which is
    // the top of the address space, and starts at many alignments; a 0x1A
    // ends the text near its end.
    for (size_t len : {size_t{100}, size_t{4096 + 3}, size_t{200000}})
        for (size_t shift = 0; shift < 64; shift += 7) {
            std::string data = low.substr(0, len);
            data[len - 1 - shift] = '\x1A';
            uint8_t *at = high + region_size - len - shift;
            memcpy(at, data.data(), len);
            auto *here = reinterpret_cast<const uint8_t *>(data.data());
            EXPECT_EQ(counts_at(at, len), counts_at(here, len))
                << len << " bytes at " << static_cast<void *>(at);
        }
    VirtualFree(high, 0, MEM_RELEASE);
}

} // namespace
