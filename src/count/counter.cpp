#include "count/counter.h"

#include "count/text_rules.h"
#include "platform/platform.h"

#include <array>
#include <memory>
#include <span>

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

// Feeds the file to the count block by block until its end, a read error, or
// a watch that says nobody waits any more.
count_failure count_into(const os::input_file &file, std::span<uint8_t> block, count_watch watch,
                         text_count &tc) {
    long got = 0;
    int64_t total = 0;
    int64_t next_watch_ms = os::clock_ms() + watch_every_ms;
    while (!tc.ended() && (got = file.read(block)) > 0) {
        tc.feed(block.first(static_cast<size_t>(got)));
        total += got;
        // A short read that ends exactly at the size seen at opening is the
        // end of a file. Anywhere else only a read of nothing is: files under
        // /proc say 0 and come a page at a time, and a file may grow.
        if (file.size() > 0 && total == file.size() && static_cast<size_t>(got) < block.size())
            break;
        // A look at the clock costs nothing next to a block's count.
        if (os::clock_ms() >= next_watch_ms) {
            if (!watch.wanted(watch.context))
                return count_failure::abandoned;
            next_watch_ms = os::clock_ms() + watch_every_ms;
        }
    }
    // A count of part of the file would be a wrong answer given as right.
    return !tc.ended() && got < 0 ? count_failure::cannot_read : count_failure::none;
}

} // namespace

count_result count_symbol(const char *path, uint8_t symbol, count_watch watch) {
    os::input_file file = os::input_file::open_regular(path);
    if (!file) {
        int error = os::last_file_error();
        if (os::out_of_resources(error))
            return {0, count_failure::cannot_read, error};
        return {0, count_failure::cannot_open};
    }
    text_count tc(symbol, count_kernel_best());
    count_failure failure;
    // Most files asked about are small: they are read on the stack, which
    // spares the allocator a large block per count.
    if (file.size() >= 0 && file.size() < static_cast<int64_t>(small_file)) {
        std::array<uint8_t, small_file> block;
        failure = count_into(file, block, watch, tc);
    } else if (file.size() >= large_file) {
        std::unique_ptr<uint8_t, os::huge_deleter> block(
            static_cast<uint8_t *>(os::alloc_huge(large_block)));
        if (!block)
            return {0, count_failure::cannot_read};
        failure = count_into(file, {block.get(), large_block}, watch, tc);
    } else {
        std::unique_ptr<uint8_t, os::aligned_deleter> block(
            static_cast<uint8_t *>(os::alloc_aligned(read_block)));
        if (!block)
            return {0, count_failure::cannot_read};
        failure = count_into(file, {block.get(), read_block}, watch, tc);
    }
    return {failure == count_failure::none ? tc.count() : 0, failure};
}
