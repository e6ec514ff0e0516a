#include "count/counter.h"

#include "count/text_rules.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/thread.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>

namespace count {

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

// Files from this size whose start is not in memory yet are counted through
// a read-only mapping: from disk that was as fast as reading or faster, the
// count holds no buffer of its own, and what the system reads for it lands
// in 2 MiB pages. Files already in memory are read, copy and all: where the
// file cache holds them in smaller pages, as it does files just written,
// every 4 KiB of a mapping costs a TLB miss, and on the development machine
// that made mapped counts 7 to 10 times slower than the copy
// (bench/RESULTS.md, "Counting through a mapping").
constexpr int64_t mapped_file = 64 * 1024 * 1024;

// A mapped count looks at the watch once a step.
constexpr size_t mapped_step = 4 * 1024 * 1024;

// How soon a count notices that its client has gone.
constexpr int64_t watch_every_ms = 100;

// Feeds the file to the count block by block until its size at opening, a
// read error, an early end, or a watch that says nobody waits any more.
// An empty error when the count is whole.
std::error_code count_into(const os::input_file &file, std::span<uint8_t> block, count_watch watch,
                           text_count &tc) {
    os::result<size_t> got = size_t{0};
    int64_t total = 0;
    int64_t next_watch_ms = os::clock_ms() + watch_every_ms;
    while (!tc.ended() && (got = file.read(block)) && *got > 0) {
        // A file is counted as it was at opening: what was added since is
        // left out, as a mapped count leaves it out. Files under /proc say
        // 0 and come a page at a time: they are read to the end.
        auto n = static_cast<int64_t>(*got);
        if (file.size() > 0 && total + n > file.size())
            n = file.size() - total;
        tc.feed(block.first(static_cast<size_t>(n)));
        total += n;
        if (file.size() > 0 && total == file.size())
            break;
        // A look at the clock costs nothing next to a block's count.
        if (os::clock_ms() >= next_watch_ms) {
            if (!watch())
                return count_failure::abandoned;
            next_watch_ms = os::clock_ms() + watch_every_ms;
        }
    }
    if (tc.ended())
        return {};
    // Files that only look regular (a namespace's handle) fail their first
    // read so: they are no files to count, as if they had not opened.
    if (!got && total == 0 && got.error() == std::errc::invalid_argument)
        return count_failure::cannot_open;
    // A count of part of the file would be a wrong answer given as right:
    // a failed read, or an end before the size at opening (the file was cut
    // short under the count, as copy-and-truncate log rotation does).
    if (!got || (file.size() > 0 && total < file.size()))
        return count_failure::cannot_read;
    return {};
}

os::file_view map_window(const os::input_file &file, int64_t offset) {
    return file.map(offset, static_cast<size_t>(std::min<int64_t>(
                                file.size() - offset, static_cast<int64_t>(os::view_limit()))));
}

// The first window of a file to be counted through a mapping, or an empty view
// when it is to be read.
os::file_view first_window_to_map(const os::input_file &file) {
    if (file.size() < mapped_file)
        return {};
    os::file_view view = map_window(file, 0);
    if (view && os::in_memory(view.bytes().first(std::min(view.bytes().size(), mapped_step))))
        return {};
    return view;
}

// Counts the file as it was at opening, window by window from first (the
// window at offset 0): a file that grows meanwhile is counted up to that
// size, and one cut short under the count gives cannot_read.
std::error_code count_mapped(const os::input_file &file, os::file_view first, count_watch watch,
                             text_count &tc) {
    int64_t next_watch_ms = os::clock_ms() + watch_every_ms;
    for (int64_t offset = 0; offset < file.size() && !tc.ended();) {
        os::file_view view = offset == 0 ? std::move(first) : map_window(file, offset);
        if (!view)
            return count_failure::cannot_read;
        std::span<const uint8_t> bytes = view.bytes();
        for (size_t at = 0; at < bytes.size() && !tc.ended(); at += mapped_step) {
            std::span<const uint8_t> part =
                bytes.subspan(at, std::min(mapped_step, bytes.size() - at));
            if (!os::read_view(part, [&] { tc.feed(part); }))
                return count_failure::cannot_read;
            if (os::clock_ms() >= next_watch_ms) {
                if (!watch())
                    return count_failure::abandoned;
                next_watch_ms = os::clock_ms() + watch_every_ms;
            }
        }
        offset += static_cast<int64_t>(bytes.size());
    }
    return {};
}

} // namespace

count_result count_symbol(cstring_view path, uint8_t symbol, count_watch watch) {
    os::result<os::input_file> opened = os::input_file::open_regular(path);
    if (!opened) {
        // Missing, forbidden, or not a regular file (file_error::not_regular):
        // there is no such file to count.
        if (!os::out_of_resources(opened.error()))
            return count_failure::cannot_open;
        return opened.error();
    }
    os::input_file file = *std::move(opened);
    text_count tc(symbol, count_kernel_best());
    std::error_code failure;
    // The one place that chooses how a file is read. Most files asked about
    // are small: they are read on the stack, which spares the allocator a
    // large block per count.
    os::file_view first;
    if (file.size() >= 0 && file.size() < small_file_size) {
        std::array<uint8_t, static_cast<size_t>(small_file_size)> block;
        failure = count_into(file, block, watch, tc);
    } else if ((first = first_window_to_map(file))) {
        failure = count_mapped(file, std::move(first), watch, tc);
    } else if (file.size() >= large_file) {
        std::unique_ptr<uint8_t, os::huge_deleter> block(
            static_cast<uint8_t *>(os::alloc_huge(large_block)));
        if (!block)
            return count_failure::cannot_read;
        failure = count_into(file, {block.get(), large_block}, watch, tc);
    } else {
        std::unique_ptr<uint8_t, os::aligned_deleter> block(
            static_cast<uint8_t *>(os::alloc_aligned(read_block)));
        if (!block)
            return count_failure::cannot_read;
        failure = count_into(file, {block.get(), read_block}, watch, tc);
    }
    if (failure)
        return failure;
    return tc.count();
}

namespace {

class count_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "count"; }
    std::string message(int code) const override {
        switch (static_cast<count_failure>(code)) {
        case count_failure::cannot_open:
            return "no such file to count";
        case count_failure::cannot_read:
            return "the file could not be read to its end";
        case count_failure::abandoned:
            return "nobody waits for the count any more";
        }
        return "count error " + std::to_string(code);
    }
};

} // namespace

const std::error_category &count_category() {
    static const count_errors category;
    return category;
}

count_failure failure_of(std::error_code error) {
    if (error.category() == count_category())
        return static_cast<count_failure>(error.value());
    return count_failure::cannot_read;
}

} // namespace count
