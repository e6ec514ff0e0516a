/*
 * Plain byte-at-a-time loops, published through one kernel table, that need no vector
 * instructions.
 */
#include "count/kernels/byte_kernel.h"

namespace count {

namespace {

uint64_t count_byte_before(std::span<const uint8_t> bytes, uint8_t value, uint8_t stop,
                           size_t *stop_at) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    uint64_t n = 0;
    size_t i = 0;
    // The stop is tested before counting, so value equal to stop gives 0.
    for (; i < len && data[i] != stop; i++)
        n += data[i] == value;
    *stop_at = i;
    return n;
}

uint64_t count_pair(std::span<const uint8_t> bytes, uint8_t first, uint8_t second) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    uint64_t n = 0;
    // Written i + 1 < len because len - 1 would wrap on empty data.
    for (size_t i = 0; i + 1 < len; i++)
        n += (data[i] == first) & (data[i + 1] == second);
    return n;
}

} // namespace

// External despite const, through the header's extern declaration.
const byte_kernel count_kernel_portable = {"portable", count_byte_before, count_pair};

} // namespace count
