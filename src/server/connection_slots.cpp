#include "server/connection_slots.h"

#include "platform/process.h"
#include "platform/thread.h"

#include "server/log.h"
#include "server/source.h"
#include "util/checked_mutex.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace server {

namespace {

// Where no table bounds descriptors, threads and memory do long before.
constexpr int64_t most_slots = 1 << 20;

// An episode is over after this long without a refusal or a close.
constexpr int64_t episode_over_ms = 5000;

// Sources whose refusals an episode's end names one by one; the others are
// told in one sum, so that no number of sources floods the log.
constexpr size_t sources_named = 16;

struct refusals_of {
    source_id from;
    net::address example;
    int64_t refused = 0;
};

// What an episode's lines say, gathered under the table's lock and logged
// after it is let go.
struct episode_news {
    bool started = false;
    int64_t slots = 0;
    int64_t most = 0;
    net::address most_example;
    bool over = false;
    std::array<refusals_of, sources_named> named{};
    size_t named_count = 0;
    int64_t refused = 0;
    int64_t closed = 0;
};

} // namespace

// One connection's slot, from its admission until its token gives it back.
// entry, pins and in_table belong to whoever holds the table's lock: not
// GUARDED_BY(table->lock), as the table's functions reach a record through
// the table they hold, which the analysis cannot match with the record's
// own pointer. sock is changed only by
// the token's owner, and that once the table no longer knows the record and
// no other thread is shutting it down (pins), so that a socket being shut
// down is never closed under the call.
struct slot_record {
    slot_entry entry; // first: a record is found from the entry the policy names
    slot_table *table = nullptr;
    net::socket sock;
    int pins = 0; // shut downs under way outside the lock
    chain_links<slot_record> in_table;
    // Requested when it is closed to make room or the server stops: every
    // wait of its conversation has registered its way out with it.
    std::stop_source stop;
};
static_assert(std::is_standard_layout_v<slot_record>);

namespace {

slot_record &record_of(slot_entry &entry) {
    return *reinterpret_cast<slot_record *>(&entry);
}

} // namespace

struct slot_table {
    slot_table(logger &log, int64_t slots, int64_t reserve, int64_t min_idle_ms)
        : log(log), reserve(reserve), min_idle_ms(min_idle_ms) {
        if (slots >= 0)
            policy.emplace(slots, min_idle_ms);
    }
    // Written to only with lock let go (log_news).
    logger &log;
    checked_mutex lock;
    std::condition_variable room;     // a descriptor is back
    std::condition_variable unpinned; // a shut down outside the lock is over
    // Made at the first use, once the limit is final.
    std::optional<slot_policy> policy GUARDED_BY(lock);
    chain<slot_record> all GUARDED_BY(lock); // every record a token holds
    const int64_t reserve;                   // descriptors kept beside the slots
    const int64_t min_idle_ms;
    // The episode of full slots under way, if any.
    bool crowded GUARDED_BY(lock) = false;
    int64_t last_event_ms GUARDED_BY(lock) = 0;
    std::array<refusals_of, sources_named> named GUARDED_BY(lock){};
    size_t named_count GUARDED_BY(lock) = 0;
    int64_t refused GUARDED_BY(lock) = 0;
    int64_t closed GUARDED_BY(lock) = 0;
};

