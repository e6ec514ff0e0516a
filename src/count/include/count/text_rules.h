// Counting one byte value as a text-mode stream delivers the file: CR LF is
// read as LF, a lone CR stays, the first 0x1A ends the stream. Data may be fed
// in blocks of any size; the result does not depend on where they are cut.
#pragma once

#include "count/kernels/byte_kernel.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace count {

class text_count {
  public:
    text_count(uint8_t symbol, const byte_kernel *kernel) : kernel_(kernel), symbol_(symbol) {}

    // The next block of the file, right after the one fed before.
    void feed(std::span<const uint8_t> data);

    uint64_t count() const { return count_; }
    // 0x1A seen: nothing more is delivered, and feeding more changes nothing.
    bool ended() const { return ended_; }

  private:
    const byte_kernel *kernel_;
    uint64_t count_ = 0;
    uint8_t symbol_;
    bool last_was_cr_ = false; // the byte before the current block
    bool ended_ = false;
};

} // namespace count
