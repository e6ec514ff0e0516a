// Fuzz target: the text-stream counter with every kernel this CPU runs,
// against a byte-at-a-time reader of the same rules.
//
// Input: byte 0 the symbol; byte 1 how often the text is repeated (so that
// short inputs still reach the kernels' long-run paths and their lane sums);
// byte 2 where each block starts within a 64-byte line; byte 3 the number of
// cut lengths, then that many 16-bit cut lengths; the rest is the text. The
// blocks take the cut lengths in turn until the text is used up.
#include "count/kernels/byte_kernel.h"
#include "count/text_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace count;

namespace {

constexpr size_t header_size = 4;
constexpr int max_cuts = 8;
constexpr int max_repeat = 64;
constexpr int max_blocks = 256;

// What a text-mode stream delivers, one byte at a time.
uint64_t reference_count(const uint8_t *text, size_t len, uint8_t symbol) {
    uint64_t n = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = text[i];
        if (c == 0x1A)
            break;
        if (c == 0x0D && i + 1 < len && text[i + 1] == 0x0A)
            continue;
        n += c == symbol;
    }
    return n;
}

// Each block gets an allocation of its own that ends where the block ends,
// so a kernel reading one byte too far is caught.
uint64_t count_in_blocks(const uint8_t *text, size_t len, uint8_t symbol, const byte_kernel *kernel,
                         const size_t *cuts, int n_cuts, size_t misalign) {
    text_count tc(symbol, kernel);
    size_t from = 0;
    for (int next = 0; from < len; next++) {
        size_t part = len - from;
        // Past max_blocks the rest goes whole, so that zero cuts end too.
        if (n_cuts > 0 && next < max_blocks && cuts[next % n_cuts] < part)
            part = cuts[next % n_cuts];
        auto *room = static_cast<uint8_t *>(malloc(misalign + part + 1));
        if (!room)
            abort();
        uint8_t *block = room + 1 + misalign;
        if (part > 0)
            memcpy(block, text + from, part);
        tc.feed({block, part});
        free(room);
        from += part;
    }
    return tc.count();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header_size)
        return 0;
    uint8_t symbol = data[0];
    int repeat = 1 + data[1] % max_repeat;
    size_t misalign = data[2] % 64;
    int n_cuts = data[3] % (max_cuts + 1);
    data += header_size;
    size -= header_size;
    if (size < 2 * static_cast<size_t>(n_cuts))
        return 0;
    size_t cuts[max_cuts];
    for (int i = 0; i < n_cuts; i++)
        cuts[i] = static_cast<size_t>(data[2 * i]) | static_cast<size_t>(data[2 * i + 1]) << 8;
    data += 2 * n_cuts;
    size -= 2 * n_cuts;

    size_t len = size * static_cast<size_t>(repeat);
    auto *text = static_cast<uint8_t *>(malloc(len + 1));
    if (!text)
        abort();
    for (int r = 0; r < repeat; r++)
        memcpy(text + r * size, data, size);

    uint64_t expected = reference_count(text, len, symbol);
    for (const byte_kernel *kernel : usable_kernels()) {
        uint64_t got = count_in_blocks(text, len, symbol, kernel, cuts, n_cuts, misalign);
        if (got != expected) {
            fprintf(stderr, "kernel %s counts %llu of 0x%02X, a text stream delivers %llu\n",
                    kernel->name, static_cast<unsigned long long>(got), symbol,
                    static_cast<unsigned long long>(expected));
            abort();
        }
    }
    free(text);
    return 0;
}
