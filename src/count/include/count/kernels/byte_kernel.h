// Byte-counting kernels: pure functions over one buffer. Each instruction set
// has its own file, the only one compiled for it; the CPU is asked once which
// of them it can run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace count {

// What count_before finds in one pass, so that data is read once.
struct counted_before {
    uint64_t hits;  // bytes equal to value before the first byte equal to stop
    size_t stop_at; // that byte's index, or data's size when there is none
};

struct byte_kernel {
    const char *name;
    // count_before's pass, with an out-parameter: a plain C-like entry point
    // that 32-bit code of any compiler calls alike (the Windows stack-offset
    // test enters it from assembly). On 32-bit x86 a span goes on the stack
    // as a pointer and a length, as two arguments would.
    uint64_t (*count_byte_before)(std::span<const uint8_t> data, uint8_t value, uint8_t stop,
                                  size_t *stop_at);

    counted_before count_before(std::span<const uint8_t> data, uint8_t value, uint8_t stop) const {
        counted_before found{};
        found.hits = count_byte_before(data, value, stop, &found.stop_at);
        return found;
    }
    // How many i with i + 1 < size have data[i] == first and data[i + 1] == second.
    uint64_t (*count_pair)(std::span<const uint8_t> data, uint8_t first, uint8_t second);
};

extern const byte_kernel count_kernel_portable;

// The fastest kernel this CPU runs; decided at the first call.
const byte_kernel *fastest_kernel();

// Every kernel this CPU runs, the portable one first; decided at the first
// call.
std::span<const byte_kernel *const> usable_kernels();

} // namespace count
