#include "server/client_threads.h"

#include "platform/memory.h"
#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>

namespace server {

namespace {

using steady = std::chrono::steady_clock;

// Enough waiting threads to take a burst without starting one per client.
constexpr int max_waiting_threads = 64;
constexpr auto wait_for_next_client = std::chrono::seconds(10);
// Client threads hold a few small frames and small buffers: a small stack
// lets many wait at once, in a 32-bit address space too.
constexpr size_t client_thread_stack = 128 * 1024;
// Many threads may end together: the heap is trimmed once a second at most.
constexpr auto give_back_at_most_every = std::chrono::seconds(1);

struct queued_client {
    client_on_line client;
};

// A waiting thread, on its own stack. It is woken by its own semaphore, so
// that waking it involves no lock that the waker still holds.
struct waiting_thread {
    std::binary_semaphore woken{0};
    bool handed = false;  // set, with client, by whoever takes it off the list
    queued_client client; // read by the thread once woken
    waiting_thread *next = nullptr;
};

} // namespace

// All fields belong to whoever holds lock, but for the routines.
struct client_pool_state {
    client_pool_state(client_routine routine, client_routine no_thread)
        : routine(std::move(routine)), no_thread(std::move(no_thread)) {}
    client_routine routine;
    client_routine no_thread;
    std::mutex lock;
    std::condition_variable threads_needed; // for the starter
    std::deque<queued_client> queue;
    waiting_thread *waiting_list = nullptr; // the one that finished last first:
    int waiting = 0;                        // its stack is still in the cache
    int starting = 0;                       // threads asked for but not yet looking for a client
    int alive = 0;                          // threads past starting, not yet ended
    bool starter_running = false;
    bool served_since_give_back = false;
    steady::time_point last_give_back;
};

namespace {

using pool_state = client_pool_state;

queued_client take_queued(pool_state &pool) {
    queued_client c = std::move(pool.queue.front());
    pool.queue.pop_front();
    return c;
}

// The next client for this thread, or none when none came in time.
std::optional<queued_client> wait_for_client(pool_state &pool, waiting_thread *self) {
    std::unique_lock<std::mutex> hold(pool.lock);
    if (!pool.queue.empty())
        return take_queued(pool);
    if (pool.waiting >= max_waiting_threads)
        return std::nullopt;
    self->handed = false;
    self->next = pool.waiting_list;
    pool.waiting_list = self;
    pool.waiting++;
    hold.unlock();

    if (!self->woken.try_acquire_for(wait_for_next_client)) {
        hold.lock();
        if (!self->handed) {
            waiting_thread **at = &pool.waiting_list;
            while (*at != self)
                at = &(*at)->next;
            *at = self->next;
            pool.waiting--;
            return std::nullopt;
        }
        hold.unlock();
        // Handed a client just as the time ran out: its wake-up is coming.
        self->woken.acquire();
    }
    return std::move(self->client);
}

void run_client_thread(pool_state &pool) {
    waiting_thread self;
    std::optional<queued_client> c;
    {
        // The client this thread was started for is taken in the same step
        // that ends its starting: else the starter could see the client still
        // queued and no thread starting, and start a second one for it.
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.starting--;
        pool.alive++;
        if (!pool.queue.empty())
            c = take_queued(pool);
    }
    for (; c; c = wait_for_client(pool, &self))
        pool.routine(std::move(c->client));
    // Threads end when clients are fewer: the heap goes back to the system,
    // so that the server returns to its idle size. By the last of them to
    // end, when all others wait (once, not again as idle threads time out),
    // or else once a second at most.
    bool give_back = false;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.alive--;
        steady::time_point now = steady::now();
        bool last_to_end = pool.alive == pool.waiting && pool.served_since_give_back;
        give_back = pool.queue.empty() &&
                    (last_to_end || now - pool.last_give_back >= give_back_at_most_every);
        if (give_back) {
            pool.last_give_back = now;
            pool.served_since_give_back = false;
        }
    }
    if (give_back)
        os::give_back_heap();
    os::give_back_stack();
}

void start_client_threads(pool_state &pool) {
    for (;;) {
        std::unique_lock<std::mutex> hold(pool.lock);
        pool.threads_needed.wait(
            hold, [&pool] { return static_cast<int>(pool.queue.size()) > pool.starting; });
        pool.starting++;
        hold.unlock();
        if (os::run_detached([&pool] { run_client_thread(pool); }, client_thread_stack))
            continue;
        // No thread to be had: the client waiting longest is told so, and
        // the next one gets a fresh try.
        hold.lock();
        pool.starting--;
        std::optional<queued_client> c;
        if (!pool.queue.empty())
            c = take_queued(pool);
        hold.unlock();
        if (c)
            pool.no_thread(std::move(c->client));
    }
}

} // namespace

client_pool::client_pool(client_routine routine, client_routine no_thread)
    : state_(*new client_pool_state(std::move(routine), std::move(no_thread))) {}

void client_pool::serve(client_on_line client) {
    pool_state &pool = state_;
    std::unique_lock<std::mutex> hold(pool.lock);
    if (!pool.starter_running)
        pool.starter_running =
            os::run_detached([&pool] { start_client_threads(pool); }, client_thread_stack);
    if (!pool.starter_running) {
        hold.unlock();
        pool.no_thread(std::move(client));
        return;
    }
    pool.served_since_give_back = true;
    queued_client c{std::move(client)};
    if (waiting_thread *t = pool.waiting_list) {
        pool.waiting_list = t->next;
        pool.waiting--;
        t->client = std::move(c);
        t->handed = true;
        hold.unlock();
        // Woken outside the lock, so that the woken thread does not wait for it.
        t->woken.release();
        return;
    }
    pool.queue.push_back(std::move(c));
    bool need_thread = static_cast<int>(pool.queue.size()) > pool.starting;
    hold.unlock();
    if (need_thread)
        pool.threads_needed.notify_one();
}

} // namespace server
