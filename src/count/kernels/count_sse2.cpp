// Compiled with -msse2 only.
#include "count/kernels/byte_kernel.h"
#include "simd_entry.h"

#include <emmintrin.h>

namespace count {

namespace {

// Four vectors a step: their compares with the value are added before they
// are counted, and the stop is looked for once a step, so that a step costs
// few instructions beside its loads. Byte lanes count down from zero, by at
// most 2 a step; they are summed before they can wrap.
constexpr size_t step_bytes = 64;
constexpr size_t steps_per_sum = 127;
// The pair count's lanes gain at most 1 a round.
constexpr size_t rounds_per_sum = 255;

uint64_t sum_lanes(__m128i lanes) {
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

SIMD_ENTRY uint64_t count_byte_before(std::span<const uint8_t> bytes, uint8_t value, uint8_t stop,
                                      size_t *stop_at) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
    const __m128i stopper = _mm_set1_epi8(static_cast<char>(stop));
    uint64_t n = 0;
    size_t i = 0;
    bool stopped = false;
    // A step that holds the stop byte is left to the byte loop below.
    while (!stopped && len - i >= step_bytes) {
        __m128i lanes0 = _mm_setzero_si128();
        __m128i lanes1 = _mm_setzero_si128();
        for (size_t s = 0; s < steps_per_sum && len - i >= step_bytes; s++, i += step_bytes) {
            const auto *at = reinterpret_cast<const __m128i *>(data + i);
            __m128i v0 = _mm_loadu_si128(at);
            __m128i v1 = _mm_loadu_si128(at + 1);
            __m128i v2 = _mm_loadu_si128(at + 2);
            __m128i v3 = _mm_loadu_si128(at + 3);
            __m128i ends = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v0, stopper), _mm_cmpeq_epi8(v1, stopper)),
                _mm_or_si128(_mm_cmpeq_epi8(v2, stopper), _mm_cmpeq_epi8(v3, stopper)));
            if (_mm_movemask_epi8(ends) != 0) {
                stopped = true;
                break;
            }
            lanes0 = _mm_sub_epi8(
                lanes0, _mm_add_epi8(_mm_cmpeq_epi8(v0, wanted), _mm_cmpeq_epi8(v1, wanted)));
            lanes1 = _mm_sub_epi8(
                lanes1, _mm_add_epi8(_mm_cmpeq_epi8(v2, wanted), _mm_cmpeq_epi8(v3, wanted)));
        }
        n += sum_lanes(lanes0) + sum_lanes(lanes1);
    }
    for (; i < len && data[i] != stop; i++)
        n += data[i] == value;
    *stop_at = i;
    return n;
}

SIMD_ENTRY uint64_t count_pair(std::span<const uint8_t> bytes, uint8_t first, uint8_t second) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    const __m128i a = _mm_set1_epi8(static_cast<char>(first));
    const __m128i b = _mm_set1_epi8(static_cast<char>(second));
    uint64_t n = 0;
    size_t i = 0;
    while (len - i >= 17) {
        __m128i lanes = _mm_setzero_si128();
        for (size_t r = 0; r < rounds_per_sum && len - i >= 17; r++, i += 16) {
            __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
            __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 1));
            __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(v0, a), _mm_cmpeq_epi8(v1, b));
            lanes = _mm_sub_epi8(lanes, hit);
        }
        n += sum_lanes(lanes);
    }
    for (; i + 1 < len; i++)
        n += (data[i] == first) & (data[i + 1] == second);
    return n;
}

} // namespace

extern const byte_kernel count_kernel_sse2 = {"sse2", count_byte_before, count_pair};

} // namespace count
