// Whether large files already in memory are counted through a mapping or
// read into a block, as measured on the files counted.
#pragma once

#include "util/checked_mutex.h"

#include <cstdint>
#include <optional>

namespace count {

// The two ways a large file in memory can be counted. A mapping spares the
// copy and counts near the speed memory is read, where mapping the file
// cache is cheap; where each page of the mapping costs a trip to the
// hypervisor it is 7 to 10 times slower than the copy (bench/RESULTS.md,
// "Counting through a mapping"). Which wins is the machine's, and at times
// the file's (how the file cache holds it), so it is measured, not set.
enum class route { read, mapped };

// What one measurement found, in seconds per GiB: the faster of a few
// stretches of the same file counted each way.
struct route_speeds {
    double mapped_s_per_gib = 0;
    double read_s_per_gib = 0;
};

// A route and the measurement it was chosen on.
struct route_decision {
    route chosen = route::read;
    route_speeds speeds;
};

// What one large count of a file in memory is to do.
struct route_plan {
    enum class kind { read, mapped, measure } what = kind::read;
    // A mapped count that counts a stretch slower than this goes on by
    // reading: the file is held in a way that maps slowly. 0: no bound.
    double slow_mapped_s_per_gib = 0;
};

// Chooses the route for the large counts of files in memory of one server:
// its owner makes it and hands it to every count; counts on many threads
// share it. Until a first measurement, and wherever none can be made (no
// mapping), files are read. One count at a time measures: the first large
// one, then one every remeasure_every. A mapped count that turned out slower
// than reading measured is a measure too: files are read until the next.
class route_choice {
  public:
    // Turns the time a stretch took on route way into what the choice is
    // told, so that a test can make either route look slow or fast.
    using stretch_timing = int64_t (*)(route way, int64_t took_ns);

    // Measures the files counted; timing, where given, rewrites each time
    // measured.
    explicit route_choice(stretch_timing timing = nullptr) : timing_(timing) {}
    // Never measures: every count takes fixed.
    explicit route_choice(route fixed) : fixed_(fixed) {}
    route_choice(const route_choice &) = delete;
    route_choice &operator=(const route_choice &) = delete;

    // Asked once by each large count of a file in memory. A count told to
    // measure then calls measured or measure_failed.
    route_plan plan() EXCLUDES(lock_);
    void measured(route_speeds speeds) EXCLUDES(lock_);
    void measure_failed() EXCLUDES(lock_);
    // How a count that went through a mapping fared: bytes in took_ns of
    // counting (page faults included, waits for its turn not). Slower than
    // reading measured, it turns the route to reading.
    void counted_mapped(int64_t bytes, int64_t took_ns) EXCLUDES(lock_);

    // What the count's clock said a stretch on way took, as the choice is to
    // be told it.
    int64_t timed(route way, int64_t took_ns) const {
        return timing_ ? timing_(way, took_ns) : took_ns;
    }

    // The decision now in force.
    route_decision current() const EXCLUDES(lock_);
    // The decision, once each time the route changes (the first decision
    // included): for the owner to tell which path the machine uses.
    std::optional<route_decision> news() EXCLUDES(lock_);

    // Large counts of files in memory between two measurements.
    static constexpr int remeasure_every = 64;
    // Mapping is chosen only when it measures this much faster than reading:
    // reading is never far from its best, and a close call would flip the
    // route back and forth on noise.
    static constexpr double mapped_must_take = 0.95;
    // A mapped count's step this many times slower than reading measured is
    // slow, and a count whose steps are slow reads the rest of its file: a
    // file held in small pages can map 7 times slower than another on the
    // same machine.
    static constexpr double slow_mapped_factor = 2.0;

  private:
    stretch_timing timing_ = nullptr;
    std::optional<route> fixed_;
    mutable checked_mutex lock_;
    route_decision decision_ GUARDED_BY(lock_);
    bool decided_ GUARDED_BY(lock_) = false;
    bool measuring_ GUARDED_BY(lock_) = false;
    bool due_ GUARDED_BY(lock_) = true;
    int since_measured_ GUARDED_BY(lock_) = 0;
    std::optional<route> told_ GUARDED_BY(lock_);
};

} // namespace count
