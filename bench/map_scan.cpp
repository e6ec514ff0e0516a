// Counts one byte value in a page-cached file the ways a counter could read
// it, best wall time of REPS each, interleaved round by round:
//   limit   the same bytes already in this process's memory (huge pages where
//           offered): the memory-read limit, no file involved
//   read    read() into a block of READ_KIB (256 unless told) in a huge page
//           where offered, as the server reads, counted after each read
//   map     a read-only shared mapping in windows of WINDOW_MIB, counted in
//           4 MiB steps
//   map+pop the same, each step's page tables filled first
//           (MADV_POPULATE_READ) instead of faulting them in
//
//   map_scan FILE [REPS] [WINDOW_MIB] [cold|warm] [READ_KIB]
//
// With cold, the file is dropped from memory (POSIX_FADV_DONTNEED, that file
// only) before every read and map; limit stays the count in memory.
// Mappings are advised as the server advises them (MADV_SEQUENTIAL,
// MADV_HUGEPAGE).
//
// Counting goes through text_count, as the server counts.
#include "count/text_rules.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace count;

namespace {

constexpr size_t step = 4u << 20;
constexpr uint8_t symbol = 'e';

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A 2 MiB-aligned block the system may back with one huge page, as the
// server's read block for large files.
uint8_t *huge_block() {
    void *at = mmap(nullptr, 4u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    auto aligned = (reinterpret_cast<uintptr_t>(at) + (2u << 20) - 1) & ~uintptr_t{(2u << 20) - 1};
    madvise(reinterpret_cast<void *>(aligned), 2u << 20, MADV_HUGEPAGE);
    memset(reinterpret_cast<void *>(aligned), 0, 2u << 20);
    return reinterpret_cast<uint8_t *>(aligned);
}

uint64_t count_read(int fd, size_t block_size) {
    static uint8_t *block = huge_block();
    text_count tc(symbol, fastest_kernel());
    lseek(fd, 0, SEEK_SET);
    ssize_t got;
    while (!tc.ended() && (got = read(fd, block, block_size)) > 0)
        tc.feed({block, static_cast<size_t>(got)});
    return tc.count();
}

uint64_t count_mapped(int fd, size_t size, size_t window, bool populate) {
    text_count tc(symbol, fastest_kernel());
    for (size_t offset = 0; offset < size && !tc.ended(); offset += window) {
        size_t length = std::min(window, size - offset);
        void *at = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
        if (at == MAP_FAILED) {
            perror("mmap");
            exit(1);
        }
        madvise(at, length, MADV_SEQUENTIAL);
        madvise(at, length, MADV_HUGEPAGE);
        auto *bytes = static_cast<const uint8_t *>(at);
        for (size_t s = 0; s < length && !tc.ended(); s += step) {
            size_t n = std::min(step, length - s);
            if (populate)
                madvise(const_cast<uint8_t *>(bytes + s), n, MADV_POPULATE_READ);
            tc.feed({bytes + s, n});
        }
        munmap(at, length);
    }
    return tc.count();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: map_scan FILE [REPS] [WINDOW_MIB] [cold|warm] [READ_KIB]\n");
        return 2;
    }
    int reps = argc > 2 ? atoi(argv[2]) : 7;
    size_t window = (argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 64) << 20;
    bool cold = argc > 4 && strcmp(argv[4], "cold") == 0;
    size_t read_kib = argc > 5 ? static_cast<size_t>(atoi(argv[5])) : 256;
    if (read_kib < 4 || read_kib > 2048) {
        fprintf(stderr, "map_scan: READ_KIB from 4 to 2048\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    auto size = static_cast<size_t>(st.st_size);
    // The limit: the file's bytes in anonymous memory, touched once before.
    size_t rounded = (size + (2u << 20) - 1) & ~size_t{(2u << 20) - 1};
    void *ram = mmap(nullptr, rounded ? rounded : 1, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    madvise(ram, rounded, MADV_HUGEPAGE);
    for (size_t at = 0; at < size;) {
        ssize_t got =
            pread(fd, static_cast<uint8_t *>(ram) + at, size - at, static_cast<off_t>(at));
        if (got <= 0)
            break;
        at += static_cast<size_t>(got);
    }
    const char *names[] = {"limit", "read", "map", "map+pop"};
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    uint64_t counts[4] = {};
    for (int r = 0; r < reps; r++) {
        for (int way = 0; way < 4; way++) {
            if (cold && way > 0) {
                fdatasync(fd);
                posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            }
            double t0 = now_s();
            if (way == 0) {
                text_count tc(symbol, fastest_kernel());
                for (size_t s = 0; s < size && !tc.ended(); s += step)
                    tc.feed({static_cast<const uint8_t *>(ram) + s, std::min(step, size - s)});
                counts[way] = tc.count();
            } else if (way == 1) {
                counts[way] = count_read(fd, read_kib << 10);
            } else {
                counts[way] = count_mapped(fd, size, window, way == 3);
            }
            best[way] = std::min(best[way], now_s() - t0);
        }
    }
    printf("size_mib=%.3f window_mib=%zu read_kib=%zu reps=%d",
           static_cast<double>(size) / (1 << 20), window >> 20, read_kib, reps);
    for (int way = 0; way < 4; way++)
        printf(" %s_s=%.5f", names[way], best[way]);
    printf(" map/read=%.3f map+pop/read=%.3f map/limit=%.3f\n", best[2] / best[1],
           best[3] / best[1], best[2] / best[0]);
    for (int way = 1; way < 4; way++)
        if (counts[way] != counts[0]) {
            fprintf(stderr, "%s counted %llu, limit %llu\n", names[way],
                    static_cast<unsigned long long>(counts[way]),
                    static_cast<unsigned long long>(counts[0]));
            return 1;
        }
    return 0;
}
