#include "count/counter.h"

#include "count/text_rules.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/thread.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace count {

namespace {

// Large files are read in blocks that stay in the core's own cache between
// the copy into them and the count over them, with room beside them for the
// file cache's lines on their way through: half the core's second-level
// cache. Where that holds 1 MiB, 1 GiB in memory read and counted in 0.052 s
// in 512 KiB blocks, 0.058 s in 256 KiB and 0.053 s in 1 MiB; where it holds
// 512 KiB, 512 KiB blocks were 5 % slower than 128 KiB ones. Blocks smaller
// than 64 KiB would be all system calls, which are dear where page-table
// isolation flushes the TLB on each.
size_t large_block_size() {
    static const size_t size = [] {
        constexpr size_t unit = 64 * 1024;
        size_t cache = os::core_cache_size();
        if (cache == 0)
            return 8 * unit;
        return std::clamp(cache / 2 / unit * unit, unit, 16 * unit);
    }();
    return size;
}

// Smaller files are read in a heap block that the allocator keeps from count
// to count: no larger than this, which it serves from its heap, and no larger
// than a large file's block.
size_t read_block_size() {
    return std::min<size_t>(256 * 1024, large_block_size());
}

// Files from this size are read in a block held in a huge page where the
// system offers one: a block of 4 KiB pages costs a TLB miss per page in the
// copy and again in the count, and where a system call is dear (page-table
// isolation without PCID flushes the TLB on every one) that is most of the
// difference. A fresh huge page costs about 0.1 ms to fault in and clear,
// while the heap block is often reused from count to count: below 64 MiB
// that is as fast or faster.
constexpr int64_t large_file = 64 * 1024 * 1024;

// Files from this size may be counted through a read-only mapping. Those
// whose start is not in memory yet always are: from disk that was as fast
// as reading or faster, the count holds no buffer of its own, and what the
// system reads for it lands in 2 MiB pages. Those already in memory are
// counted by the route a route_choice measured faster on this machine
// (route_choice.h).
constexpr int64_t mapped_file = 64 * 1024 * 1024;

// A mapped count looks at the watch once a step.
constexpr size_t mapped_step = 4 * 1024 * 1024;

constexpr double gib = 1024.0 * 1024 * 1024;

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
    // The caller's, for the stretch under way.
    function_ref<watch_says()> *watch = nullptr;
    int64_t next_watch_ms = os::clock_ms() + watch_every_ms;
};

// Asks the watch once it is due. A look at the clock costs nothing next to a
// block's count.
watch_says look(count_run &run) {
    if (os::clock_ms() < run.next_watch_ms)
        return watch_says::go_on;
    watch_says says = (*run.watch)();
    run.next_watch_ms = os::clock_ms() + watch_every_ms;
    // A count with nothing left to read gives its answer sooner than it
    // could give up its file, or its turn, and take it back.
    if ((says == watch_says::release_file || says == watch_says::pause) &&
        (run.tc.ended() || run.done == run.size))
        return watch_says::go_on;
    return says;
}

// How a stretch of counting ended when it did not fail: the count is whole,
// or it gave up its file and waits to take it up again, or it paused with
// its file.
enum class stretch_end { whole, released, paused };
using stretch = result<stretch_end>;

// Feeds the file to the count block by block from where it stands until its
// size at opening, a read error, an early end, or a watch that says nobody
// waits any more or (where may_release) that the count is to pause or give
// its file up.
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
            return failure::abandoned;
        if (says == watch_says::release_file && may_release)
            return stretch_end::released;
        if (says == watch_says::pause && may_release)
            return stretch_end::paused;
    }
    if (run.tc.ended())
        return stretch_end::whole;
    // Files that only look regular (a namespace's handle) fail their first
    // read so: they are no files to count, as if they had not opened.
    if (!got && run.done == 0 && got.error() == std::errc::invalid_argument)
        return failure::cannot_open;
    // A count of part of the file would be a wrong answer given as right:
    // a failed read, or an end before the size at opening (the file was cut
    // short under the count, as copy-and-truncate log rotation does).
    if (!got || (run.size > 0 && run.done < run.size))
        return failure::cannot_read;
    return stretch_end::whole;
}

