// Compiled with -mavx512f -mavx512bw only.
#include "count_kernel.h"
#include "simd_entry.h"

#include <immintrin.h>

namespace {

SIMD_ENTRY uint64_t count_byte(const uint8_t *data, size_t len, uint8_t value) {
    const __m512i wanted = _mm512_set1_epi8(static_cast<char>(value));
    uint64_t n = 0;
    size_t i = 0;
    for (; len - i >= 64; i += 64) {
        __m512i v = _mm512_loadu_si512(data + i);
        n += static_cast<uint64_t>(__builtin_popcountll(_mm512_cmpeq_epi8_mask(v, wanted)));
    }
    if (i < len) {
        __mmask64 tail = ~0ULL >> (64 - (len - i));
        __m512i v = _mm512_maskz_loadu_epi8(tail, data + i);
        n += static_cast<uint64_t>(
            __builtin_popcountll(_mm512_mask_cmpeq_epi8_mask(tail, v, wanted)));
    }
    return n;
}

SIMD_ENTRY uint64_t count_pair(const uint8_t *data, size_t len, uint8_t first, uint8_t second) {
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

extern const count_kernel count_kernel_avx512 = {"avx512bw", count_byte, count_pair};
