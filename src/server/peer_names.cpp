#include "server/peer_names.h"

#include "platform/net.h"
#include "platform/thread.h"
#include "util/checked_mutex.h"

#include <condition_variable>
#include <cstring>
#include <utility>
#include <vector>

namespace server {

namespace {

constexpr int64_t keep_ms = 2000;
// A lookup that found no name, or gave up waiting for a reverse zone that
// never answers, is kept far longer: else every connection from such an
// address would wait the resolver's whole time-out again.
constexpr int64_t keep_failed_ms = 60 * 1000;
constexpr int remembered = 64;

struct known_peer {
    bool used = false;
    bool looking_up = false; // a thread is asking the resolver for this address now
    net::address addr;
    int64_t answered_ms = 0;
    net::host_name_text name;
};

} // namespace

// A coroutine that waits, without a thread, for another connection's
// lookup of its peer's name. Its links and parked belong to the cache's lock
// (not GUARDED_BY(cache->lock): the cache's functions reach it through the
// cache they hold, which the analysis cannot match with this pointer).
struct parked_for_name {
    name_cache *cache = nullptr;
    std::coroutine_handle<> waiting;
    work_pool *pool = nullptr;
    net::address peer;
    parked_for_name *prev = nullptr;
    parked_for_name *next = nullptr;
    bool parked = false;

