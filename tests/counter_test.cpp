// Large counts on each route (read, mapped from disk, mapped from memory),
// while the file stays, is cut short or grows under them; a count that gives
// up its file while it waits and takes it back by name: the count it gives is
// the one it would have given without the pause, or cannot_read when the name
// no longer reaches what was counted so far; and the measured choice of the
// route for files in memory.
#include "count/counter.h"
#include "count/kernels/byte_kernel.h"
#include "count/route_choice.h"
#include "count/text_rules.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#endif

using namespace count;

namespace {

constexpr int64_t mib = 1024 * 1024;

// Every this many bytes, where a count may pause (the end of a read block or
// of a mapped step), the file holds a lone CR and then a CR whose LF comes
// right after: a count that pauses there has a CR pending, and counting CRs
// shows a pending CR lost, a stretch counted twice or skipped, and bytes
// counted past the size at opening.
constexpr int64_t mark_every = 512 * 1024;

// The bytes of the file of layout_size bytes at [at, at + out.size()): zero
// but for a mark ending at each multiple of mark_every and one at the end.
void fill(std::span<uint8_t> out, int64_t at, int64_t layout_size) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    int64_t to = at + static_cast<int64_t>(out.size());
    auto put = [&](int64_t where, uint8_t byte) {
        if (where >= at && where < to && where < layout_size)
            out[static_cast<size_t>(where - at)] = byte;
    };
    auto mark = [&](int64_t end) {
        put(end - 2, '\r');
        put(end - 1, '\r');
        put(end, '\n');
    };
    for (int64_t end = std::max(mark_every, at / mark_every * mark_every);
         end - 2 < to && end < layout_size; end += mark_every)
        mark(end);
    mark(layout_size);
}

// What a count of CRs over the file's bytes in one go gives.
uint64_t count_in_one_go(int64_t size) {
    text_count tc('\r', fastest_kernel());
    std::vector<uint8_t> block(static_cast<size_t>(mib));
    for (int64_t at = 0; at < size; at += mib) {
        std::span<uint8_t> part(block.data(), static_cast<size_t>(std::min(mib, size - at)));
        fill(part, at, size);
        tc.feed(part);
    }
    return tc.count();
}

#ifdef _WIN32

struct writer {
    HANDLE h;
    explicit writer(const std::string &path, bool anew)
        : h(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                        anew ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr)) {
        DWORD got;
        // Without it the system writes out every zero up to each mark.
        if (anew)
            DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
    }
    ~writer() { CloseHandle(h); }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    bool write_at(int64_t at, std::span<const uint8_t> bytes) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD wrote = 0;
        return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, &where) &&
               wrote == bytes.size();
    }
    bool resize(int64_t size) {
        LARGE_INTEGER to;
        to.QuadPart = size;
        return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    }
};

bool rename_over(const std::string &from, const std::string &to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

unsigned long process_id() {
    return GetCurrentProcessId();
}

#else

struct writer {
    int fd;
    explicit writer(const std::string &path, bool anew)
        : fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | (anew ? O_CREAT | O_TRUNC : 0), 0600)) {}
    ~writer() { close(fd); }
    bool ok() const { return fd >= 0; }
    bool write_at(int64_t at, std::span<const uint8_t> bytes) {
        return pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
    }
    bool resize(int64_t size) { return ftruncate(fd, size) == 0; }
};