namespace {

slot_policy &policy_of(slot_table &table) REQUIRES(table.lock) {
    if (!table.policy) {
        int64_t limit = os::open_file_limit();
        // One less: the connection being decided on holds a descriptor too.
        table.policy.emplace(std::clamp<int64_t>(limit - table.reserve - 1, 1, most_slots),
                             table.min_idle_ms);
    }
    return *table.policy;
}

void end_episode_if_over(slot_table &table, int64_t now, episode_news &news) REQUIRES(table.lock) {
    if (!table.crowded || now - table.last_event_ms < episode_over_ms)
        return;
    news.over = true;
    news.named = table.named;
    news.named_count = table.named_count;
    news.refused = table.refused;
    news.closed = table.closed;
    table.crowded = false;
    table.named_count = 0;
    table.refused = 0;
    table.closed = 0;
}

void note_event(slot_table &table, int64_t now, const slot_holder *most, episode_news &news)
    REQUIRES(table.lock) {
    if (!table.crowded && most) {
        news.started = true;
        news.slots = table.policy->slots();
        news.most = most->slots;
        news.most_example = most->example;
        table.crowded = true;
    }
    table.last_event_ms = now;
}

void note_refusal(slot_table &table, const net::address &peer) REQUIRES(table.lock) {
    table.refused++;
    source_id from = source_of(peer);
    auto named = table.named.begin() + static_cast<std::ptrdiff_t>(table.named_count);
    auto it = std::find_if(table.named.begin(), named,
                           [&](const refusals_of &r) { return r.from == from; });
    if (it == named) {
        if (table.named_count == sources_named)
            return;
        *it = {from, peer, 0};
        table.named_count++;
    }
    it->refused++;
}

// The source an address stands for: the address, or its /64.
const char *prefix_suffix(const net::address &example) {
    return example.family == net::address::kind::ipv6 ? "/64" : "";
}

const char *plural(int64_t n) {
    return n == 1 ? "" : "s";
}

// Never under the table's lock: with no writer thread, the log writes on
// the caller's, and the accept loop would wait on the output with every
// conversation's slot calls behind it.
void log_news(slot_table &table, const episode_news &news) EXCLUDES(table.lock) {
    logger &log = table.log;
    if (news.over) {
        int64_t told = 0;
        for (size_t i = 0; i < news.named_count; i++) {
            int64_t refused = news.named[i].refused;
            log.line("Slots: %lld connection%s from %s%s refused\n",
                     static_cast<long long>(refused), plural(refused),
                     net::to_text(news.named[i].example).c_str(),
                     prefix_suffix(news.named[i].example));
            told += refused;
        }
        if (int64_t others = news.refused - told; others > 0)
            log.line("Slots: %lld connection%s from other sources refused\n",
                     static_cast<long long>(others), plural(others));
        log.line("Slots: crowding over, %lld connection%s refused and %lld closed to make room\n",
                 static_cast<long long>(news.refused), plural(news.refused),
                 static_cast<long long>(news.closed));
    }
    if (news.started)
        log.warning("Slots: all %lld taken, %lld by %s%s; its newest are refused, and its "
                    "oldest idle ones closed for others\n",
                    static_cast<long long>(news.slots), static_cast<long long>(news.most),
                    net::to_text(news.most_example).c_str(), prefix_suffix(news.most_example));
}

} // namespace

connection_slots::connection_slots(logger &log, descriptor_reserve reserve)
    : table_(std::make_unique<slot_table>(log, -1, reserve.descriptors,
                                          slot_policy::default_min_idle_ms)) {}

connection_slots::connection_slots(logger &log, int64_t slots, int64_t min_idle_ms)
    : table_(std::make_unique<slot_table>(log, slots, 0, min_idle_ms)) {}

connection_slots::~connection_slots() = default;

void connection_slots::wait_for_room() {
    slot_table &table = *table_;
    checked_unique_lock hold(table.lock);
    slot_policy &policy = policy_of(table);
    hold.wait(table.room, [&policy] { return policy.in_use() <= policy.slots(); });
}

connection_slots::slot connection_slots::admit(net::socket sock, const net::address &peer) {
    slot_table &table = *table_;
    // Made before the lock is taken, and freed after it is let go when the
    // newcomer is refused: the heap is no part of the table's lock.
    auto record = std::make_unique<slot_record>();
    record->table = &table;
    episode_news news;
    slot_record *gives_way = nullptr;
    bool admitted;
    {
        checked_lock hold(table.lock);
        slot_policy &policy = policy_of(table);
        int64_t now = os::clock_ms();
        end_episode_if_over(table, now, news);
        bool crowded = policy.in_use() >= policy.slots();
        slot_policy::decision d = policy.admit(record->entry, peer, now);
        admitted = d.admitted;
        if (crowded) {
            note_event(table, now, d.most ? d.most : policy.a_source_holding_most(), news);
            if (!admitted && table.crowded)
                note_refusal(table, peer);
        }
        if (d.gives_way) {
            gives_way = &record_of(*d.gives_way);
            gives_way->pins++;
            table.closed++;
        }
        if (admitted) {
            record->sock = std::move(sock);
            chain_append<slot_record, &slot_record::in_table>(table.all, *record);
        }
    }
    log_news(table, news);
    if (gives_way) {
        // Its thread wakes at once, wherever it waits, sees its client gone
        // and ends. Its slot is the newcomer's now; its descriptor comes
        // back once its socket is closed, and until then the accept loop
        // waits.
        net::shut_down(gives_way->sock);
        gives_way->stop.request_stop();
        {
            checked_lock hold(table.lock);
            gives_way->pins--;
        }
        table.unpinned.notify_all();
    }
    if (!admitted)
        return {};
    return slot(*record.release());
}

