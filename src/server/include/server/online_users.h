// How many clients are between their acceptance and the end of their
// conversation, and the log line that shows it.
#pragma once

#include "platform/net.h"
#include "server/connection_slots.h"
#include "server/log.h"

#include <atomic>
#include <cstdint>

namespace server {

class users_on_line;

// A client's place in the count of users on line: joined when the client is
// accepted, left when its conversation ends (or when the token goes without
// that, on any path). Move-only, so that each client leaves exactly once.
class user_on_line {
  public:
    // An empty token, in no count.
    user_on_line() = default;
    ~user_on_line() { std::move(*this).leave(); }
    user_on_line(user_on_line &&other) noexcept : users_(other.users_) { other.users_ = nullptr; }
    user_on_line &operator=(user_on_line &&other) noexcept {
        if (this != &other) {
            std::move(*this).leave();
            users_ = other.users_;
            other.users_ = nullptr;
        }
        return *this;
    }

    // Leaves now: the count the log shows next is without this client.
    void leave() &&;

  private:
    friend class users_on_line;
    explicit user_on_line(users_on_line &users) : users_(&users) {}
    users_on_line *users_ = nullptr; // the count joined, if any
};

// The count itself: it outlives every token that joined it.
class users_on_line {
  public:
    users_on_line() = default;
    users_on_line(const users_on_line &) = delete;
    users_on_line &operator=(const users_on_line &) = delete;

    user_on_line join();
    int32_t count() const { return count_.load(); }

    // "N user on-line", or "No User on line" when there is nobody.
    void log_count(server_log &log) const;

  private:
    friend class user_on_line;
    std::atomic<int32_t> count_{0};
};

// An accepted client with its slot, which owns its socket, and its place in
// the count, from the accepting thread to the one that serves it.
struct client_on_line {
    connection_slots::slot connection;
    net::address peer;
    user_on_line user;
};

} // namespace server
