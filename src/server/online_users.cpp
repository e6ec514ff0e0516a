#include "server/online_users.h"

#include "server/log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace {
std::atomic<int32_t> online_users{0};
}

user_on_line user_on_line::join() {
    online_users.fetch_add(1);
    user_on_line user;
    user.joined_ = true;
    return user;
}

void user_on_line::leave() && {
    if (joined_)
        online_users.fetch_sub(1);
    joined_ = false;
}

int32_t users_on_line() {
    return online_users.load();
}

void log_online_count() {
    log_line_made([](char *out, size_t size) {
        int32_t now = online_users.load();
        if (now != 0)
            return snprintf(out, size, "%d user on-line\n", now);
        return snprintf(out, size, "No User on line\n");
    });
}
