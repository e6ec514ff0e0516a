#include "count/text_rules.h"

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

void text_count_feed(text_count *tc, std::span<const uint8_t> data) {
    if (tc->ended || data.empty())
        return;
    // The stream ends at the first 0x1A, so only what comes before it counts.
    size_t stop_at = data.size();
    uint64_t hits = tc->kernel->count_byte_before(data, tc->symbol, end_of_text, &stop_at);
    if (stop_at < data.size()) {
        data = data.first(stop_at);
        tc->ended = true;
        if (data.empty())
            return;
    }
    if (tc->symbol == cr) {
        // Every CR counts unless an LF follows it; a CR ending the previous
        // block was counted already and is taken back when this block opens
        // with its LF.
        tc->count += hits;
        tc->count -= tc->kernel->count_pair(data, cr, lf);
        if (tc->last_was_cr && data[0] == lf)
            tc->count--;
        tc->last_was_cr = data.back() == cr;
    } else {
        // An LF is delivered as itself whether or not a CR precedes it, and
        // no 0x1A comes before the end, so every other value is a plain count.
        tc->count += hits;
    }
}