bool rename_over(const std::string &from, const std::string &to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

unsigned long process_id() {
    return static_cast<unsigned long>(getpid());
}

#endif

// Makes path a file of size bytes as fill lays it out. Only the marks are
// written, and the first dense bytes whole: the rest is a hole, cheap at any
// size.
void write_layout(const std::string &path, int64_t size, int64_t dense) {
    writer w(path, true);
    ASSERT_TRUE(w.ok()) << path;
    ASSERT_TRUE(w.resize(size));
    std::vector<uint8_t> bytes(static_cast<size_t>(dense));
    fill(bytes, 0, size);
    ASSERT_TRUE(w.write_at(0, bytes));
    for (int64_t end = mark_every;; end += mark_every) {
        end = std::min(end, size);
        uint8_t mark[3];
        std::span<uint8_t> part(mark, static_cast<size_t>(std::min(end + 1, size) - (end - 2)));
        fill(part, end - 2, size);
        ASSERT_TRUE(w.write_at(end - 2, part));
        if (end == size)
            break;
    }
}

#ifdef __linux__
// How this process holds path now: open, and mapped.
struct holding {
    bool open = false;
    bool mapped = false;
};
holding held(const std::string &path) {
    holding h;
    std::error_code error;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", error))
        h.open = h.open || std::filesystem::read_symlink(fd.path(), error) == path;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        h.mapped = h.mapped || line.ends_with(" " + path);
    return h;
}
#endif

// Where the files go, removed with all it holds when the test ends. On
// Linux, tmpfs where there is one: a hole there is read from the zero page,
// so that a file of gigabytes is read fast and takes no memory but the pages
// of its marks, where ext4, as Windows, takes a page for each page read.
struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef __linux__
        if (std::filesystem::is_directory("/dev/shm", error))
            base = "/dev/shm";
#endif
        path = base / ("charcount-counter-" + std::to_string(process_id()));
        std::filesystem::create_directories(path, error);
        path = std::filesystem::canonical(path, error);
    }
    ~temp_dir() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

// How a large file is counted: read, or mapped because its start is not in
// memory, or mapped though it is, because the route choice says so.
struct counted_route {
    const char *name;
    bool mapped;
    // Long enough that the watch is due several times over before the
    // count's end, on a fast machine too.
    int64_t size;
    // Bytes at the start written out, so that they are in memory: a large
    // file whose start is in memory takes the route of the choice.
    int64_t dense;
    route in_memory;
};

// Sizes are no multiple of any block or window: the last read of a grown
// file goes past the size at opening.
#ifdef _WIN32
// Windows counts no file through a mapping, and holes cost it memory.
const counted_route counted_routes[] = {{"read", false, 2048 * mib + 3, 4 * mib, route::read}};
#else
// A mapped hole takes a page of memory, and is counted far slower than one
// read from the zero page.
const counted_route counted_routes[] = {
    {"read", false, 8192 * mib + 3, 4 * mib, route::read},
    {"mapped from disk", true, 128 * mib + 3, 0, route::read},
    {"mapped from memory", true, 128 * mib + 3, 4 * mib, route::mapped},
};
#endif

} // namespace

TEST(Counter, EveryRouteCountsTheFileAsItWasAtOpening) {
    // What happens to the file at the count's first look at its watch.
    enum class change { none, cut_short, grown };
    struct {
        const char *name;
        change what;
        std::optional<failure> fails; // none: the count in one go
    } cases[] = {
        {"whole", change::none, std::nullopt},
        {"cut short", change::cut_short, failure::cannot_read},
        {"grown", change::grown, std::nullopt},
    };
    temp_dir dir;
    for (const counted_route &r : counted_routes) {
        uint64_t in_one_go = count_in_one_go(r.size);
        for (const auto &c : cases) {
#ifdef _WIN32
            // Under Wine the file cannot be cut short or grown while the count
            // holds it open (the write fails): only the whole file is counted.
            if (c.what != change::none)
                continue;
#endif
            SCOPED_TRACE(std::string(r.name) + ", " + c.name);
            std::string path = (dir.path / "counted").string();
            ASSERT_NO_FATAL_FAILURE(write_layout(path, r.size, r.dense));
            int watched = 0;
            auto watch = [&] {
                if (watched++ > 0)
                    return watch_says::go_on;
#ifdef __linux__
                EXPECT_EQ(held(path).mapped, r.mapped);
#endif
                if (c.what == change::cut_short) {
                    EXPECT_TRUE(writer(path, false).resize(4096));
                } else if (c.what == change::grown) {
                    // An LF right after the CR that ended the file, and a
                    // lone CR: either, counted, changes the count.
                    writer w(path, false);
                    const uint8_t more[] = {'\n', '\r', 0, '\r'};
                    EXPECT_TRUE(w.write_at(r.size, more));
                    EXPECT_TRUE(w.resize(r.size + 4 * mib));
                }
                return watch_says::go_on;
            };
            auto no_file_back = [] { return false; };
            route_choice routes(r.in_memory);
            outcome result = in_file(path, '\r', watch, no_file_back, routes);
            ASSERT_GE(watched, 1) << "counted before the watch was due: make the file larger";
            if (c.fails) {
                EXPECT_EQ(result.error(), *c.fails);
            } else {
                EXPECT_TRUE(result) << result.error().message();
                EXPECT_EQ(result ? *result : 0, in_one_go);
            }
            std::error_code error;
            std::filesystem::remove(path, error);
        }
    }
}

