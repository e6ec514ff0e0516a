// Compiled with -mavx2 only.
#include "count/kernels/byte_kernel.h"
#include "simd_entry.h"

#include <immintrin.h>

namespace count {

namespace {

// Four vectors a step: their compares with the value are added before they
// are counted, and the stop is looked for once a step, so that a step costs
// few instructions beside its loads. Byte lanes count down from zero, by at
// most 2 a step; they are summed before they can wrap.
constexpr size_t step_bytes = 128;
constexpr size_t steps_per_sum = 127;
// The pair count's lanes gain at most 1 a round.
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
    // A step that holds the stop byte is left to the byte loop below.
    while (!stopped && len - i >= step_bytes) {
        __m256i lanes0 = _mm256_setzero_si256();
        __m256i lanes1 = _mm256_setzero_si256();
        for (size_t s = 0; s < steps_per_sum && len - i >= step_bytes; s++, i += step_bytes) {
            const auto *at = reinterpret_cast<const __m256i *>(data + i);
            __m256i v0 = _mm256_loadu_si256(at);
            __m256i v1 = _mm256_loadu_si256(at + 1);
            __m256i v2 = _mm256_loadu_si256(at + 2);
            __m256i v3 = _mm256_loadu_si256(at + 3);
            __m256i ends = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(v0, stopper), _mm256_cmpeq_epi8(v1, stopper)),
                _mm256_or_si256(_mm256_cmpeq_epi8(v2, stopper), _mm256_cmpeq_epi8(v3, stopper)));
            if (!_mm256_testz_si256(ends, ends)) {
                stopped = true;
                break;
            }
            lanes0 = _mm256_sub_epi8(lanes0, _mm256_add_epi8(_mm256_cmpeq_epi8(v0, wanted),
                                                             _mm256_cmpeq_epi8(v1, wanted)));
            lanes1 = _mm256_sub_epi8(lanes1, _mm256_add_epi8(_mm256_cmpeq_epi8(v2, wanted),
                                                             _mm256_cmpeq_epi8(v3, wanted)));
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

extern const byte_kernel count_kernel_avx2 = {"avx2", count_byte_before, count_pair};

} // namespace count
