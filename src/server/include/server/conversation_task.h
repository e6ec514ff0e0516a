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

        // Set when no thread could be had for it: it is then to end at once.
        bool without_thread = false;
    };

    // What the coroutine awaits to learn whether it began without a thread
    // of its own; it does not suspend.
    struct began_without_thread {
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<promise_type> self) noexcept {
            without_ = self.promise().without_thread;
            return false;
        }
        bool await_resume() const noexcept { return without_; }
        bool without_ = false;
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
    // is its own from then on. without_thread is the promise's.
    struct started {
        std::coroutine_handle<> handle;
        bool &without_thread;
    };
    [[nodiscard]] started release() && {
        bool &without = handle_.promise().without_thread;
        return {std::exchange(handle_, {}), without};
    }

  private:
    explicit conversation_task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

} // namespace server