// Counts with a block of the size that suits the file, which is freed when
// the stretch ends, so that a count that gives up its file holds no block.
stretch count_reads_in_block(count_run &run) {
    if (run.size >= large_file) {
        size_t size = large_block_size();
        std::unique_ptr<uint8_t, os::huge_deleter> block(
            static_cast<uint8_t *>(os::alloc_huge(size)));
        if (!block)
            return failure::cannot_read;
        return count_reads(run, {block.get(), size}, true);
    }
    size_t size = read_block_size();
    std::unique_ptr<uint8_t, os::aligned_deleter> block(
        static_cast<uint8_t *>(os::alloc_aligned(size)));
    if (!block)
        return failure::cannot_read;
    return count_reads(run, {block.get(), size}, true);
}

os::file_view map_window(const os::input_file &file, int64_t offset, int64_t size) {
    return file.map(offset, static_cast<size_t>(std::min<int64_t>(
                                size - offset, static_cast<int64_t>(os::view_limit()))));
}

// The time stretches of counting took, less the slowest stretch's (by its
// pace): one stretch that fell in another process's time slice says
// nothing of the route.
struct stretch_times {
    int64_t bytes = 0;
    int64_t ns = 0;
    int64_t slowest_bytes = 0;
    int64_t slowest_ns = 0;

    void add(int64_t stretch_bytes, int64_t stretch_ns) {
        bytes += stretch_bytes;
        ns += stretch_ns;
        // Slower by pace: stretch_ns / stretch_bytes > slowest_ns / slowest_bytes.
        if (slowest_bytes == 0 ||
            static_cast<double>(stretch_ns) * static_cast<double>(slowest_bytes) >
                static_cast<double>(slowest_ns) * static_cast<double>(stretch_bytes)) {
            slowest_bytes = stretch_bytes;
            slowest_ns = stretch_ns;
        }
    }
    int64_t judged_bytes() const { return bytes - slowest_bytes; }
    int64_t judged_ns() const { return ns - slowest_ns; }
    double s_per_gib() const {
        return judged_bytes() > 0 ? static_cast<double>(judged_ns()) * 1e-9 * gib /
                                        static_cast<double>(judged_bytes())
                                  : 0;
    }
};

// How a count through a mapping watches its own pace, where it has a read
// speed to hold it to.
struct mapped_pace {
    route_choice &routes;
    // Seconds per GiB: steps slower than this are slow. 0: none is.
    double slow_s_per_gib;
    stretch_times times;
    // The last few steps, one bit each, set for a slow one.
    unsigned recent_slow = 0;
};

// A mapped count reads the rest of its file once two of its last three
// steps were slow: one alone may have fallen in another process's time
// slice, while a file held in small pages in places (its start, as read
// ahead from disk, or what was written last) maps slowly step after step.
constexpr unsigned recent_steps = 0b111;
constexpr int slow_among_recent = 2;
// Steps shorter than this (a file's last) take too little time to judge.
constexpr size_t judged_step = 1024 * 1024;

// Ends a mapped stretch when the count goes on by reading instead: the
// mapping proved slow for this file.
enum class mapped_end { whole, released, paused, too_slow };

// Counts the file as it was at opening, window by window, from where the
// count stands: a file that grows meanwhile is counted up to that size, and
// one cut short under the count gives cannot_read. view is the window that
// holds that place, or empty. Windows begin at multiples of view_limit
// whether or not the count paused, so a count taken up again maps the window
// it was in anew and goes on from where it got to in it; the view is dropped
// when the file is given up, or when pace finds the mapping too slow.
result<mapped_end> count_mapped(count_run &run, os::file_view &view, mapped_pace *pace) {
    while (run.done < run.size && !run.tc.ended()) {
        int64_t window_at = run.done - run.done % static_cast<int64_t>(os::view_limit());
        if (!view)
            view = map_window(run.file, window_at, run.size);
        if (!view)
            return failure::cannot_read;
        std::span<const uint8_t> bytes = view.bytes();
        for (auto at = static_cast<size_t>(run.done - window_at);
             at < bytes.size() && !run.tc.ended(); at += mapped_step) {
            std::span<const uint8_t> part =
                bytes.subspan(at, std::min(mapped_step, bytes.size() - at));
            int64_t started = pace ? os::clock_ns() : 0;
            if (!os::read_view(part, [&] { run.tc.feed(part); }))
                return failure::cannot_read;
            run.done += static_cast<int64_t>(part.size());
            if (pace) {
                int64_t took = pace->routes.timed(route::mapped, os::clock_ns() - started);
                pace->times.add(static_cast<int64_t>(part.size()), took);
                bool slow = pace->slow_s_per_gib > 0 && part.size() >= judged_step &&
                            static_cast<double>(took) * 1e-9 * gib >
                                pace->slow_s_per_gib * static_cast<double>(part.size());
                pace->recent_slow = (pace->recent_slow << 1 | (slow ? 1 : 0)) & recent_steps;
                if (std::popcount(pace->recent_slow) >= slow_among_recent && run.done < run.size) {
                    view = {};
                    return mapped_end::too_slow;
                }
            }
            watch_says says = look(run);
            if (says == watch_says::stop)
                return failure::abandoned;
            if (says == watch_says::release_file) {
                view = {};
                return mapped_end::released;
            }
            // The view is kept, with the file.
            if (says == watch_says::pause)
                return mapped_end::paused;
        }
        view = {};
    }
    return mapped_end::whole;
}

