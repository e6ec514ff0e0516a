#include "server/service_status.h"

#include "platform/service_manager.h"
#include "platform/thread.h"
#include "server/log.h"
#include "server/online_users.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr int64_t status_every_ms = 1000;

std::atomic<uint64_t> conversations_served{0};
std::atomic<uint64_t> counts_given_up{0};

// Owned by the accepting thread.
struct manager_state {
    bool wanted = false;
    int64_t ping_every_ms = 0; // 0: no watchdog
    int64_t status_checked_ms = 0;
    int64_t pinged_ms = 0;
    std::string last_status;
};
manager_state manager;

std::string status_line() {
    char line[192];
    int32_t users = users_on_line();
    snprintf(line, sizeof line,
             "STATUS=%" PRId32 " user%s on line, %" PRIu64 " conversations served, %" PRIu64
             " counts given up, %" PRIu64 " log lines lost",
             users, users == 1 ? "" : "s", conversations_served.load(), counts_given_up.load(),
             log_lines_lost());
    return line;
}

} // namespace

void status_conversation_served() {
    conversations_served.fetch_add(1, std::memory_order_relaxed);
}

void status_count_given_up() {
    counts_given_up.fetch_add(1, std::memory_order_relaxed);
}

void status_start() {
    manager.wanted = net::notify_wanted();
    if (!manager.wanted)
        return;
    // Half the interval, so that one late wake-up is not yet a missed one.
    manager.ping_every_ms = net::watchdog_interval_ms() / 2;
    int64_t now = os::clock_ms();
    manager.status_checked_ms = now - status_every_ms;
    manager.pinged_ms = now - manager.ping_every_ms;
}

void status_tick() {
    if (!manager.wanted)
        return;
    int64_t now = os::clock_ms();
    if (manager.ping_every_ms > 0 && now - manager.pinged_ms >= manager.ping_every_ms) {
        net::notify("WATCHDOG=1");
        manager.pinged_ms = now;
    }
    if (now - manager.status_checked_ms >= status_every_ms) {
        manager.status_checked_ms = now;
        std::string line = status_line();
        if (line != manager.last_status) {
            net::notify(line);
            manager.last_status = std::move(line);
        }
    }
}

int status_wait_ms() {
    if (!manager.wanted)
        return -1;
    int64_t now = os::clock_ms();
    int64_t wait = manager.status_checked_ms + status_every_ms - now;
    if (manager.ping_every_ms > 0)
        wait = std::min(wait, manager.pinged_ms + manager.ping_every_ms - now);
    return static_cast<int>(std::clamp<int64_t>(wait, 0, status_every_ms));
}
