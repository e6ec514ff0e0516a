#include "server/work_threads.h"

#include "platform/memory.h"
#include "platform/thread.h"
#include "util/checked_mutex.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace server {

namespace {

using steady = std::chrono::steady_clock;

// Enough waiting threads to take a burst of work without starting one for
// each (threads that end and start again under a steady load cost more than
// the hand-offs), few enough that an idle server holds few threads.
constexpr int max_waiting_threads = 32;
constexpr auto wait_for_more_work = std::chrono::seconds(10);
// Work threads hold a conversation's frames for a count or a name lookup:
// a small stack lets many run at once, in a 32-bit address space too.
constexpr size_t work_thread_stack = 128 * 1024;
// Many threads may end together: the heap is trimmed once a second at most.
constexpr auto give_back_at_most_every = std::chrono::seconds(1);
// How long the starter waits before it tries again when no thread could be
// started: threads that become free take the work meanwhile.
constexpr auto retry_start_after = std::chrono::milliseconds(50);

// A waiting thread's record, woken by its own condition variable: only the
// thread handed work wakes, and the waker does not hold the pool's lock
// when it wakes it. (A semaphore's timed wait spins, yielding the core,
// before it sleeps: with a hand-off at most waits of a conversation, that
// spinning cost more than the wake-up.) Records are the pool's and freed
// with it, once every thread is joined, so that a record may be woken after
// its thread has taken its work without the wake-up, and ended; a new thread
// takes a free one. Its fields but woken belong to the pool's lock (not
// GUARDED_BY it: the pool reaches a record through its lists, which the
// analysis cannot follow).
struct waiting_thread {
    std::condition_variable woken;
    bool handed = false;          // set, with work, by whoever takes it off the list
    std::coroutine_handle<> work; // read by the thread once woken
    waiting_thread *next = nullptr;
    waiting_thread *next_free = nullptr;
};

// Work waiting for a thread. New work may be told that no thread could be
// had, and then does without one; work under way always waits for one.
struct queued_work {
    std::coroutine_handle<> work;
    bool *without_thread = nullptr; // new work's, else none
};

// A work thread, from before it starts until it is joined.
struct work_thread {
    os::thread thread;  // set by the starter once started
    bool ended = false; // set by the thread as it leaves the pool
};

} // namespace

struct work_pool_state {
    checked_mutex lock;
    std::condition_variable threads_needed; // for the starter
    std::deque<queued_work> queue GUARDED_BY(lock);
    waiting_thread *free_records GUARDED_BY(lock) = nullptr; // of threads that ended
    waiting_thread *waiting_list GUARDED_BY(lock) = nullptr; // the one that finished last first:
    int waiting GUARDED_BY(lock) = 0;                        // its stack is still in the cache
    int starting GUARDED_BY(lock) = 0; // threads asked for but not yet looking for work
    int alive GUARDED_BY(lock) = 0;    // threads past starting, not yet ended
    bool starter_running GUARDED_BY(lock) = false;
    bool worked_since_give_back GUARDED_BY(lock) = false;
    steady::time_point last_give_back GUARDED_BY(lock);
    bool stopping GUARDED_BY(lock) = false;
    os::thread starter GUARDED_BY(lock);
    // Every work thread not yet joined: those that ended are joined by the
    // starter, the rest by stop. Their ended flags belong to the lock too.
    std::list<work_thread> threads GUARDED_BY(lock);
    int ended GUARDED_BY(lock) = 0; // of threads, not yet joined
    std::vector<std::unique_ptr<waiting_thread>> records GUARDED_BY(lock);
};

