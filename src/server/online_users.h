// How many clients are between their acceptance and the end of their
// conversation, and the log line that shows it.
#pragma once

#include "platform/net.h"

#include <cstdint>

// A client's place in the count of users on line: joined when the client is
// accepted, left when its conversation ends (or when the token goes without
// that, on any path). Move-only, so that each client leaves exactly once.
class user_on_line {
  public:
    // An empty token, in no count.
    user_on_line() = default;
    // Joins.
    static user_on_line join();
    ~user_on_line() { std::move(*this).leave(); }
    user_on_line(user_on_line &&other) noexcept : joined_(other.joined_) { other.joined_ = false; }
    user_on_line &operator=(user_on_line &&other) noexcept {
        if (this != &other) {
            std::move(*this).leave();
            joined_ = other.joined_;
            other.joined_ = false;
        }
        return *this;
    }

    // Leaves now: the count the log shows next is without this client.
    void leave() &&;

  private:
    bool joined_ = false;
};

// An accepted client with its place in the count, from the accepting thread
// to the one that serves it.
struct client_on_line {
    net::accepted connection;
    user_on_line user;
};

int32_t users_on_line();

// "N user on-line", or "No User on line" when there is nobody.
void log_online_count();
