#include "online_users.h"

#include "log.h"

#include <atomic>
#include <cstdint>

namespace {
std::atomic<int32_t> online_users{0};
}

void users_join() {
    online_users.fetch_add(1);
}

void users_leave() {
    online_users.fetch_sub(1);
}

void log_online_count() {
    int32_t now = online_users.load();
    if (now != 0)
        log_line("%d user on-line\n", now);
    else
        log_line("No User on line\n");
}
