#include "server/online_users.h"

#include <chrono>
#include <cstdio>

namespace server {

counted_user user_count::join() {
    count_.fetch_add(1);
    return counted_user(*this);
}

void counted_user::leave() && {
    if (users_)
        users_->count_.fetch_sub(1);
    users_ = nullptr;
}

void user_count::log_count(logger &log) const {
    log.line_made([this](char *out, size_t size) {
        int32_t now = count_.load();
        if (now != 0)
            return snprintf(out, size, "%d user on-line\n", now);
        return snprintf(out, size, "No User on line\n");
    });
}

counted_conversation conversation_count::enter() {
    checked_lock hold(lock_);
    live_++;
    return counted_conversation(*this);
}

counted_conversation::~counted_conversation() {
    if (!count_)
        return;
    // Told under the lock: the waiter may destroy the count as soon as it
    // sees none left.
    checked_lock hold(count_->lock_);
    if (--count_->live_ == 0)
        count_->none_.notify_all();
}

bool conversation_count::wait_until_none(int ms) {
    checked_unique_lock hold(lock_);
    return hold.wait_for(none_, std::chrono::milliseconds(ms),
                         [this]() REQUIRES(lock_) { return live_ == 0; });
}

void conversation_count::wait_until_none() {
    checked_unique_lock hold(lock_);
    hold.wait(none_, [this]() REQUIRES(lock_) { return live_ == 0; });
}

} // namespace server