stretch as_stretch(mapped_end end) {
    switch (end) {
    case mapped_end::whole:
        return stretch_end::whole;
    case mapped_end::paused:
        return stretch_end::paused;
    case mapped_end::released:
    case mapped_end::too_slow:
        break;
    }
    return stretch_end::released;
}

// A mapped stretch as a stretch, where pace never gives up the mapping.
stretch count_mapped_stretch(count_run &run, os::file_view &view) {
    result<mapped_end> end = count_mapped(run, view, nullptr);
    if (!end)
        return end.error();
    return as_stretch(*end);
}

// Reads and counts the file from run.done, where its position stands, up to
// until, within its size at opening: a file that ends before was cut short.
stretch read_until(count_run &run, std::span<uint8_t> block, int64_t until) {
    while (run.done < until && !run.tc.ended()) {
        size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(block.size()), until - run.done));
        os::result<size_t> got = run.file.read(block.first(want));
        if (!got || *got == 0)
            return failure::cannot_read;
        run.tc.feed(block.first(*got));
        run.done += static_cast<int64_t>(*got);
    }
    return stretch_end::whole;
}

// Measures both routes on the file's first window, which it counts: by turns
// a piece through view and the next piece read into a block as the read
// route reads, each route timed over all its pieces but the slowest. The
// whole window, not a few pieces at its start, and every piece, not the
// fastest: the file cache holds the start of a file read from disk in small
// pages (its read-ahead began small), which map up to ten times slower than
// the 2 MiB pages further on, and a whole count pays for both. Speeds of 0
// when the text ended before every piece was counted: nothing measured.
result<route_speeds> measure_routes(count_run &run, const os::file_view &view,
                                    route_choice &routes) {
    // Whole 2 MiB pages of the file cache where it holds them so.
    const size_t piece = std::min<size_t>(2 * 1024 * 1024, os::view_limit() / 32);
    std::span<const uint8_t> bytes = view.bytes();
    const size_t turns = std::min<size_t>(16, bytes.size() / (2 * piece));
    if (turns == 0)
        return route_speeds{};
    size_t block_size = large_block_size();
    std::unique_ptr<uint8_t, os::huge_deleter> block(
        static_cast<uint8_t *>(os::alloc_huge(block_size)));
    if (!block)
        return failure::cannot_read;
    // The block's pages are faulted in now, not in the first read's time.
    std::fill_n(block.get(), block_size, uint8_t{0});
    stretch_times mapped;
    stretch_times read;
    const auto piece_bytes = static_cast<int64_t>(piece);
    for (size_t turn = 0; turn < turns; turn++) {
        if (run.tc.ended())
            return route_speeds{};
        std::span<const uint8_t> part = bytes.subspan(static_cast<size_t>(run.done), piece);
        int64_t started = os::clock_ns();
        if (!os::read_view(part, [&] { run.tc.feed(part); }))
            return failure::cannot_read;
        mapped.add(piece_bytes, routes.timed(route::mapped, os::clock_ns() - started));
        run.done += piece_bytes;
        if (run.tc.ended())
            return route_speeds{};
        if (!run.file.seek(run.done))
            return failure::cannot_read;
        started = os::clock_ns();
        stretch s = read_until(run, {block.get(), block_size}, run.done + piece_bytes);
        if (!s)
            return s.error();
        read.add(piece_bytes, routes.timed(route::read, os::clock_ns() - started));
    }
    if (read.judged_bytes() == 0)
        return route_speeds{};
    return route_speeds{mapped.s_per_gib(), read.s_per_gib()};
}

