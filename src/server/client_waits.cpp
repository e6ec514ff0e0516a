#include "server/client_waits.h"

#include "platform/thread.h"
#include "util/checked_mutex.h"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace server {

namespace {

// How long the poller's thread sleeps at most: a deadline nearer than the
// nearest it knew of (a drain's second, the first wait after none) is kept
// this late at most.
constexpr int look_again_ms = 200;

// The parked conversations by deadline, nearest first: each knows its place,
// so that one whose socket came ready leaves in O(log n), and the heap
// grows to the most ever parked, not with every wait.
class deadline_heap {
  public:
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    parked_wait &nearest() const { return *items_.front(); }

    void push(parked_wait &p) {
        p.heap_index = items_.size();
        items_.push_back(&p);
        rise(p.heap_index);
    }

    void remove(parked_wait &p) {
        size_t at = p.heap_index;
        parked_wait *last = items_.back();
        items_.pop_back();
        if (last == &p)
            return;
        items_[at] = last;
        last->heap_index = at;
        rise(at);
        sink(last->heap_index);
    }

  private:
    bool before(size_t a, size_t b) const {
        return items_[a]->deadline_ms < items_[b]->deadline_ms;
    }
    void swap_at(size_t a, size_t b) {
        std::swap(items_[a], items_[b]);
        items_[a]->heap_index = a;
        items_[b]->heap_index = b;
    }
    void rise(size_t at) {
        while (at > 0 && before(at, (at - 1) / 2)) {
            swap_at(at, (at - 1) / 2);
            at = (at - 1) / 2;
        }
    }
    void sink(size_t at) {
        for (;;) {
            size_t first = at, left = 2 * at + 1, right = left + 1;
            if (left < items_.size() && before(left, first))
                first = left;
            if (right < items_.size() && before(right, first))
                first = right;
            if (first == at)
                return;
            swap_at(at, first);
            at = first;
        }
    }

    std::vector<parked_wait *> items_;
};

} // namespace

struct client_waits_state {
    explicit client_waits_state(work_pool &pool) : pool(pool) {}

    work_pool &pool;
    std::optional<net::poller<parked_wait>> poller; // from start on
    // Held while a conversation is parked and while one is taken out, so
    // that each is handed back once: by its socket, or by its deadline.
    mutable checked_mutex lock;
    deadline_heap deadlines GUARDED_BY(lock);
    std::jthread thread; // waits on poller; the last to go
};

namespace {

// The poller's thread: takes out the conversations whose sockets came ready
// and those whose time ran out, and resumes them.
void hand_back_ready(client_waits_state &state, std::stop_token stop) {
    std::vector<parked_wait *> ready;
    std::vector<std::coroutine_handle<>> resume;
    int sleep_ms = look_again_ms;
    while (!stop.stop_requested()) {
        ready.clear();
        state.poller->wait(sleep_ms, [&ready](parked_wait &p) { ready.push_back(&p); });
        resume.clear();
        {
            checked_lock hold(state.lock);
            for (parked_wait *p : ready) {
                p->outcome = wait_outcome::ready;
                state.deadlines.remove(*p);
                resume.push_back(p->conversation);
            }
            int64_t now = os::clock_ms();
            while (!state.deadlines.empty() && state.deadlines.nearest().deadline_ms <= now) {
                parked_wait &p = state.deadlines.nearest();
                // Its watch ends here: no later wait hands it as well.
                state.poller->forget(*p.sock);
                p.outcome = wait_outcome::timed_out;
                state.deadlines.remove(p);
                resume.push_back(p.conversation);
            }
            sleep_ms = state.deadlines.empty()
                           ? look_again_ms
                           : static_cast<int>(std::clamp<int64_t>(
                                 state.deadlines.nearest().deadline_ms - now, 0, look_again_ms));
        }
        // Out of the lock, on this thread: a conversation's steps between
        // two waits for its client never wait for anything else (what may
        // wait, a count, moves to the work pool first), so that a client's
        // bytes cost no hand-off from thread to thread.
        for (std::coroutine_handle<> conversation : resume)
            conversation.resume();
    }
}

} // namespace

client_waits::client_waits(work_pool &pool) : state_(std::make_unique<client_waits_state>(pool)) {}

client_waits::~client_waits() = default;

os::result<void> client_waits::start() {
    os::result<net::poller<parked_wait>> opened = net::poller<parked_wait>::open();
    if (!opened)
        return opened.error();
    state_->poller.emplace(*std::move(opened));
    client_waits_state &state = *state_;
    state.thread = std::jthread([&state](std::stop_token stop) { hand_back_ready(state, stop); });
    return {};
}

void client_waits::stop() {
    if (state_->thread.joinable()) {
        state_->thread.request_stop();
        state_->thread.join();
    }
}

size_t client_waits::parked() const {
    checked_lock hold(state_->lock);
    return state_->deadlines.size();
}

bool client_waits::park(parked_wait &p, net::readiness want, int ms) {
    client_waits_state &state = *state_;
    p.deadline_ms = os::clock_ms() + ms;
    // The watch is made under the lock, with the deadline in place: the
    // poller's thread cannot take the conversation out before both are.
    checked_lock hold(state.lock);
    state.deadlines.push(p);
    if (os::result<void> watched = state.poller->watch(*p.sock, want, p); !watched) {
        state.deadlines.remove(p);
        p.outcome = wait_outcome::failed;
        return false;
    }
    return true;
}

} // namespace server
