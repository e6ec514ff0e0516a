// How many clients are between their acceptance and the end of their
// conversation, and the log line that shows it.
#pragma once

#include "platform/net.h"
#include "server/connection_slots.h"
#include "server/log.h"
#include "util/checked_mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>

namespace server {

class user_count;

// A client's place in the count of users on line: joined when the client is
// accepted, left when its conversation ends (or when the token goes without
// that, on any path). Move-only, so that each client leaves exactly once.
class counted_user {
  public:
    // An empty token, in no count.
    counted_user() = default;
    ~counted_user() { std::move(*this).leave(); }
    counted_user(counted_user &&other) noexcept : users_(other.users_) { other.users_ = nullptr; }
    counted_user &operator=(counted_user &&other) noexcept {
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
    friend class user_count;
    explicit counted_user(user_count &users) : users_(&users) {}
    user_count *users_ = nullptr; // the count joined, if any
};

// The count itself: it outlives every token that joined it.
class user_count {
  public:
    user_count() = default;
    user_count(const user_count &) = delete;
    user_count &operator=(const user_count &) = delete;

    counted_user join();
    int32_t count() const { return count_.load(); }

    // "N user on-line", or "No User on line" when there is nobody.
    void log_count(logger &log) const;

  private:
    friend class counted_user;
    std::atomic<int32_t> count_{0};
};

class conversation_count;

// A conversation's frame among the live ones, from its start to the end of
// its frame: it goes on after its client has left the count and its slot
// (it drains the client before the close).
class counted_conversation {
  public:
    counted_conversation() = default;
    ~counted_conversation();
    counted_conversation(counted_conversation &&other) noexcept : count_(other.count_) {
        other.count_ = nullptr;
    }
    counted_conversation &operator=(counted_conversation &&) = delete;

  private:
    friend class conversation_count;
    explicit counted_conversation(conversation_count &count) : count_(&count) {}
    conversation_count *count_ = nullptr; // the count entered, if any
};

// How many conversations' frames are live: what the server waits for before
// it takes away what they use.
class conversation_count {
  public:
    conversation_count() = default;
    conversation_count(const conversation_count &) = delete;
    conversation_count &operator=(const conversation_count &) = delete;

    counted_conversation enter();
    void wait_until_none();
    // As wait_until_none, within ms at most: false when some are left.
    bool wait_until_none(int ms);

  private:
    friend class counted_conversation;
    checked_mutex lock_;
    std::condition_variable none_;
    int64_t live_ GUARDED_BY(lock_) = 0;
};

// An accepted client with its slot, which owns its socket, and its place in
// the count, from the accepting thread to the one that serves it. Its frame's
// place among the live ones first, so that it goes last, after all that the
// conversation's frame holds.
struct client_on_line {
    counted_conversation live;
    connection_slots::slot connection;
    net::address peer;
    counted_user user;
};

} // namespace server