// How a count reads its file, chosen once, at opening.
enum class count_way {
    small,    // in one block on the stack: it keeps its file and never pauses
    mapped,   // through a mapping, window by window
    by_route, // its start is in memory: by the route the route_choice chooses
    reads,    // read into a block
};

} // namespace

// A file_count's own: what it has counted, how it reads, and what it needs to
// go on after a pause or a release.
struct job_state {
    job_state(cstring_view path, os::input_file file, int64_t size, uint8_t symbol,
              route_choice &routes)
        : run{path, std::move(file), size, 0, text_count(symbol, fastest_kernel())},
          routes(routes), pace{routes, 0, {}, 0} {}
    // The mapped steps' pace goes to the route's record however the count
    // ends, given up included.
    ~job_state() {
        if (pace.times.judged_bytes() > 0)
            routes.counted_mapped(pace.times.judged_bytes(), pace.times.judged_ns());
    }
    job_state(const job_state &) = delete;
    job_state &operator=(const job_state &) = delete;

    count_run run;
    route_choice &routes;
    count_way way = count_way::reads;
    // The window where a mapped count stands, or empty.
    os::file_view view;
    // By route: whether the plan is made (and measured, when asked), and
    // whether the count reads (the route chosen, or a mapping that proved
    // slow).
    bool planned = false;
    bool reading = false;
    mapped_pace pace;
    // What the file given up was, to know it again.
    std::optional<os::file_identity> counted;
};

namespace {

// Makes the route's plan, measuring both routes first when it asks: the
// measure counts the file's first window.
std::error_code plan_route(job_state &job) {
    count_run &run = job.run;
    route_choice &routes = job.routes;
    route_plan plan = routes.plan();
    if (plan.what == route_plan::kind::measure) {
        result<route_speeds> speeds = measure_routes(run, job.view, routes);
        if (!speeds || speeds->read_s_per_gib <= 0) {
            routes.measure_failed();
            if (!speeds)
                return speeds.error();
        } else {
            routes.measured(*speeds);
            if (routes.current().chosen == route::mapped)
                plan = {route_plan::kind::mapped,
                        speeds->read_s_per_gib * route_choice::slow_mapped_factor};
            else
                plan = {route_plan::kind::read, 0};
        }
    }
    job.reading = plan.what != route_plan::kind::mapped;
    job.pace.slow_s_per_gib = plan.slow_mapped_s_per_gib;
    // The measure may have counted the whole first window: count_mapped
    // takes a view only as the window where the count stands.
    if (job.reading || run.done >= static_cast<int64_t>(job.view.bytes().size()))
        job.view = {};
    if (run.done > 0 && job.reading && !run.file.seek(run.done))
        return failure::cannot_read;
    job.planned = true;
    return {};
}

// One stretch of a count whose start is in memory, by its route. A mapped
// count that proves slow goes on by reading from where it stands.
stretch count_by_route(job_state &job) {
    count_run &run = job.run;
    if (!job.planned)
        if (std::error_code planned = plan_route(job))
            return planned;
    if (!job.reading) {
        result<mapped_end> end = count_mapped(run, job.view, &job.pace);
        if (!end)
            return end.error();
        if (*end != mapped_end::too_slow)
            return as_stretch(*end);
        job.reading = true;
        if (!run.file.seek(run.done))
            return failure::cannot_read;
    }
    return count_reads_in_block(run);
}

stretch count_stretch(job_state &job) {
    switch (job.way) {
    case count_way::small: {
        std::array<uint8_t, static_cast<size_t>(small_file_size)> block;
        return count_reads(job.run, block, false);
    }
    case count_way::mapped:
        return count_mapped_stretch(job.run, job.view);
    case count_way::by_route:
        return count_by_route(job);
    case count_way::reads:
        break;
    }
    return count_reads_in_block(job.run);
}

} // namespace

file_count::file_count() = default;
file_count::file_count(std::unique_ptr<job_state> state) : state_(std::move(state)) {}
file_count::file_count(file_count &&) noexcept = default;
file_count &file_count::operator=(file_count &&) noexcept = default;
file_count::~file_count() = default;