    // Its way out at a stop request.
    struct stop_told {
        parked_for_name *self;
        void operator()() const noexcept;
    };
    std::optional<std::stop_callback<stop_told>> on_stop;
};

struct name_cache {
    checked_mutex lock;
    std::condition_variable_any answered;                     // for the threads that wait
    parked_for_name *first_parked GUARDED_BY(lock) = nullptr; // for the coroutines
    known_peer known[remembered] GUARDED_BY(lock);
    int under_way GUARDED_BY(lock) = 0; // lookups, cached or not
};

namespace {

known_peer *find(name_cache &cache, const net::address &addr) REQUIRES(cache.lock) {
    for (known_peer &k : cache.known)
        if (k.used && k.addr == addr)
            return &k;
    return nullptr;
}

// A free entry, or else the oldest answer. Never null: fewer lookups are
// under way at once than there are entries.
static_assert(lookups_at_most < remembered, "a lookup always finds an entry to keep its answer in");
known_peer *free_entry(name_cache &cache) REQUIRES(cache.lock) {
    known_peer *slot = nullptr;
    for (known_peer &k : cache.known) {
        if (!k.used)
            return &k;
        if (!k.looking_up && (!slot || k.answered_ms < slot->answered_ms))
            slot = &k;
    }
    return slot;
}

void link(name_cache &cache, parked_for_name &p) REQUIRES(cache.lock) {
    p.prev = nullptr;
    p.next = cache.first_parked;
    if (p.next)
        p.next->prev = &p;
    cache.first_parked = &p;
    p.parked = true;
}

void unlink(name_cache &cache, parked_for_name &p) REQUIRES(cache.lock) {
    (p.prev ? p.prev->next : cache.first_parked) = p.next;
    if (p.next)
        p.next->prev = p.prev;
    p.prev = p.next = nullptr;
    p.parked = false;
}

// The coroutines parked for a lookup of peer, which has ended, taken out
// under the cache's lock, to be resumed (resume) once it is let go.
using to_resume = std::vector<std::pair<std::coroutine_handle<>, work_pool *>>;

to_resume lookup_over(name_cache &cache, const net::address &peer) REQUIRES(cache.lock) {
    to_resume over;
    for (parked_for_name *p = cache.first_parked; p;) {
        parked_for_name *next = p->next;
        if (p->peer == peer) {
            unlink(cache, *p);
            over.emplace_back(p->waiting, p->pool);
        }
        p = next;
    }
    return over;
}

void resume(const to_resume &parked) {
    for (auto [waiting, pool] : parked)
        pool->run(waiting);
}

bool still_fresh(const known_peer *k, int64_t now) {
    return k && !k->looking_up &&
           now - k->answered_ms < (!k->name.empty() ? keep_ms : keep_failed_ms);
}

} // namespace

peer_names::peer_names() : cache_(std::make_unique<name_cache>()) {}

peer_names::~peer_names() = default;

net::host_name_text peer_names::look_up(const net::address &peer, std::stop_token stop,
                                        function_ref<bool()> asking) {
    name_cache &cache = *cache_;
    checked_unique_lock hold(cache.lock);
    known_peer *k = find(cache, peer);
    // Woken by an answer, an entry given back, or a stop request: the
    // connection was closed to make room, or the server stops.
    while (k && k->looking_up) {
        hold.wait(cache.answered, stop, [&]() REQUIRES(cache.lock) {
            k = find(cache, peer);
            return !k || !k->looking_up;
        });
        if (stop.stop_requested())
            return {};
    }
    if (still_fresh(k, os::clock_ms()))
        return k->name;
    // Their descriptors are part of the server's reserve.
    if (cache.under_way >= lookups_at_most)
        return {};
    cache.under_way++;
    if (!k)
        k = free_entry(cache);
    k->used = true;
    k->looking_up = true;
    k->addr = peer;
    hold.unlock();

    if (!asking()) {
        // Closed before it asked: the entry goes back unanswered.
        hold.lock();
        cache.under_way--;
        *k = known_peer{};
        to_resume waited = lookup_over(cache, peer);
        hold.unlock();
        cache.answered.notify_all();
        resume(waited);
        return {};
    }
    net::host_name_text name = net::host_name(peer);
    hold.lock();
    cache.under_way--;
    // Stamped when the answer came, so that a slow answer is kept as long
    // as a quick one.
    k->name = name;
    k->answered_ms = os::clock_ms();
    k->looking_up = false;
    to_resume waited = lookup_over(cache, peer);
    hold.unlock();
    cache.answered.notify_all();
    resume(waited);
    return name;
}

void parked_for_name::stop_told::operator()() const noexcept {
    parked_for_name &p = *self;
    {
        checked_lock hold(p.cache->lock);
        // Resumed by the lookup's end already, or never parked.
        if (!p.parked)
            return;
        unlink(*p.cache, p);
    }
    // Nothing of p is touched once it is handed on: its coroutine frees it.
    p.pool->run(p.waiting);
}

peer_names::lookup_wait::lookup_wait(peer_names &names, const net::address &peer,
                                     std::stop_token stop, work_pool &pool)
    : names_(names), peer_(peer), stop_(std::move(stop)), pool_(pool) {}

peer_names::lookup_wait::~lookup_wait() = default;

bool peer_names::lookup_wait::await_suspend(std::coroutine_handle<> waiting) {
    name_cache &cache = *names_.cache_;
    auto under_way = [&]() REQUIRES(cache.lock) {
        const known_peer *k = find(cache, peer_);
        return k && k->looking_up;
    };
    {
        checked_lock hold(cache.lock);
        if (!under_way())
            return false;
    }
    parked_ = std::make_unique<parked_for_name>();
    parked_->cache = &cache;
    parked_->waiting = waiting;
    parked_->pool = &pool_;
    parked_->peer = peer_;
    // Before it is parked, and outside the lock: a stop requested already
    // runs it here, and it finds nothing parked.
    parked_->on_stop.emplace(stop_, parked_for_name::stop_told{parked_.get()});
    checked_lock hold(cache.lock);
    if (stop_.stop_requested() || !under_way())
        return false;
    link(cache, *parked_);
    // Whoever takes it out may resume it once the lock is let go: nothing
    // here is touched after that.
    return true;
}

void peer_names::lookup_wait::await_resume() {
    // Waits for a stop callback that runs now on another thread, which
    // finds it taken out already.
    if (parked_)
        parked_->on_stop.reset();
}

std::optional<net::host_name_text> peer_names::fresh(const net::address &peer) {
    name_cache &cache = *cache_;
    checked_lock hold(cache.lock);
    const known_peer *k = find(cache, peer);
    if (!still_fresh(k, os::clock_ms()))
        return std::nullopt;
    return k->name;
}

net::host_name_text peer_names::known(const net::address &peer) {
    name_cache &cache = *cache_;
    checked_lock hold(cache.lock);
    known_peer *k = find(cache, peer);
    return k && !k->looking_up ? k->name : net::host_name_text();
}

} // namespace server
