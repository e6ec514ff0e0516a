#include "server/peer_names.h"

#include "platform/net.h"
#include "platform/thread.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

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

// All fields belong to whoever holds lock.
struct name_cache {
    std::mutex lock;
    std::condition_variable_any answered;
    known_peer known[remembered];
    int under_way = 0; // lookups, cached or not
};

namespace {

known_peer *find(name_cache &cache, const net::address &addr) {
    for (known_peer &k : cache.known)
        if (k.used && k.addr == addr)
            return &k;
    return nullptr;
}

// A free entry, or else the oldest answer; nullptr when every entry is a
// lookup under way.
known_peer *free_entry(name_cache &cache) {
    known_peer *slot = nullptr;
    for (known_peer &k : cache.known) {
        if (!k.used)
            return &k;
        if (!k.looking_up && (!slot || k.answered_ms < slot->answered_ms))
            slot = &k;
    }
    return slot;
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
    std::unique_lock<std::mutex> hold(cache.lock);
    known_peer *k = find(cache, peer);
    // Woken by an answer, an entry given back, or a stop request: the
    // connection was closed to make room, or the server stops.
    while (k && k->looking_up) {
        cache.answered.wait(hold, stop, [&] {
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
    if (k) {
        k->used = true;
        k->looking_up = true;
        k->addr = peer;
    }
    hold.unlock();

    if (!asking()) {
        // Closed before it asked: the entry goes back unanswered.
        hold.lock();
        cache.under_way--;
        if (k)
            *k = known_peer{};
        hold.unlock();
        cache.answered.notify_all();
        return {};
    }
    net::host_name_text name = net::host_name(peer);
    hold.lock();
    cache.under_way--;
    if (!k)
        return name;

    // Stamped when the answer came, so that a slow answer is kept as long
    // as a quick one.
    k->name = name;
    k->answered_ms = os::clock_ms();
    k->looking_up = false;
    hold.unlock();
    cache.answered.notify_all();
    return name;
}

std::optional<net::host_name_text> peer_names::fresh(const net::address &peer) {
    name_cache &cache = *cache_;
    std::lock_guard<std::mutex> hold(cache.lock);
    const known_peer *k = find(cache, peer);
    if (!still_fresh(k, os::clock_ms()))
        return std::nullopt;
    return k->name;
}

net::host_name_text peer_names::known(const net::address &peer) {
    name_cache &cache = *cache_;
    std::lock_guard<std::mutex> hold(cache.lock);
    known_peer *k = find(cache, peer);
    return k && !k->looking_up ? k->name : net::host_name_text();
}

} // namespace server