namespace {

using pool_state = work_pool_state;

std::coroutine_handle<> take_queued(pool_state &pool) REQUIRES(pool.lock) {
    std::coroutine_handle<> work = pool.queue.front().work;
    pool.queue.pop_front();
    return work;
}

// The new work that has waited longest, told that it goes without a thread;
// none when all that waits is under way.
std::coroutine_handle<> take_new_without_thread(pool_state &pool) REQUIRES(pool.lock) {
    auto oldest = std::find_if(pool.queue.begin(), pool.queue.end(),
                               [](const queued_work &q) { return q.without_thread != nullptr; });
    if (oldest == pool.queue.end())
        return {};
    *oldest->without_thread = true;
    std::coroutine_handle<> work = oldest->work;
    pool.queue.erase(oldest);
    return work;
}

// The next work for this thread, or none when none came in time.
std::coroutine_handle<> wait_for_work(pool_state &pool, waiting_thread *self) {
    checked_unique_lock hold(pool.lock);
    if (!pool.queue.empty())
        return take_queued(pool);
    if (pool.waiting >= max_waiting_threads || pool.stopping)
        return {};
    self->handed = false;
    self->next = pool.waiting_list;
    pool.waiting_list = self;
    pool.waiting++;
    if (!hold.wait_for(self->woken, wait_for_more_work, [self] { return self->handed; })) {
        waiting_thread **at = &pool.waiting_list;
        while (*at != self)
            at = &(*at)->next;
        *at = self->next;
        pool.waiting--;
        return {};
    }
    return std::exchange(self->work, {});
}

void run_work_thread(pool_state &pool, work_thread &mine) {
    waiting_thread *self = nullptr;
    std::coroutine_handle<> work;
    {
        // The work this thread was started for is taken in the same step
        // that ends its starting: else the starter could see the work still
        // queued and no thread starting, and start a second one for it.
        checked_lock hold(pool.lock);
        pool.starting--;
        pool.alive++;
        if (!pool.queue.empty())
            work = take_queued(pool);
        self = pool.free_records;
        if (self)
            pool.free_records = self->next_free;
    }
    if (!self) {
        auto made = std::make_unique<waiting_thread>();
        self = made.get();
        checked_lock hold(pool.lock);
        pool.records.push_back(std::move(made));
    }
    for (; work; work = wait_for_work(pool, self))
        work.resume();
    // Threads end when there is less work: the heap goes back to the
    // system, so that the server returns to its idle size. By the last of
    // them to end, when all others wait (once, not again as idle threads
    // time out), or else once a second at most.
    bool give_back = false;
    {
        checked_lock hold(pool.lock);
        self->next_free = pool.free_records;
        pool.free_records = self;
        pool.alive--;
        // The starter joins it; under the lock, as stop may free the pool
        // once this thread is joined.
        mine.ended = true;
        pool.ended++;
        pool.threads_needed.notify_one();
        steady::time_point now = steady::now();
        bool last_to_end = pool.alive == pool.waiting && pool.worked_since_give_back;
        give_back = pool.queue.empty() &&
                    (last_to_end || now - pool.last_give_back >= give_back_at_most_every);
        if (give_back) {
            pool.last_give_back = now;
            pool.worked_since_give_back = false;
        }
    }
    if (give_back)
        os::give_back_heap();
}

// The threads that ended, to be joined out of the lock: a join waits for
// the thread's last steps (its heap given back, its exit).
std::list<work_thread> take_ended(pool_state &pool) REQUIRES(pool.lock) {
    std::list<work_thread> ended;
    for (auto t = pool.threads.begin(); t != pool.threads.end();) {
        auto next = std::next(t);
        if (t->ended && t->thread)
            ended.splice(ended.end(), pool.threads, t);
        t = next;
    }
    pool.ended -= static_cast<int>(ended.size());
    return ended;
}

void start_work_threads(pool_state &pool) {
    checked_unique_lock hold(pool.lock);
    for (;;) {
        hold.wait(pool.threads_needed, [&pool]() REQUIRES(pool.lock) {
            return pool.stopping || pool.ended > 0 ||
                   static_cast<int>(pool.queue.size()) > pool.starting;
        });
        if (pool.stopping)
            return;
        if (pool.ended > 0) {
            std::list<work_thread> ended = take_ended(pool);
            hold.unlock();
            ended.clear();
            hold.lock();
        }
        if (static_cast<int>(pool.queue.size()) <= pool.starting)
            continue;
        pool.starting++;
        work_thread &mine = pool.threads.emplace_back();
        hold.unlock();
        os::result<os::thread> started =
            os::start_thread([&pool, &mine] { run_work_thread(pool, mine); }, work_thread_stack);
        hold.lock();
        if (started) {
            mine.thread = *std::move(started);
            continue;
        }
        pool.threads.pop_back();
        // No thread to be had: the new work that has waited longest does
        // without (a conversation not yet begun ends at once, on this
        // thread); the rest waits for a thread that becomes free, or for the
        // next try.
        pool.starting--;
        if (std::coroutine_handle<> without = take_new_without_thread(pool)) {
            hold.unlock();
            without.resume();
            hold.lock();
            continue;
        }
        hold.wait_for(pool.threads_needed, retry_start_after);
    }
}

} // namespace

