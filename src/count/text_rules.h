// Counting one byte value as a text-mode stream delivers the file: CR LF is
// read as LF, a lone CR stays, the first 0x1A ends the stream. Data may be fed
// in blocks of any size; the result does not depend on where they are cut.
#pragma once

#include "count/kernels/count_kernel.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct text_count {
    const count_kernel *kernel;
    uint64_t count;
    uint8_t symbol;
    bool last_was_cr; // the byte before the current block
    bool ended;       // 0x1A seen: nothing more is delivered
};

void text_count_start(text_count *tc, uint8_t symbol, const count_kernel *kernel);

void text_count_feed(text_count *tc, std::span<const uint8_t> data);
