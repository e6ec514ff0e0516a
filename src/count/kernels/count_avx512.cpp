// Compiled with -mavx512f -mavx512bw only.
#include "count/kernels/byte_kernel.h"
#include "simd_entry.h"

#include <immintrin.h>

namespace count {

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

// Four vectors a step. Compares into mask registers are what limits a loop of
// one compare pair per vector, so whole steps are counted with plain vector
// arithmetic: a byte XOR value is 0 exactly for a hit, its minimum with 1
// counts the misses, and the stop is looked for once a step, in the minimum
// of the four vectors XOR stop. Each lane of a sum gains at most 2 a step.
constexpr size_t step_bytes = 256;
constexpr size_t steps_per_sum = 127;

// The byte lanes of a sum added into 64-bit lanes.
__m512i widen(__m512i lanes) {
    return _mm512_sad_epu8(lanes, _mm512_setzero_si512());
}

uint64_t total(__m512i wide) {
    alignas(64) uint64_t part[8];
    _mm512_store_si512(part, wide);
    return part[0] + part[1] + part[2] + part[3] + part[4] + part[5] + part[6] + part[7];
}

SIMD_ENTRY uint64_t count_byte_before(std::span<const uint8_t> bytes, uint8_t value, uint8_t stop,
                                      size_t *stop_at) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    const __m512i wanted = _mm512_set1_epi8(static_cast<char>(value));
    const __m512i stopper = _mm512_set1_epi8(static_cast<char>(stop));
    const __m512i one = _mm512_set1_epi8(1);
    __m512i misses = _mm512_setzero_si512();
    size_t i = 0;
    bool stop_ahead = false;
    while (!stop_ahead && len - i >= step_bytes) {
        __m512i misses0 = _mm512_setzero_si512();
        __m512i misses1 = _mm512_setzero_si512();
        for (size_t s = 0; s < steps_per_sum && len - i >= step_bytes; s++, i += step_bytes) {
            __m512i v0 = _mm512_loadu_si512(data + i);
            __m512i v1 = _mm512_loadu_si512(data + i + 64);
            __m512i v2 = _mm512_loadu_si512(data + i + 128);
            __m512i v3 = _mm512_loadu_si512(data + i + 192);
            __m512i ends = _mm512_min_epu8(
                _mm512_min_epu8(_mm512_xor_si512(v0, stopper), _mm512_xor_si512(v1, stopper)),
                _mm512_min_epu8(_mm512_xor_si512(v2, stopper), _mm512_xor_si512(v3, stopper)));
            // The step holding the stop is left to the loop below.
            if (_mm512_testn_epi8_mask(ends, ends) != 0) {
                stop_ahead = true;
                break;
            }
            misses0 = _mm512_add_epi8(
                misses0, _mm512_add_epi8(_mm512_min_epu8(_mm512_xor_si512(v0, wanted), one),
                                         _mm512_min_epu8(_mm512_xor_si512(v1, wanted), one)));
            misses1 = _mm512_add_epi8(
                misses1, _mm512_add_epi8(_mm512_min_epu8(_mm512_xor_si512(v2, wanted), one),
                                         _mm512_min_epu8(_mm512_xor_si512(v3, wanted), one)));
        }
        misses = _mm512_add_epi64(misses, _mm512_add_epi64(widen(misses0), widen(misses1)));
    }
    uint64_t n = i - total(misses);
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

extern const byte_kernel count_kernel_avx512 = {"avx512bw", count_byte_before, count_pair};

} // namespace count
