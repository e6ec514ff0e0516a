// How fast this machine copies a page-cached file out of the kernel with
// one thread and with several on disjoint ranges (pread), counting nothing.
// The ceiling for a server that reads the file, and the measurement behind
// splitting one large file between threads.
//
//   pread_scan FILE THREADS [REPS] [BLOCK_KIB]
//
// Prints the best wall time in seconds and the bandwidth. BLOCK_KIB (256
// unless told) is the size of each pread: the copy's best size depends on
// the machine's caches and on what a system call costs, so a reference taken
// from this tool is its best over a few sizes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_threads = 8;

struct range {
    int fd;
    size_t block_size;
    off_t from;
    off_t to;
    uint64_t checksum;
    bool failed;
};

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void *read_range(void *arg) {
    auto *r = static_cast<range *>(arg);
    size_t block_size = r->block_size;
    auto *block = static_cast<unsigned char *>(aligned_alloc(64, block_size));
    if (!block) {
        r->failed = true;
        return nullptr;
    }
    // One byte per cache line keeps the copy from being the only thing the
    // data ever sees, as a counter would touch it.
    for (off_t at = r->from; at < r->to;) {
        size_t want = static_cast<size_t>(std::min<off_t>(r->to - at, block_size));
        ssize_t got = pread(r->fd, block, want, at);
        if (got <= 0) {
            r->failed = got < 0;
            break;
        }
        for (ssize_t i = 0; i < got; i += 64)
            r->checksum += block[i];
        at += got;
    }
    free(block);
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: pread_scan FILE THREADS [REPS] [BLOCK_KIB]\n");
        return 2;
    }
    int threads = atoi(argv[2]);
    int reps = argc > 3 ? atoi(argv[3]) : 5;
    long block_kib = argc > 4 ? atol(argv[4]) : 256;
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || threads < 1 || threads > max_threads || reps < 1 ||
        reps > 100 || block_kib < 4 || block_kib > 65536) {
        fprintf(stderr, "pread_scan: cannot read %s\n", argv[1]);
        return 1;
    }
    int64_t best = INT64_MAX;
    uint64_t checksum = 0;
    for (int rep = 0; rep < reps; rep++) {
        range ranges[max_threads];
        pthread_t ids[max_threads];
        off_t share = st.st_size / threads;
        int64_t t0 = now_ns();
        for (int t = 0; t < threads; t++) {
            off_t to = t == threads - 1 ? st.st_size : share * (t + 1);
            ranges[t] = range{fd, static_cast<size_t>(block_kib) * 1024, share * t, to, 0, false};
            if (t > 0 && pthread_create(&ids[t], nullptr, read_range, &ranges[t]) != 0)
                ranges[t].failed = true;
        }
        read_range(&ranges[0]);
        for (int t = 1; t < threads; t++) {
            if (!ranges[t].failed)
                pthread_join(ids[t], nullptr);
        }
        int64_t took = now_ns() - t0;
        checksum = 0;
        for (int t = 0; t < threads; t++) {
            if (ranges[t].failed) {
                fprintf(stderr, "pread_scan: cannot read %s\n", argv[1]);
                return 1;
            }
            checksum += ranges[t].checksum;
        }
        best = std::min(best, took);
    }
    close(fd);
    printf("threads=%d block_kib=%ld best_s=%.6f gb_per_s=%.2f checksum=%llu\n", threads, block_kib,
           best / 1e9, static_cast<double>(st.st_size) / (best / 1e9) / 1e9,
           static_cast<unsigned long long>(checksum));
    return 0;
}
