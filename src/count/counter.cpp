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

// A count under way: what it has counted, and what it needs to take up its
// file again by name after giving it up.
struct count_run {
    cstring_view path;
    os::input_file file;
    // At the first opening: the count ends there whatever the file's size
    // when it is opened again.
    int64_t size;
    // Bytes of the file counted so far.
    int64_t done = 0;
    text_count tc;
    function_ref<watch_says()> watch;
    int64_t next_watch_ms = os::clock_ms() + watch_every_ms;
};

// Asks the watch once it is due. A look at the clock costs nothing next to a
// block's count.
watch_says look(count_run &run) {
    if (os::clock_ms() < run.next_watch_ms)
        return watch_says::go_on;
    watch_says says = run.watch();
    run.next_watch_ms = os::clock_ms() + watch_every_ms;
    // A count with nothing left to read gives its answer sooner than it
    // could give up its file and take it back.
    if (says == watch_says::release_file && (run.tc.ended() || run.done == run.size))
        return watch_says::go_on;
    return says;
}

// How a stretch of counting ended when it did not fail: the count is whole,
// or it gave up its file and waits to take it up again.
enum class stretch_end { whole, released };
using stretch = result<stretch_end>;

// Feeds the file to the count block by block from where it stands until its
// size at opening, a read error, an early end, or a watch that says nobody
// waits any more or (where may_release) that the file is to be given up.
stretch count_reads(count_run &run, std::span<uint8_t> block, bool may_release) {
    const os::input_file &file = run.file;
    os::result<size_t> got = size_t{0};
    while (!run.tc.ended() && (got = file.read(block)) && *got > 0) {
        // A file is counted as it was at opening: what was added since is
        // left out, as a mapped count leaves it out. Files under /proc say
        // 0 and come a page at a time: they are read to the end.
        auto n = static_cast<int64_t>(*got);
        if (run.size > 0 && run.done + n > run.size)
            n = run.size - run.done;
        run.tc.feed(block.first(static_cast<size_t>(n)));
        run.done += n;
        if (run.size > 0 && run.done == run.size)
            break;
        watch_says says = look(run);
        if (says == watch_says::stop)
            return count_failure::abandoned;
        if (says == watch_says::release_file && may_release)
            return stretch_end::released;
    }
    if (run.tc.ended())
        return stretch_end::whole;
    // Files that only look regular (a namespace's handle) fail their first
    // read so: they are no files to count, as if they had not opened.
    if (!got && run.done == 0 && got.error() == std::errc::invalid_argument)
        return count_failure::cannot_open;
    // A count of part of the file would be a wrong answer given as right:
    // a failed read, or an end before the size at opening (the file was cut
    // short under the count, as copy-and-truncate log rotation does).
    if (!got || (run.size > 0 && run.done < run.size))
        return count_failure::cannot_read;
    return stretch_end::whole;
}

// Counts with a block of the size that suits the file, which is freed when
// the stretch ends, so that a count that gives up its file holds no block.
stretch count_reads_in_block(count_run &run) {
    if (run.size >= large_file) {
        std::unique_ptr<uint8_t, os::huge_deleter> block(
            static_cast<uint8_t *>(os::alloc_huge(large_block)));
        if (!block)
            return count_failure::cannot_read;
        return count_reads(run, {block.get(), large_block}, true);
    }
    std::unique_ptr<uint8_t, os::aligned_deleter> block(
        static_cast<uint8_t *>(os::alloc_aligned(read_block)));
    if (!block)
        return count_failure::cannot_read;
    return count_reads(run, {block.get(), read_block}, true);
}

os::file_view map_window(const os::input_file &file, int64_t offset, int64_t size) {
    return file.map(offset, static_cast<size_t>(std::min<int64_t>(
                                size - offset, static_cast<int64_t>(os::view_limit()))));
}

// The first window of a file to be counted through a mapping, or an empty view
// when it is to be read.
os::file_view first_window_to_map(const os::input_file &file) {
    if (file.size() < mapped_file)
        return {};
    os::file_view view = map_window(file, 0, file.size());
    if (view && os::in_memory(view.bytes().first(std::min(view.bytes().size(), mapped_step))))
        return {};
    return view;
}