bool connection_slots::wait_until_empty(int ms) {
    slot_table &table = *table_;
    checked_unique_lock hold(table.lock);
    slot_policy &policy = policy_of(table);
    return hold.wait_for(table.room, std::chrono::milliseconds(ms),
                         [&policy] { return policy.in_use() == 0; });
}

int64_t connection_slots::shut_down_all() {
    slot_table &table = *table_;
    std::vector<slot_record *> held;
    {
        checked_lock hold(table.lock);
        for (slot_record *c = table.all.first; c; c = c->in_table.next) {
            c->pins++;
            held.push_back(c);
        }
    }
    // As for one closed to make room.
    for (slot_record *c : held) {
        net::shut_down(c->sock);
        c->stop.request_stop();
    }
    {
        checked_lock hold(table.lock);
        for (slot_record *c : held)
            c->pins--;
    }
    table.unpinned.notify_all();
    return static_cast<int64_t>(held.size());
}

connection_slots::slot::~slot() {
    end();
}

connection_slots::slot &connection_slots::slot::operator=(slot &&other) noexcept {
    if (this != &other) {
        end();
        held_ = std::exchange(other.held_, nullptr);
    }
    return *this;
}

std::stop_token connection_slots::slot::stop_token() const {
    return held_ ? held_->stop.get_token() : std::stop_token();
}

const net::socket &connection_slots::slot::socket() const {
    static const net::socket none;
    return held_ ? held_->sock : none;
}

bool connection_slots::slot::enter(slot_stage stage) {
    if (!held_)
        return true;
    slot_table &table = *held_->table;
    checked_lock hold(table.lock);
    return table.policy->enter(held_->entry, stage, os::clock_ms());
}

connection_slots::closing connection_slots::slot::leave() && {
    if (!held_)
        return {};
    std::unique_ptr<slot_record> c(std::exchange(held_, nullptr));
    slot_table &table = *c->table;
    net::socket sock;
    {
        checked_unique_lock hold(table.lock);
        // One closed to make room has given its slot up already.
        table.policy->leave(c->entry);
        chain_unlink<slot_record, &slot_record::in_table>(table.all, *c);
        // The table no longer knows it: nobody shuts the socket down once
        // those under way are over.
        hold.wait(table.unpinned, [&c] { return c->pins == 0; });
        sock = std::move(c->sock);
    }
    return closing(std::move(sock), table);
}

void connection_slots::slot::end() {
    // Closed at once, with the table told, as the ticket goes.
    closing now = std::move(*this).leave();
}

connection_slots::closing::closing(closing &&other) noexcept
    : sock_(std::move(other.sock_)), table_(std::exchange(other.table_, nullptr)) {}

connection_slots::closing &connection_slots::closing::operator=(closing &&other) noexcept {
    if (this != &other) {
        end();
        sock_ = std::move(other.sock_);
        table_ = std::exchange(other.table_, nullptr);
    }
    return *this;
}

connection_slots::closing::~closing() {
    end();
}

void connection_slots::closing::end() {
    if (!table_)
        return;
    slot_table &table = *std::exchange(table_, nullptr);
    sock_.reset();
    episode_news news;
    {
        checked_lock hold(table.lock);
        table.policy->closed();
        end_episode_if_over(table, os::clock_ms(), news);
    }
    log_news(table, news);
    // The accept loop waits for room, or a stopping server for the last.
    table.room.notify_all();
}

} // namespace server
