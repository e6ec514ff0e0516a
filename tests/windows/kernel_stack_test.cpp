// Windows guarantees 32-bit code only a 4-byte aligned stack, and code built
// by other compilers (or the system starting a thread) calls in that way.
// Each vector kernel is entered here with the stack at every 4-byte offset;
// one that spills a vector register with an aligned move would fault.
#include "kernels/count_kernel.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

#if defined(__i386__)

// Where the caller's stack pointer waits while the kernel runs.
uint32_t saved_esp;

// Calls fn(data, len, a, b) with the stack pointer at the call instruction
// `offset` bytes below a 16-byte boundary; count_byte just ignores b.
uint64_t call_with_stack_offset(uintptr_t fn, const uint8_t *data, size_t len, uint8_t a, uint8_t b,
                                uint32_t offset) {
    uint32_t lo = offset;
    uint32_t hi = static_cast<uint32_t>(len);
    auto arg0 = reinterpret_cast<uint32_t>(data);
    asm volatile("mov %%esp, %[saved]\n\t"
                 "and $-16, %%esp\n\t"
                 "sub %%eax, %%esp\n\t"
                 "push %%esi\n\t"
                 "push %%edi\n\t"
                 "push %%edx\n\t"
                 "push %%ecx\n\t"
                 "call *%%ebx\n\t"
                 "mov %[saved], %%esp\n\t"
                 : "+a"(lo), "+d"(hi), "+c"(arg0), [saved] "+m"(saved_esp)
                 : "b"(fn), "D"(uint32_t{a}), "S"(uint32_t{b})
                 : "memory", "cc");
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

TEST(KernelStack, EveryKernelRunsFromAStackAtAnyFourByteOffset) {
    const count_kernel *kernels[8];
    int n = count_kernels_usable(kernels, 8);
    std::mt19937 rng(7);
    // Long enough for the vector loops and their lane sums, odd for the tails.
    std::string data(4099, '\0');
    for (auto &c : data)
        c = "\r\n\x1A\x80x"[rng() % 5];
    auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    uint64_t crs = kernels[0]->count_byte(bytes, data.size(), '\r');
    uint64_t pairs = kernels[0]->count_pair(bytes, data.size(), '\r', '\n');

    for (int k = 0; k < n; k++) {
        auto byte_fn = reinterpret_cast<uintptr_t>(kernels[k]->count_byte);
        auto pair_fn = reinterpret_cast<uintptr_t>(kernels[k]->count_pair);
        for (uint32_t offset : {0u, 4u, 8u, 12u}) {
            EXPECT_EQ(call_with_stack_offset(byte_fn, bytes, data.size(), '\r', 0, offset), crs)
                << kernels[k]->name << ", offset " << offset;
            EXPECT_EQ(call_with_stack_offset(pair_fn, bytes, data.size(), '\r', '\n', offset),
                      pairs)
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
