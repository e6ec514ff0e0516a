// How many clients are between their acceptance and the end of their
// conversation, and the log line that shows it.
#pragma once

#include "platform/net.h"
#include "server/connection_slots.h"
#include "server/log.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

class live_conversations;

// A conversation's frame among the live ones, from its start to the end of
// its frame: it goes on after its client has left the count and its slot
// (it drains the client before the close).
class live_conversation {
  public:
    live_conversation() = default;
    ~live_conversation();
    live_conversation(live_conversation &&other) noexcept : live_(other.live_) {
        other.live_ = nullptr;
    }
    live_conversation &operator=(live_conversation &&) = delete;

  private:
    friend class live_conversations;
    explicit live_conversation(live_conversations &live) : live_(&live) {}
    live_conversations *live_ = nullptr;
};

// How many conversations' frames are live: what the server waits for before
// it takes away what they use.
class live_conversations {
  public:
    live_conversations() = default;
    live_conversations(const live_conversations &) = delete;
    live_conversations &operator=(const live_conversations &) = delete;

    live_conversation enter();
    void wait_until_none();

  private:
    friend class live_conversation;
    std::mutex lock_;
    std::condition_variable none_;
    int64_t live_ = 0; // lock_'s
};

// An accepted client with its slot, which owns its socket, and its place in
// the count, from the accepting thread to the one that serves it. Its frame's
// place among the live ones first, so that it goes last, after all that the
// conversation's frame holds.
struct client_on_line {
    live_conversation live;
    connection_slots::slot connection;
    net::address peer;
    user_on_line user;
};

} // namespace server
