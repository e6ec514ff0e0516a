// Compiled with -mavx512f -mavx512bw only.
#include "count/kernels/count_kernel.h"
#include "count/kernels/simd_entry.h"

#include <immintrin.h>

namespace {

// Counts the hits of one 64-byte step; true when the step holds the stop.
inline bool count_step(__mmask64 hits, __mmask64 ends, size_t at, uint64_t *n, size_t *stop_at) {
    if (ends == 0) {
        *n += static_cast<uint64_t>(__builtin_popcountll(hits));
        return false;
    }
    // Only the hits below the lowest stop count.
    *n += static_cast<uint64_t>(__builtin_popcountll(hits & ((ends & (~ends + 1)) - 1)));
    *stop_at = at + static_cast<size_t>(__builtin_ctzll(ends));
    return true;
}

SIMD_ENTRY uint64_t count_byte_before(std::span<const uint8_t> bytes, uint8_t value, uint8_t stop,
                                      size_t *stop_at) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    const __m512i wanted = _mm512_set1_epi8(static_cast<char>(value));
    const __m512i stopper = _mm512_set1_epi8(static_cast<char>(stop));
    uint64_t n = 0;
    size_t i = 0;
    for (; len - i >= 64; i += 64) {
        __m512i v = _mm512_loadu_si512(data + i);
        if (count_step(_mm512_cmpeq_epi8_mask(v, wanted), _mm512_cmpeq_epi8_mask(v, stopper), i, &n,
                       stop_at))
            return n;
    }
    if (i < len) {
        __mmask64 tail = ~0ULL >> (64 - (len - i));
        __m512i v = _mm512_maskz_loadu_epi8(tail, data + i);
        if (count_step(_mm512_mask_cmpeq_epi8_mask(tail, v, wanted),
                       _mm512_mask_cmpeq_epi8_mask(tail, v, stopper), i, &n, stop_at))
            return n;
    }
    *stop_at = len;
    return n;
}

SIMD_ENTRY uint64_t count_pair(std::span<const uint8_t> bytes, uint8_t first, uint8_t second) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    const __m512i a = _mm512_set1_epi8(static_cast<char>(first));
    const __m512i b = _mm512_set1_epi8(static_cast<char>(second));
    uint64_t n = 0;
    size_t i = 0;
    for (; len - i >= 65; i += 64) {
        __m512i v0 = _mm512_loadu_si512(data + i);
        __m512i v1 = _mm512_loadu_si512(data + i + 1);
        __mmask64 hit = _mm512_cmpeq_epi8_mask(v0, a) & _mm512_cmpeq_epi8_mask(v1, b);
        n += static_cast<uint64_t>(__builtin_popcountll(hit));
    }
    for (; i + 1 < len; i++)
        n += (data[i] == first) & (data[i + 1] == second);
    return n;
}

} // namespace

extern const count_kernel count_kernel_avx512 = {"avx512bw", count_byte_before, count_pair};
