// Times every counting kernel this CPU runs in the two places its bytes come
// from, beside a plain loop and the memory-read limit, measured in the same
// run:
//   ram  1 GiB in this process's memory (huge pages where offered), counted
//        once through in 4 MiB steps: every byte comes from memory
//   l2   one 256 KiB block counted again and again, 1 GiB in all: every byte
//        comes from the core's own cache
// Lines, seconds per GiB, best of REPS passes (7 unless told); in a pass the
// contenders take turns, 64 MiB each:
//   kernel=NAME          count_before of each usable kernel
//   loop=plain_avx512    one compare into a mask for the symbol, one for
//   loop=plain_avx2      0x1A, a popcount: the loop to beat (the widest
//                        vectors this CPU has)
//   limit=read           every byte read and nothing counted: OR of all the
//                        vectors, so no counting loop can be faster
//
//   kernels [REPS]
//
// A kernel's ram_vs_limit is the median over the passes of its RAM-resident
// time over the limit's in the same pass. The loop and the limit are x86's;
// elsewhere only the kernels are timed.
#include "count/kernels/byte_kernel.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HAVE_X86_LOOPS 1
#endif
#include <string_view>
#include <sys/mman.h>
#include <vector>

using namespace count;

namespace {

constexpr size_t gib = size_t{1} << 30;
constexpr size_t step = size_t{4} << 20;
constexpr size_t l2_block = size_t{256} << 10;
// A pass goes through its GiB in parts, the contenders taking turns.
constexpr size_t parts = 16;
constexpr size_t part_size = gib / parts;
constexpr uint8_t symbol = 'e';
constexpr uint8_t end_of_text = 0x1A;

// This thread's CPU time: the time other work on a shared machine takes the
// core away is not counted, the time spent waiting for memory is.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Text lines of lowercase words ending in CR LF, never a 0x1A.
void fill_text(uint8_t *data, size_t size) {
    uint32_t state = 12345;
    size_t line = 0;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245 + 12345;
        uint32_t r = (state >> 16) % 32;
        if (line > 60 && r < 4 && i + 1 < size) {
            data[i++] = '\r';
            data[i] = '\n';
            line = 0;
            continue;
        }
        data[i] = r < 6 ? ' ' : static_cast<uint8_t>('a' + r - 6);
        line++;
    }
}

using count_fn = uint64_t (*)(const uint8_t *, size_t);

#ifdef HAVE_X86_LOOPS
// The loop to beat: per vector, a mask of the symbol's bytes and one of
// 0x1A's; the first 0x1A ends the count.
__attribute__((target("avx512f,avx512bw,popcnt"))) uint64_t plain_avx512(const uint8_t *data,
                                                                         size_t len) {
    const __m512i wanted = _mm512_set1_epi8(static_cast<char>(symbol));
    const __m512i stopper = _mm512_set1_epi8(static_cast<char>(end_of_text));
    uint64_t n = 0;
    size_t i = 0;
    for (; len - i >= 64; i += 64) {
        __m512i v = _mm512_loadu_si512(data + i);
        __mmask64 hits = _mm512_cmpeq_epi8_mask(v, wanted);
        __mmask64 ends = _mm512_cmpeq_epi8_mask(v, stopper);
        if (ends != 0)
            return n + static_cast<uint64_t>(_mm_popcnt_u64(hits & ((ends & (~ends + 1)) - 1)));
        n += static_cast<uint64_t>(_mm_popcnt_u64(hits));
    }
    for (; i < len && data[i] != end_of_text; i++)
        n += data[i] == symbol;
    return n;
}

__attribute__((target("avx2,popcnt"))) uint64_t plain_avx2(const uint8_t *data, size_t len) {
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(symbol));
    const __m256i stopper = _mm256_set1_epi8(static_cast<char>(end_of_text));
    uint64_t n = 0;
    size_t i = 0;
    for (; len - i >= 32; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
        auto hits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, wanted)));
        auto ends = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, stopper)));
        if (ends != 0)
            return n + static_cast<uint64_t>(_mm_popcnt_u32(hits & ((ends & (~ends + 1)) - 1)));
        n += static_cast<uint64_t>(_mm_popcnt_u32(hits));
    }
    for (; i < len && data[i] != end_of_text; i++)
        n += data[i] == symbol;
    return n;
}

// Every byte read, nothing counted: four accumulators, so that the loads and
// not a chain of ORs set the pace. The result is kept so that the loop is.
__attribute__((target("avx512f"))) uint64_t read_avx512(const uint8_t *data, size_t len) {
    __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
    for (size_t i = 0; i + 256 <= len; i += 256) {
        a = _mm512_or_si512(a, _mm512_loadu_si512(data + i));
        b = _mm512_or_si512(b, _mm512_loadu_si512(data + i + 64));
        c = _mm512_or_si512(c, _mm512_loadu_si512(data + i + 128));
        d = _mm512_or_si512(d, _mm512_loadu_si512(data + i + 192));
    }
    __m512i all = _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d));
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, all);
    return lanes[0] | lanes[1] | lanes[2] | lanes[3] | lanes[4] | lanes[5] | lanes[6] | lanes[7];
}

