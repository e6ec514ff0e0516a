#include "counter.h"

#include "log.h"
#include "platform/platform.h"
#include "text_rules.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Large enough that each read is cheap next to the counting, small enough to
// stay in the core's cache while it is counted.
constexpr size_t read_block = 256 * 1024;

// Files from this size are read in larger blocks held in a huge page where
// the system offers one. Where a system call is dear (page-table isolation
// without PCID flushes the TLB on every one), 1 GiB cached counts fastest
// in 512 KiB reads, and a block of 4 KiB pages costs a TLB miss per page in
// the copy and again in the count. A fresh huge page costs about 0.1 ms to
// fault in and clear, while the heap block is often reused from count to
// count: below 64 MiB that is as fast or faster.
constexpr int64_t large_file = 64 * 1024 * 1024;
constexpr size_t large_block = 512 * 1024;

// Small enough for a client thread's stack.
constexpr size_t small_file = 16 * 1024;

// How soon a count notices that its client has gone.
constexpr int64_t watch_every_ms = 100;

} // namespace

count_result count_symbol(const char *file_name, uint8_t symbol, count_watch watch) {
    input_file file;
    int64_t size = 0;
    if (file_open_read(file_name, &file, &size) != 0)
        return {0, count_failure::cannot_open};
    // Most files asked about are small: they are read on the stack, which
    // spares the allocator a large block per count.
    uint8_t small_block[small_file];
    bool small = size >= 0 && size < static_cast<int64_t>(small_file);
    bool large = size >= large_file;
    size_t block_size = small ? small_file : large ? large_block : read_block;
    void *allocated = small   ? nullptr
                      : large ? memory_alloc_huge(large_block)
                              : memory_alloc_aligned(read_block);
    auto *block = small ? small_block : static_cast<uint8_t *>(allocated);
    if (!block) {
        file_close(file);
        return {0, count_failure::cannot_read};
    }
    text_count tc;
    text_count_start(&tc, symbol, count_kernel_best());
    long got = 0;
    int64_t total = 0;
    bool abandoned = false;
    int64_t next_watch_ms = clock_ms() + watch_every_ms;
    while (!tc.ended && (got = file_read(file, block, block_size)) > 0) {
        text_count_feed(&tc, block, static_cast<size_t>(got));
        total += got;
        // A short read that ends exactly at the size seen at opening is the
        // end of a file. Anywhere else only a read of nothing is: files under
        // /proc say 0 and come a page at a time, and a file may grow.
        if (size > 0 && total == size && static_cast<size_t>(got) < block_size)
            break;
        // A look at the clock costs nothing next to a block's count.
        if (clock_ms() >= next_watch_ms) {
            if (!watch.wanted(watch.context)) {
                abandoned = true;
                break;
            }
            next_watch_ms = clock_ms() + watch_every_ms;
        }
    }
    if (large)
        memory_free_huge(allocated, large_block);
    else if (!small)
        memory_free_aligned(allocated);
    file_close(file);
    log_shown<99> name(file_name);
    if (abandoned) {
        log_line("(Server): file:%s, count abandoned: the client has gone\n", name.c_str());
        return {0, count_failure::abandoned};
    }
    if (!tc.ended && got < 0) {
        // A count of part of the file would be a wrong answer given as right.
        log_line("(Server)Can't read %s!\n", name.c_str());
        return {0, count_failure::cannot_read};
    }
    log_line("(Server): file:%s, symbols = %" PRIu64 "\n", name.c_str(), tc.count);
    return {tc.count, count_failure::none};
}