work_pool::work_pool() : state_(std::make_unique<work_pool_state>()) {}

work_pool::~work_pool() {
    stop();
}

void work_pool::stop() {
    pool_state &pool = *state_;
    std::vector<waiting_thread *> waiting;
    checked_unique_lock hold(pool.lock);
    pool.stopping = true;
    // Handed no work, a waiting thread ends.
    for (waiting_thread *t = pool.waiting_list; t; t = t->next) {
        t->work = {};
        t->handed = true;
        waiting.push_back(t);
    }
    pool.waiting_list = nullptr;
    pool.waiting = 0;
    os::thread starter = std::move(pool.starter);
    hold.unlock();
    pool.threads_needed.notify_all();
    for (waiting_thread *t : waiting)
        t->woken.notify_one();
    starter.reset();
    // No thread starts from here: each one left ends once its work is done.
    for (;;) {
        hold.lock();
        std::list<work_thread> left = std::move(pool.threads);
        pool.threads.clear();
        pool.ended = 0;
        hold.unlock();
        if (left.empty())
            break;
        left.clear();
    }
    // Work queued for a thread that was never started.
    for (;;) {
        hold.lock();
        if (pool.queue.empty())
            return;
        queued_work next = pool.queue.front();
        pool.queue.pop_front();
        hold.unlock();
        if (next.without_thread)
            *next.without_thread = true;
        next.work.resume();
    }
}

void work_pool::run(std::coroutine_handle<> work) {
    hand(work, nullptr);
}

void work_pool::start(std::coroutine_handle<> work, bool &without_thread) {
    hand(work, &without_thread);
}

void work_pool::hand(std::coroutine_handle<> work, bool *without_thread) {
    pool_state &pool = *state_;
    checked_unique_lock hold(pool.lock);
    if (!pool.starter_running && !pool.stopping) {
        os::result<os::thread> started =
            os::start_thread([&pool] { start_work_threads(pool); }, work_thread_stack);
        pool.starter_running = static_cast<bool>(started);
        if (started)
            pool.starter = *std::move(started);
    }
    if (pool.stopping || (!pool.starter_running && (without_thread || pool.alive == 0))) {
        hold.unlock();
        if (without_thread)
            *without_thread = true;
        work.resume();
        return;
    }
    pool.worked_since_give_back = true;
    if (waiting_thread *t = pool.waiting_list) {
        pool.waiting_list = t->next;
        pool.waiting--;
        t->work = work;
        t->handed = true;
        hold.unlock();
        // Out of the lock, so that the woken thread does not wait for it.
        t->woken.notify_one();
        return;
    }
    pool.queue.push_back({work, without_thread});
    bool need_thread = static_cast<int>(pool.queue.size()) > pool.starting;
    hold.unlock();
    if (need_thread)
        pool.threads_needed.notify_one();
}

} // namespace server
