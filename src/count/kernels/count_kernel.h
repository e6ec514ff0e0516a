// Byte-counting kernels: pure functions over one buffer. Each instruction set
// has its own file, the only one compiled for it; the CPU is asked once which
// of them it can run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct count_kernel {
    const char *name;
    // How many bytes of data equal value before the first byte equal to
    // stop; *stop_at is that byte's index, or data's size when there is none.
    // One pass finds both, so data is read once. (On 32-bit x86 a span goes
    // on the stack as a pointer and a length, as two arguments would.)
    uint64_t (*count_byte_before)(std::span<const uint8_t> data, uint8_t value, uint8_t stop,
                                  size_t *stop_at);
    // How many i with i + 1 < size have data[i] == first and data[i + 1] == second.
    uint64_t (*count_pair)(std::span<const uint8_t> data, uint8_t first, uint8_t second);
};

extern const count_kernel count_kernel_portable;

// The fastest kernel this CPU runs; decided at the first call.
const count_kernel *count_kernel_best();

// Every kernel this CPU runs, the portable one first; returns how many.
int count_kernels_usable(const count_kernel **out, int max);