TEST(Counter, APausedCountTakesItsFileBackOnlyAsItWas) {
    const auto &routes = counted_routes;
    // What happens to the file while the count has given it up.
    enum class change { none, replaced, cut_short, grown, nobody_waits };
    struct {
        const char *name;
        change what;
        std::optional<failure> fails; // none: the count in one go
    } cases[] = {
        {"unchanged", change::none, std::nullopt},
        {"replaced", change::replaced, failure::cannot_read},
        {"cut short", change::cut_short, failure::cannot_read},
        {"grown", change::grown, std::nullopt},
        {"nobody waits", change::nobody_waits, failure::abandoned},
    };
    temp_dir dir;
    for (const counted_route &r : routes) {
        uint64_t in_one_go = count_in_one_go(r.size);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(r.name) + ", " + c.name);
            std::string path = (dir.path / "counted").string();
            ASSERT_NO_FATAL_FAILURE(write_layout(path, r.size, r.dense));
            int watched = 0;
            int backs = 0;
            auto watch = [&] {
#ifdef __linux__
                if (watched == 0) {
                    holding h = held(path);
                    EXPECT_TRUE(h.open);
                    EXPECT_EQ(h.mapped, r.mapped);
                }
#endif
                return watched++ == 0 ? watch_says::release_file : watch_says::go_on;
            };
            auto file_back = [&] {
                backs++;
#ifdef __linux__
                holding h = held(path);
                EXPECT_FALSE(h.open);
                EXPECT_FALSE(h.mapped);
#endif
                switch (c.what) {
                case change::none:
                case change::nobody_waits:
                    break;
                case change::replaced: {
                    // The same bytes: only which file the name reaches differs.
                    std::string other = path + ".new";
                    write_layout(other, r.size, r.dense);
                    EXPECT_TRUE(rename_over(other, path));
                    break;
                }
                case change::cut_short:
                    // The count stopped after a block or a step at least.
                    EXPECT_TRUE(writer(path, false).resize(4096));
                    break;
                case change::grown: {
                    // An LF right after the CR that ended the file, and a
                    // lone CR: either, counted, changes the count.
                    writer w(path, false);
                    const uint8_t more[] = {'\n', '\r', 0, '\r'};
                    EXPECT_TRUE(w.write_at(r.size, more));
                    EXPECT_TRUE(w.resize(r.size + 4 * mib));
                    break;
                }
                }
                return c.what != change::nobody_waits;
            };
            route_choice choice(r.in_memory);
            outcome result = in_file(path, '\r', watch, file_back, choice);
            ASSERT_GE(watched, 1) << "counted before the watch was due: make the file larger";
            EXPECT_EQ(backs, 1);
            if (c.fails) {
                EXPECT_EQ(result.error(), *c.fails);
            } else {
                EXPECT_TRUE(result) << result.error().message();
                EXPECT_EQ(result ? *result : 0, in_one_go);
            }
            std::error_code error;
            std::filesystem::remove(path, error);
        }
    }
}

#ifdef __linux__
namespace {

// What the count's clock is made to say a stretch took: reads as they were,
// mappings a hundred times faster, or slower once mapping_slow is set; and
// how many mapped stretches were timed.
std::atomic<bool> mapping_slow = false;
std::atomic<int> mapped_stretches = 0;
int64_t mapping_as_told(route way, int64_t took_ns) {
    if (way == route::read)
        return took_ns;
    mapped_stretches++;
    return mapping_slow ? took_ns * 100 : took_ns / 100 + 1;
}

} // namespace
#endif

