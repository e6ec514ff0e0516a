// Compiled with -msse2 only.
#include "count_kernel.h"
#include "simd_entry.h"

#include <emmintrin.h>

namespace {

// Byte lanes count down from zero; they are summed before they can wrap.
constexpr size_t rounds_per_sum = 255;

uint64_t sum_lanes(__m128i lanes) {
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

SIMD_ENTRY uint64_t count_byte(const uint8_t *data, size_t len, uint8_t value) {
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
    uint64_t n = 0;
    size_t i = 0;
    while (len - i >= 16) {
        __m128i lanes = _mm_setzero_si128();
        for (size_t r = 0; r < rounds_per_sum && len - i >= 16; r++, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, wanted));
        }
        n += sum_lanes(lanes);
    }
    for (; i < len; i++)
        n += data[i] == value;
    return n;
}

SIMD_ENTRY uint64_t count_pair(const uint8_t *data, size_t len, uint8_t first, uint8_t second) {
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

extern const count_kernel count_kernel_sse2 = {"sse2", count_byte, count_pair};
