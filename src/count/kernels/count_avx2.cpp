// Compiled with -mavx2 only.
#include "count/kernels/count_kernel.h"
#include "simd_entry.h"

#include <immintrin.h>

namespace {

// Byte lanes count down from zero; they are summed before they can wrap.
constexpr size_t rounds_per_sum = 255;

uint64_t sum_lanes(__m256i lanes) {
    __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si32(half)) +
           static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(half, 8)));
}

SIMD_ENTRY uint64_t count_byte_before(std::span<const uint8_t> bytes, uint8_t value, uint8_t stop,
                                      size_t *stop_at) {
    const uint8_t *data = bytes.data();
    size_t len = bytes.size();
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(value));
    const __m256i stopper = _mm256_set1_epi8(static_cast<char>(stop));
    uint64_t n = 0;
    size_t i = 0;
    bool stopped = false;
    // 64 bytes a round; a round that holds the stop byte is left to the
    // byte loop below.
    while (!stopped && len - i >= 64) {
        __m256i lanes0 = _mm256_setzero_si256();
        __m256i lanes1 = _mm256_setzero_si256();
        for (size_t r = 0; r < rounds_per_sum && len - i >= 64; r++, i += 64) {
            __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
            __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
            __m256i ends =
                _mm256_or_si256(_mm256_cmpeq_epi8(v0, stopper), _mm256_cmpeq_epi8(v1, stopper));
            if (!_mm256_testz_si256(ends, ends)) {
                stopped = true;
                break;
            }
            lanes0 = _mm256_sub_epi8(lanes0, _mm256_cmpeq_epi8(v0, wanted));
            lanes1 = _mm256_sub_epi8(lanes1, _mm256_cmpeq_epi8(v1, wanted));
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
    const __m256i a = _mm256_set1_epi8(static_cast<char>(first));
    const __m256i b = _mm256_set1_epi8(static_cast<char>(second));
    uint64_t n = 0;
    size_t i = 0;
    while (len - i >= 33) {
        __m256i lanes = _mm256_setzero_si256();
        for (size_t r = 0; r < rounds_per_sum && len - i >= 33; r++, i += 32) {
            __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
            __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 1));
            __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(v0, a), _mm256_cmpeq_epi8(v1, b));
            lanes = _mm256_sub_epi8(lanes, hit);
        }
        n += sum_lanes(lanes);
    }
    for (; i + 1 < len; i++)
        n += (data[i] == first) & (data[i + 1] == second);
    return n;
}

} // namespace

extern const count_kernel count_kernel_avx2 = {"avx2", count_byte_before, count_pair};
