#include "count/text_rules.h"

namespace count {

namespace {
constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t end_of_text = 0x1A;
} // namespace

void text_count::feed(std::span<const uint8_t> data) {
    if (ended_ || data.empty())
        return;
    // The stream ends at the first 0x1A, so only what comes before it counts.
    auto [hits, stop_at] = kernel_->count_before(data, symbol_, end_of_text);
    if (stop_at < data.size()) {
        data = data.first(stop_at);
        ended_ = true;
        if (data.empty())
            return;
    }
    if (symbol_ == cr) {
        // Every CR counts unless an LF follows it; a CR ending the previous
        // block was counted already and is taken back when this block opens
        // with its LF.
        count_ += hits;
        count_ -= kernel_->count_pair(data, cr, lf);
        if (last_was_cr_ && data[0] == lf)
            count_--;
        last_was_cr_ = data.back() == cr;
    } else {
        // An LF is delivered as itself whether or not a CR precedes it, and
        // no 0x1A comes before the end, so every other value is a plain count.
        count_ += hits;
    }
}

} // namespace count
