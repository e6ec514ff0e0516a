#include "text_rules.h"

#include <cstring>

namespace {
constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t end_of_text = 0x1A;
} // namespace

void text_count_start(text_count *tc, uint8_t symbol, const count_kernel *kernel) {
    tc->kernel = kernel;
    tc->count = 0;
    tc->symbol = symbol;
    tc->last_was_cr = false;
    tc->ended = false;
}

void text_count_feed(text_count *tc, const uint8_t *data, size_t len) {
    if (tc->ended || len == 0)
        return;
    if (const void *stop = memchr(data, end_of_text, len)) {
        len = static_cast<size_t>(static_cast<const uint8_t *>(stop) - data);
        tc->ended = true;
        if (len == 0)
            return;
    }
    if (tc->symbol == cr) {
        // Every CR counts unless an LF follows it; a CR ending the previous
        // block was counted already and is taken back when this block opens
        // with its LF.
        tc->count += tc->kernel->count_byte(data, len, cr);
        tc->count -= tc->kernel->count_pair(data, len, cr, lf);
        if (tc->last_was_cr && data[0] == lf)
            tc->count--;
        tc->last_was_cr = data[len - 1] == cr;
    } else {
        // An LF is delivered as itself whether or not a CR precedes it, and
        // 0x1A was cut off above, so every other value is a plain count.
        tc->count += tc->kernel->count_byte(data, len, tc->symbol);
    }
}
