#include "count/route_choice.h"

namespace count {

route_plan route_choice::plan() {
    if (fixed_)
        return {*fixed_ == route::mapped ? route_plan::kind::mapped : route_plan::kind::read, 0};
    checked_lock hold(lock_);
    if (++since_measured_ >= remeasure_every)
        due_ = true;
    if (due_ && !measuring_) {
        measuring_ = true;
        due_ = false;
        return {route_plan::kind::measure, 0};
    }
    if (!decided_ || decision_.chosen == route::read)
        return {route_plan::kind::read, 0};
    return {route_plan::kind::mapped, decision_.speeds.read_s_per_gib * slow_mapped_factor};
}

void route_choice::measured(route_speeds speeds) {
    checked_lock hold(lock_);
    measuring_ = false;
    since_measured_ = 0;
    decided_ = true;
    decision_.speeds = speeds;
    decision_.chosen = speeds.mapped_s_per_gib <= speeds.read_s_per_gib * mapped_must_take
                           ? route::mapped
                           : route::read;
}

void route_choice::measure_failed() {
    checked_lock hold(lock_);
    measuring_ = false;
    // The next count tries again: a file cut short under one count says
    // nothing of the machine.
    due_ = true;
}

void route_choice::counted_mapped(int64_t bytes, int64_t took_ns) {
    if (fixed_ || bytes <= 0)
        return;
    double s_per_gib =
        static_cast<double>(took_ns) * 1e-9 * (1024.0 * 1024 * 1024) / static_cast<double>(bytes);
    checked_lock hold(lock_);
    // The count's own pace is a measure too, of the whole file where the
    // measure saw its first window: slower than reading, it decides until
    // the next measure.
    if (decided_ && decision_.chosen == route::mapped &&
        s_per_gib > decision_.speeds.read_s_per_gib) {
        decision_.chosen = route::read;
        decision_.speeds.mapped_s_per_gib = s_per_gib;
    }
}

route_decision route_choice::current() const {
    if (fixed_)
        return {*fixed_, {}};
    checked_lock hold(lock_);
    return decision_;
}

std::optional<route_decision> route_choice::news() {
    if (fixed_)
        return std::nullopt;
    checked_lock hold(lock_);
    if (!decided_ || told_ == decision_.chosen)
        return std::nullopt;
    told_ = decision_.chosen;
    return decision_;
}

} // namespace count
