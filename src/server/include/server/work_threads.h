// The threads the server's work runs on. A conversation is resumed on one
// whenever there is work for it (its client's bytes came, its turn to count
// came) and gives it back when it waits again: threads are as many as the
// conversations being worked for, not as the clients held.
//
// Work is handed straight to a thread that waits for some; only when none
// waits is a thread started for it, by a starter thread, so that the
// handing thread never waits for a thread to start. A thread with nothing
// to do waits a while for more instead of ending.
#pragma once

#include <coroutine>
#include <memory>

namespace server {

struct work_pool_state;

class work_pool {
  public:
    work_pool();
    // Stops first.
    ~work_pool();
    work_pool(const work_pool &) = delete;
    work_pool &operator=(const work_pool &) = delete;

    // Tells the threads waiting for work to end, lets those at work finish
    // it, and joins them all, the starter too. Work handed from then on is
    // run on the thread that hands it, new work told it goes without a
    // thread (as when none can be had), so that none is dropped and no
    // thread is started that nobody would join. For the end of the server,
    // once no conversation is left to hand work.
    void stop();

    // Resumes work under way on a thread of the pool, once: at once when a
    // thread waits, else when one is started or becomes free. When no
    // thread can be started it waits for one to become free; only when the
    // pool has no thread at all and none can be had is it resumed on the
    // caller's thread, so that no work is ever dropped.
    void run(std::coroutine_handle<> work);

    // Begins new work on a thread of the pool, as run; but when no thread
    // can be had for it, sets without_thread and resumes it at once on the
    // starter's thread (or the caller's), where it is to end without
    // waiting for anything. without_thread lies in the work's own frame.
    void start(std::coroutine_handle<> work, bool &without_thread);

    // What a coroutine awaits to go on on a thread of the pool (co_await
    // pool.thread()): before a step that may wait long, so that the thread
    // it was on is not held.
    struct hop {
        work_pool &pool;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> work) { pool.run(work); }
        void await_resume() const noexcept {}
    };
    hop thread() { return {*this}; }

    // The same for a coroutine that has not begun its work yet: as start,
    // without_thread is set when no thread could be had for it, and it is
    // then to end at once on the thread it is resumed on.
    struct begin {
        work_pool &pool;
        bool &without_thread;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> work) { pool.start(work, without_thread); }
        void await_resume() const noexcept {}
    };
    begin thread_to_begin(bool &without_thread) { return {*this, without_thread}; }

  private:
    void hand(std::coroutine_handle<> work, bool *without_thread);
    // Apart, so that the threads' records stay where they are.
    std::unique_ptr<work_pool_state> state_;
};

} // namespace server