result<file_count> file_count::open(cstring_view path, uint8_t symbol, route_choice &routes) {
    os::result<os::input_file> opened = os::input_file::open_regular(path);
    if (!opened) {
        // Missing, forbidden, or not a regular file (file_error::not_regular):
        // there is no such file to count.
        if (!os::out_of_resources(opened.error()))
            return std::error_code(failure::cannot_open);
        return opened.error();
    }
    int64_t size = opened->size();
    auto job = std::make_unique<job_state>(path, *std::move(opened), size, symbol, routes);
    // The one place that chooses how a file is read. Most files asked about
    // are small: they are read on the stack, which spares the allocator a
    // large block per count. One is read in a single block, long before the
    // watch is due: it keeps its file, and a release or a pause asked of it
    // is taken as go on.
    if (size >= 0 && size < small_file_size)
        job->way = count_way::small;
    else if (size >= mapped_file && (job->view = map_window(job->run.file, 0, size)))
        job->way =
            os::in_memory(job->view.bytes().first(std::min(job->view.bytes().size(), mapped_step)))
                ? count_way::by_route
                : count_way::mapped;
    return file_count(std::move(job));
}

result<file_count::stands> file_count::count_on(function_ref<watch_says()> watch) {
    job_state &job = *state_;
    job.run.watch = &watch;
    stretch s = count_stretch(job);
    job.run.watch = nullptr;
    if (!s)
        return s.error();
    switch (*s) {
    case stretch_end::whole:
        return stands::whole;
    case stretch_end::paused:
        return stands::paused;
    case stretch_end::released:
        break;
    }
    // A file whose identity is not known could not be known again.
    os::result<os::file_identity> counted = job.run.file.identity();
    if (!counted)
        return std::error_code(failure::cannot_read);
    job.counted = *counted;
    job.run.file = {};
    return stands::released;
}

result<void> file_count::take_back() {
    job_state &job = *state_;
    count_run &run = job.run;
    os::result<os::input_file> opened = os::input_file::open_regular(run.path);
    if (!opened)
        return std::error_code(failure::cannot_read);
    os::result<os::file_identity> now = opened->identity();
    if (!now || !job.counted || *now != *job.counted || opened->size() < run.done ||
        !opened->seek(run.done))
        return std::error_code(failure::cannot_read);
    run.file = *std::move(opened);
    job.counted.reset();
    // The wait was no counting: the next look is a whole interval away.
    run.next_watch_ms = os::clock_ms() + watch_every_ms;
    return {};
}

uint64_t file_count::count() const {
    return state_->run.tc.count();
}

outcome in_file(cstring_view path, uint8_t symbol, function_ref<watch_says()> watch,
                function_ref<bool()> file_back, route_choice &routes) {
    result<file_count> job = file_count::open(path, symbol, routes);
    if (!job)
        return job.error();
    for (;;) {
        result<file_count::stands> stands = job->count_on(watch);
        if (!stands)
            return stands.error();
        switch (*stands) {
        case file_count::stands::whole:
            return job->count();
        case file_count::stands::released:
            if (!file_back())
                return failure::abandoned;
            if (result<void> back = job->take_back(); !back)
                return back.error();
            break;
        case file_count::stands::paused:
            // Only a watch of a file_count's caller says pause: the count goes
            // on, as when it waits for its turn on this thread.
            break;
        }
    }
}

outcome in_file(cstring_view path, uint8_t symbol, function_ref<watch_says()> watch,
                function_ref<bool()> file_back) {
    route_choice reads(route::read);
    return in_file(path, symbol, watch, file_back, reads);
}

outcome in_file(cstring_view path, uint8_t symbol, still_wanted watch) {
    auto says = [&] { return watch() ? watch_says::go_on : watch_says::stop; };
    // Never called: this watch never says release_file.
    auto no_file_back = [] { return false; };
    return in_file(path, symbol, says, no_file_back);
}

namespace {

class count_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "count"; }
    std::string message(int code) const override {
        switch (static_cast<failure>(code)) {
        case failure::cannot_open:
            return "no such file to count";
        case failure::cannot_read:
            return "the file could not be read to its end";
        case failure::abandoned:
            return "nobody waits for the count any more";
        }
        return "count error " + std::to_string(code);
    }
};

} // namespace

const std::error_category &category() {
    static const count_errors category;
    return category;
}

failure failure_of(std::error_code error) {
    if (error.category() == category())
        return static_cast<failure>(error.value());
    return failure::cannot_read;
}

} // namespace count
