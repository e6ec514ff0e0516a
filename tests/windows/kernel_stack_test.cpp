// Windows guarantees 32-bit code only a 4-byte aligned stack, and code built
// by other compilers (or the system starting a thread) calls in that way.
// Each vector kernel is entered here with the stack at every 4-byte offset;
// one that spills a vector register with an aligned move would fault.
#include "count/kernels/byte_kernel.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace count;

namespace {

#if defined(__i386__)

// Where the caller's stack pointer waits while the kernel runs.
uint32_t saved_esp;

// Calls fn with the five 32-bit arguments args[0..4] and the stack pointer
// at the call instruction `offset` bytes below a 16-byte boundary. A kernel
// that takes fewer arguments ignores the rest.
uint64_t call_with_stack_offset(uintptr_t fn, const uint32_t (&args)[5], uint32_t offset) {
    uint32_t lo = offset;
    uint32_t hi = 0;
    const uint32_t *arg = args; // the callee may change ecx
    asm volatile("mov %%esp, %[saved]\n\t"
                 "and $-16, %%esp\n\t"
                 "sub %%eax, %%esp\n\t"
                 "sub $12, %%esp\n\t" // so that five pushes leave it where four did
                 "pushl 16(%%ecx)\n\t"
                 "pushl 12(%%ecx)\n\t"
                 "pushl 8(%%ecx)\n\t"
                 "pushl 4(%%ecx)\n\t"
                 "pushl 0(%%ecx)\n\t"
                 "call *%%ebx\n\t"
                 "mov %[saved], %%esp\n\t"
                 : "+a"(lo), "=d"(hi), "+c"(arg), [saved] "+m"(saved_esp)
                 : "b"(fn)
                 : "memory", "cc");
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

TEST(KernelStack, EveryKernelRunsFromAStackAtAnyFourByteOffset) {
    std::span<const byte_kernel *const> kernels = usable_kernels();
    int n = static_cast<int>(kernels.size());
    std::mt19937 rng(7);
    // Long enough for the vector loops and their lane sums, odd for the tails.
    std::string data(4099, '\0');
    for (auto &c : data)
        c = "\r\n\x80x"[rng() % 4];
    data[4000] = '\x1A';
    auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    size_t stop_at = 0;
    uint64_t crs = kernels[0]->count_byte_before({bytes, data.size()}, '\r', 0x1A, &stop_at);
    uint64_t pairs = kernels[0]->count_pair({bytes, data.size()}, '\r', '\n');

    for (int k = 0; k < n; k++) {
        auto byte_fn = reinterpret_cast<uintptr_t>(kernels[k]->count_byte_before);
        auto pair_fn = reinterpret_cast<uintptr_t>(kernels[k]->count_pair);
        for (uint32_t offset : {0u, 4u, 8u, 12u}) {
            size_t at = 0;
            const uint32_t byte_args[5] = {reinterpret_cast<uint32_t>(bytes), data.size(), '\r',
                                           0x1A, reinterpret_cast<uint32_t>(&at)};
            const uint32_t pair_args[5] = {reinterpret_cast<uint32_t>(bytes), data.size(), '\r',
                                           '\n', 0};
            EXPECT_EQ(call_with_stack_offset(byte_fn, byte_args, offset), crs)
                << kernels[k]->name << ", offset " << offset;
            EXPECT_EQ(at, stop_at) << kernels[k]->name << ", offset " << offset;
            EXPECT_EQ(call_with_stack_offset(pair_fn, pair_args, offset), pairs)
                << kernels[k]->name << ", offset " << offset;
        }
    }
    std::printf("kernels entered at every stack offset:");
    for (int k = 0; k < n; k++)
        std::printf(" %s", kernels[k]->name);
    std::printf("\n");
}

#endif

} // namespace
