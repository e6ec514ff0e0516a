#include "server/service_status.h"

#include "platform/service_manager.h"
#include "platform/thread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace server {

namespace {

constexpr int64_t status_every_ms = 1000;

// An administrator reads the line: "1 conversation served", not "1 conversations".
const char *plural(uint64_t n) {
    return n == 1 ? "" : "s";
}

} // namespace

std::string service_status::status_line() {
    char line[192];
    int32_t users = users_.count();
    uint64_t served = conversations_served_.load();
    uint64_t given_up = counts_given_up_.load();
    uint64_t lost = log_.lines_lost();
    snprintf(line, sizeof line,
             "STATUS=%" PRId32 " user%s on line, %" PRIu64 " conversation%s served, %" PRIu64
             " count%s given up, %" PRIu64 " log line%s lost",
             users, users == 1 ? "" : "s", served, plural(served), given_up, plural(given_up), lost,
             plural(lost));
    return line;
}

void service_status::conversation_served() {
    conversations_served_.fetch_add(1, std::memory_order_relaxed);
}

void service_status::count_given_up() {
    counts_given_up_.fetch_add(1, std::memory_order_relaxed);
}

void service_status::start() {
    wanted_ = net::notify_wanted();
    if (!wanted_)
        return;
    // Half the interval, so that one late wake-up is not yet a missed one.
    ping_every_ms_ = net::watchdog_interval_ms() / 2;
    int64_t now = os::clock_ms();
    status_checked_ms_ = now - status_every_ms;
    pinged_ms_ = now - ping_every_ms_;
}

void service_status::tick() {
    if (!wanted_)
        return;
    int64_t now = os::clock_ms();
    if (ping_every_ms_ > 0 && now - pinged_ms_ >= ping_every_ms_) {
        net::notify("WATCHDOG=1");
        pinged_ms_ = now;
    }
    if (now - status_checked_ms_ >= status_every_ms) {
        status_checked_ms_ = now;
        std::string line = status_line();
        if (line != last_status_) {
            net::notify(line);
            last_status_ = std::move(line);
        }
    }
}

int service_status::wait_ms() const {
    if (!wanted_)
        return -1;
    int64_t now = os::clock_ms();
    int64_t wait = status_checked_ms_ + status_every_ms - now;
    if (ping_every_ms_ > 0)
        wait = std::min(wait, pinged_ms_ + ping_every_ms_ - now);
    return static_cast<int>(std::clamp<int64_t>(wait, 0, status_every_ms));
}

} // namespace server