__attribute__((target("avx2"))) uint64_t read_avx2(const uint8_t *data, size_t len) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (size_t i = 0; i + 128 <= len; i += 128) {
        const auto *at = reinterpret_cast<const __m256i *>(data + i);
        a = _mm256_or_si256(a, _mm256_loadu_si256(at));
        b = _mm256_or_si256(b, _mm256_loadu_si256(at + 1));
        c = _mm256_or_si256(c, _mm256_loadu_si256(at + 2));
        d = _mm256_or_si256(d, _mm256_loadu_si256(at + 3));
    }
    __m256i all = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    return static_cast<uint64_t>(_mm256_extract_epi64(all, 0) | _mm256_extract_epi64(all, 1) |
                                 _mm256_extract_epi64(all, 2) | _mm256_extract_epi64(all, 3));
}
#endif

struct contender {
    const char *kind; // kernel, loop or limit
    const char *name;
    const byte_kernel *kernel; // or else loop
    count_fn loop;
    std::vector<double> ram_s{}; // per pass, s per GiB
    std::vector<double> l2_s{};
    uint64_t ram_count = 0;
};

uint64_t run(const contender &c, const uint8_t *data, size_t size) {
    if (c.loop)
        return c.loop(data, size);
    return c.kernel->count_before({data, size}, symbol, end_of_text).hits;
}

// One pass over 1 GiB from memory, in turns of one 64 MiB part each: at any
// moment every contender counts a different part, so that the others'
// traffic on the shared machine falls on all alike, and a part is never
// still in the cache from the contender before. Adds each one's seconds.
void ram_pass(std::vector<contender> &all, const uint8_t *data) {
    std::vector<double> took(all.size(), 0);
    std::vector<uint64_t> counted(all.size(), 0);
    for (size_t turn = 0; turn < parts; turn++) {
        for (size_t k = 0; k < all.size(); k++) {
            const uint8_t *part = data + (turn + k * 5) % parts * part_size;
            double start = now_s();
            for (size_t at = 0; at < part_size; at += step)
                counted[k] += run(all[k], part + at, step);
            took[k] += now_s() - start;
        }
    }
    for (size_t k = 0; k < all.size(); k++) {
        all[k].ram_s.push_back(took[k]);
        all[k].ram_count = counted[k];
    }
}

// The same from one 256 KiB block, 64 MiB of it a turn.
void l2_pass(std::vector<contender> &all, const uint8_t *block) {
    std::vector<double> took(all.size(), 0);
    volatile uint64_t sink = 0;
    for (size_t turn = 0; turn < parts; turn++) {
        for (size_t k = 0; k < all.size(); k++) {
            double start = now_s();
            for (size_t done = 0; done < part_size; done += l2_block)
                sink = sink + run(all[k], block, l2_block);
            took[k] += now_s() - start;
        }
    }
    for (size_t k = 0; k < all.size(); k++)
        all[k].l2_s.push_back(took[k]);
}

double best(std::vector<double> v) {
    return *std::min_element(v.begin(), v.end());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int reps = argc > 1 ? atoi(argv[1]) : 7;
    if (reps < 1) {
        fprintf(stderr, "usage: kernels [REPS]\n");
        return 2;
    }
    void *got = mmap(nullptr, gib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    madvise(got, gib, MADV_HUGEPAGE);
    auto *data = static_cast<uint8_t *>(got);
    fill_text(data, gib);
    auto *block = static_cast<uint8_t *>(aligned_alloc(64, l2_block));
    fill_text(block, l2_block);

    std::vector<contender> all;
    for (const byte_kernel *k : usable_kernels())
        all.push_back({"kernel", k->name, k, nullptr});
#ifdef HAVE_X86_LOOPS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw")) {
        all.push_back({"loop", "plain_avx512", nullptr, plain_avx512});
        all.push_back({"limit", "read_avx512", nullptr, read_avx512});
    } else if (__builtin_cpu_supports("avx2")) {
        all.push_back({"loop", "plain_avx2", nullptr, plain_avx2});
        all.push_back({"limit", "read_avx2", nullptr, read_avx2});
    }
#endif
    for (int r = 0; r < reps; r++) {
        ram_pass(all, data);
        l2_pass(all, block);
    }
    const contender &limit = all.back();       // the last kernel where there is no limit
    uint64_t expected = all.front().ram_count; // the portable kernel's
    for (const contender &c : all) {
        printf("%s=%s ram_s_per_gib=%.4f ram_median=%.4f l2_s_per_gib=%.4f l2_median=%.4f", c.kind,
               c.name, best(c.ram_s), median(c.ram_s), best(c.l2_s), median(c.l2_s));
        if (&c != &limit) {
            // Each pass against the limit's in the same pass.
            std::vector<double> ratio;
            for (size_t p = 0; p < c.ram_s.size(); p++)
                ratio.push_back(c.ram_s[p] / limit.ram_s[p]);
            printf(" ram_vs_limit=%.2f", median(ratio));
            if (c.ram_count != expected)
                printf(" WRONG_COUNT=%" PRIu64 "_not_%" PRIu64, c.ram_count, expected);
        }
        printf("\n");
    }
    return 0;
}