TEST(CountRoute, AFileInMemoryTakesTheRouteMeasuredFasterAndLeavesAMappingThatSlows) {
#ifndef __linux__
    GTEST_SKIP() << "only Linux counts files through a mapping";
#else
    temp_dir dir;
    std::string path = (dir.path / "counted").string();
    // Its start in memory; marks at every step's and piece's edge.
    const int64_t size = 128 * mib + 3;
    ASSERT_NO_FATAL_FAILURE(write_layout(path, size, 4 * mib));
    const uint64_t in_one_go = count_in_one_go(size);
    route_choice routes(mapping_as_told);
    auto count = [&] {
        mapped_stretches = 0;
        auto go_on = [] { return watch_says::go_on; };
        auto no_file_back = [] { return false; };
        outcome result = in_file(path, '\r', go_on, no_file_back, routes);
        return result ? *result : 0;
    };

    // Measured on the first count, which it counts whole, and maps on.
    mapping_slow = false;
    EXPECT_EQ(count(), in_one_go);
    std::optional<route_decision> news = routes.news();
    ASSERT_TRUE(news);
    EXPECT_EQ(news->chosen, route::mapped);
    EXPECT_GT(news->speeds.read_s_per_gib, news->speeds.mapped_s_per_gib);
    EXPECT_FALSE(routes.news()) << "told twice";
    EXPECT_EQ(count(), in_one_go);
    // Every 4 MiB step, and the 3 bytes after them.
    EXPECT_EQ(mapped_stretches, 33);

    // The mapping turns slow: the count goes on by reading after a few
    // steps, and the counts after it read.
    mapping_slow = true;
    EXPECT_EQ(count(), in_one_go);
    EXPECT_LE(mapped_stretches, 3);
    news = routes.news();
    ASSERT_TRUE(news);
    EXPECT_EQ(news->chosen, route::read);
    EXPECT_EQ(count(), in_one_go);
    EXPECT_EQ(mapped_stretches, 0);
#endif
}

TEST(CountRoute, ChoosesMappingOnlyWhenItMeasuresClearlyFaster) {
    using kind = route_plan::kind;
    route_choice routes;
    // One count measures; the others read meanwhile.
    EXPECT_EQ(routes.plan().what, kind::measure);
    EXPECT_EQ(routes.plan().what, kind::read);
    // A close call is no reason to leave reading.
    routes.measured({0.098, 0.1});
    EXPECT_EQ(routes.current().chosen, route::read);
    std::optional<route_decision> news = routes.news();
    ASSERT_TRUE(news);
    EXPECT_EQ(news->chosen, route::read);
    EXPECT_DOUBLE_EQ(news->speeds.mapped_s_per_gib, 0.098);

    // Measured again after remeasure_every large counts, and no sooner.
    for (int n = 1; n < route_choice::remeasure_every; n++)
        EXPECT_EQ(routes.plan().what, kind::read) << n;
    EXPECT_EQ(routes.plan().what, kind::measure);
    routes.measured({0.05, 0.1});
    route_plan plan = routes.plan();
    EXPECT_EQ(plan.what, kind::mapped);
    EXPECT_DOUBLE_EQ(plan.slow_mapped_s_per_gib, 0.1 * route_choice::slow_mapped_factor);
    ASSERT_TRUE(routes.news());
    EXPECT_FALSE(routes.news());

    // A mapped count as fast as reading keeps the route; a slower one turns
    // it to reading, on its own pace, until the next measure.
    routes.counted_mapped(1 << 30, 90'000'000);
    EXPECT_EQ(routes.plan().what, kind::mapped);
    routes.counted_mapped(1 << 30, 110'000'000);
    EXPECT_EQ(routes.plan().what, kind::read);
    news = routes.news();
    ASSERT_TRUE(news);
    EXPECT_EQ(news->chosen, route::read);
    EXPECT_DOUBLE_EQ(news->speeds.mapped_s_per_gib, 0.11);

    // A measure that failed (the file cut short) is tried again by the next
    // count, and the route stays meanwhile.
    // Three plans since the last measure.
    for (int n = 3; n < route_choice::remeasure_every - 1; n++)
        EXPECT_EQ(routes.plan().what, kind::read) << n;
    EXPECT_EQ(routes.plan().what, kind::measure);
    routes.measure_failed();
    EXPECT_EQ(routes.plan().what, kind::measure);
    routes.measured({0.098, 0.1});
    EXPECT_FALSE(routes.news()) << "the route did not change";

    // A fixed route never measures.
    route_choice fixed(route::mapped);
    EXPECT_EQ(fixed.plan().what, kind::mapped);
    EXPECT_FALSE(fixed.news());
}
