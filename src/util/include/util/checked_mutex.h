// A std::mutex that clang's thread safety analysis knows as a capability
// (thread_annotations.h), and the two ways to hold it: what a field is
// GUARDED_BY, the compiler checks at every use. Each is the standard type
// beneath and inline, so a build without the analysis gets the same code;
// waits keep the condition variable the caller chose, std::condition_variable
// included, which waits on the std::unique_lock inside checked_unique_lock.
#pragma once

#include "util/thread_annotations.h"

#include <mutex>
#include <utility>

class CAPABILITY("mutex") checked_mutex {
  public:
    checked_mutex() = default;
    checked_mutex(const checked_mutex &) = delete;
    checked_mutex &operator=(const checked_mutex &) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class checked_lock;
    friend class checked_unique_lock;
    std::mutex mutex_;
};

// Holds the mutex from its making to its end, as std::lock_guard.
class SCOPED_CAPABILITY checked_lock {
  public:
    explicit checked_lock(checked_mutex &m) ACQUIRE(m) : held_(m.mutex_) {}
    ~checked_lock() RELEASE() {}
    checked_lock(const checked_lock &) = delete;
    checked_lock &operator=(const checked_lock &) = delete;

  private:
    std::lock_guard<std::mutex> held_;
};

// Holds the mutex as std::unique_lock does: it may be let go and taken
// again, and a condition variable waits with it. A wait lets the mutex go
// and holds it again before it returns, so to the analysis it is held
// throughout; a predicate that reads guarded fields says so with
// REQUIRES(the mutex) on the lambda.
class SCOPED_CAPABILITY checked_unique_lock {
  public:
    explicit checked_unique_lock(checked_mutex &m) ACQUIRE(m) : held_(m.mutex_) {}
    ~checked_unique_lock() RELEASE() {}
    checked_unique_lock(const checked_unique_lock &) = delete;
    checked_unique_lock &operator=(const checked_unique_lock &) = delete;

    void lock() ACQUIRE() { held_.lock(); }
    void unlock() RELEASE() { held_.unlock(); }

    // cv.wait(lock, args...) and cv.wait_for(lock, args...), for
    // std::condition_variable and std::condition_variable_any alike.
    template <class CV, class... Args> decltype(auto) wait(CV &cv, Args &&...args) {
        return cv.wait(held_, std::forward<Args>(args)...);
    }
    template <class CV, class... Args> decltype(auto) wait_for(CV &cv, Args &&...args) {
        return cv.wait_for(held_, std::forward<Args>(args)...);
    }

  private:
    std::unique_lock<std::mutex> held_;
};