// Counts the file as it was at opening, window by window, from where the
// count stands: a file that grows meanwhile is counted up to that size, and
// one cut short under the count gives cannot_read. view is the window that
// holds that place, or empty. Windows begin at multiples of view_limit
// whether or not the count paused, so a count taken up again maps the window
// it was in anew and goes on from where it got to in it; the view is dropped
// when the file is given up.
stretch count_mapped(count_run &run, os::file_view &view) {
    while (run.done < run.size && !run.tc.ended()) {
        int64_t window_at = run.done - run.done % static_cast<int64_t>(os::view_limit());
        if (!view)
            view = map_window(run.file, window_at, run.size);
        if (!view)
            return count_failure::cannot_read;
        std::span<const uint8_t> bytes = view.bytes();
        for (auto at = static_cast<size_t>(run.done - window_at);
             at < bytes.size() && !run.tc.ended(); at += mapped_step) {
            std::span<const uint8_t> part =
                bytes.subspan(at, std::min(mapped_step, bytes.size() - at));
            if (!os::read_view(part, [&] { run.tc.feed(part); }))
                return count_failure::cannot_read;
            run.done += static_cast<int64_t>(part.size());
            watch_says says = look(run);
            if (says == watch_says::stop)
                return count_failure::abandoned;
            if (says == watch_says::release_file) {
                view = {};
                return stretch_end::released;
            }
        }
        view = {};
    }
    return stretch_end::whole;
}

// Gives up the file, waits for file_back, and opens the file again where the
// count stopped: it must be the file that was counted so far, and still hold
// what the count has yet to read there.
std::error_code release_and_take_back(count_run &run, function_ref<bool()> file_back) {
    // A file whose identity is not known could not be known again.
    os::result<os::file_identity> counted = run.file.identity();
    if (!counted)
        return count_failure::cannot_read;
    run.file = {};
    if (!file_back())
        return count_failure::abandoned;
    os::result<os::input_file> opened = os::input_file::open_regular(run.path);
    if (!opened)
        return count_failure::cannot_read;
    os::result<os::file_identity> now = opened->identity();
    if (!now || *now != *counted || opened->size() < run.done || !opened->seek(run.done))
        return count_failure::cannot_read;
    run.file = *std::move(opened);
    // The wait was no counting: the next look is a whole interval away.
    run.next_watch_ms = os::clock_ms() + watch_every_ms;
    return {};
}

// Counts stretch after stretch until the count is whole or fails, taking the
// file back after each stretch that gave it up.
std::error_code count_in_stretches(count_run &run, function_ref<stretch()> count_stretch,
                                   function_ref<bool()> file_back) {
    for (;;) {
        stretch s = count_stretch();
        if (!s)
            return s.error();
        if (*s == stretch_end::whole)
            return {};
        if (std::error_code failure = release_and_take_back(run, file_back))
            return failure;
    }
}

} // namespace

count_result count_symbol(cstring_view path, uint8_t symbol, function_ref<watch_says()> watch,
                          function_ref<bool()> file_back) {
    os::result<os::input_file> opened = os::input_file::open_regular(path);
    if (!opened) {
        // Missing, forbidden, or not a regular file (file_error::not_regular):
        // there is no such file to count.
        if (!os::out_of_resources(opened.error()))
            return count_failure::cannot_open;
        return opened.error();
    }
    int64_t size = opened->size();
    count_run run{path, *std::move(opened), size, 0, text_count(symbol, count_kernel_best()),
                  watch};
    std::error_code failure;
    // The one place that chooses how a file is read. Most files asked about
    // are small: they are read on the stack, which spares the allocator a
    // large block per count. One is read in a single block, long before the
    // watch is due: it keeps its file, and a release asked of it is taken
    // as go on.
    os::file_view view;
    if (size >= 0 && size < small_file_size) {
        std::array<uint8_t, static_cast<size_t>(small_file_size)> block;
        failure = count_reads(run, block, false).error();
    } else if ((view = first_window_to_map(run.file))) {
        failure = count_in_stretches(
            run, [&] { return count_mapped(run, view); }, file_back);
    } else {
        failure = count_in_stretches(
            run, [&] { return count_reads_in_block(run); }, file_back);
    }
    if (failure)
        return failure;
    return run.tc.count();
}

count_result count_symbol(cstring_view path, uint8_t symbol, count_watch watch) {
    auto says = [&] { return watch() ? watch_says::go_on : watch_says::stop; };
    // Never called: this watch never says release_file.
    auto no_file_back = [] { return false; };
    return count_symbol(path, symbol, says, no_file_back);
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
