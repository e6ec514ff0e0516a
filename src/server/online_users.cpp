#include "server/online_users.h"

#include <cstdio>

namespace server {

user_on_line users_on_line::join() {
    count_.fetch_add(1);
    return user_on_line(*this);
}

void user_on_line::leave() && {
    if (users_)
        users_->count_.fetch_sub(1);
    users_ = nullptr;
}

void users_on_line::log_count(server_log &log) const {
    log.line_made([this](char *out, size_t size) {
        int32_t now = count_.load();
        if (now != 0)
            return snprintf(out, size, "%d user on-line\n", now);
        return snprintf(out, size, "No User on line\n");
    });
}

live_conversation live_conversations::enter() {
    std::lock_guard<std::mutex> hold(lock_);
    live_++;
    return live_conversation(*this);
}

live_conversation::~live_conversation() {
    if (!live_)
        return;
    // Told under the lock: the waiter may destroy the count as soon as it
    // sees none left.
    std::lock_guard<std::mutex> hold(live_->lock_);
    if (--live_->live_ == 0)
        live_->none_.notify_all();
}

void live_conversations::wait_until_none() {
    std::unique_lock<std::mutex> hold(lock_);
    none_.wait(hold, [this] { return live_ == 0; });
}

} // namespace server
