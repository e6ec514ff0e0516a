// A conversation as a coroutine: made suspended, handed once to whoever
// starts it (the work pool), and from then on its own: it frees its frame
// when it ends, wherever it is resumed last.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace server {

class conversation_task {
  public:
    struct promise_type {
        conversation_task get_return_object() {
            return conversation_task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }

        // The frame's size is kept, for the figures of what a parked
        // conversation costs.
        static void *operator new(size_t bytes) {
            last_frame_bytes.store(bytes, std::memory_order_relaxed);
            return ::operator new(bytes);
        }
        static void operator delete(void *frame) noexcept { ::operator delete(frame); }

        static inline std::atomic<size_t> last_frame_bytes{0};
    };

    conversation_task(conversation_task &&other) noexcept
        : handle_(std::exchange(other.handle_, {})) {}
    conversation_task &operator=(conversation_task &&) = delete;
    // One never started is freed with all it holds (its client's slot).
    ~conversation_task() {
        if (handle_)
            handle_.destroy();
    }

    // The coroutine, not yet started, for the one who starts it: its frame
    // is its own from then on.
    [[nodiscard]] std::coroutine_handle<> release() && { return std::exchange(handle_, {}); }

  private:
    explicit conversation_task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

// A part of a conversation that waits, as a coroutine of its own that the
// conversation awaits (co_await part(...)): its locals live in a frame of
// their own, made when it begins and freed when it ends, so that the
// conversation's frame, kept for as long as the client is held, holds none
// of them. It begins on the thread that awaits it, and the conversation
// goes on on the thread it ends on.
class conversation_part {
  public:
    struct promise_type {
        std::coroutine_handle<> awaiting;
        conversation_part get_return_object() {
            return conversation_part(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct hand_back {
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<>
            await_suspend(std::coroutine_handle<promise_type> self) const noexcept {
                return self.promise().awaiting;
            }
            void await_resume() const noexcept {}
        };
        hand_back final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };

    conversation_part(conversation_part &&other) noexcept
        : handle_(std::exchange(other.handle_, {})) {}
    conversation_part &operator=(conversation_part &&) = delete;
    ~conversation_part() {
        if (handle_)
            handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().awaiting = awaiting;
        return handle_;
    }
    void await_resume() const noexcept {}

  private:
    explicit conversation_part(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

} // namespace server
