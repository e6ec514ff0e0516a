#include "server/connection_slots.h"

#include "platform/process.h"
#include "platform/thread.h"

#include "server/count_gate.h"
#include "server/log.h"
#include "server/peer_names.h"
#include "server/source.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace server {

namespace {

// Where no table bounds descriptors, threads and memory do long before.
constexpr int64_t most_slots = 1 << 20;

// An episode is over after this long without a refusal or a close.
constexpr int64_t episode_over_ms = 5000;

struct holder;

// A list threaded through the connections it holds, so that listing one
// costs no allocation: a connection keeps its own links for each list.
struct chain_links {
    slot_record *prev = nullptr;
    slot_record *next = nullptr;
};

struct chain {
    slot_record *first = nullptr;
    slot_record *last = nullptr;
};

} // namespace

// One connection's slot, from its admission until its token gives it back.
// All fields belong to whoever holds the table's lock, but sock: only the
// token's owner changes it, and that once the table no longer knows the
// record, so that another thread may shut it down under the lock and never
// finds it closed.
struct slot_record {
    slot_table *table = nullptr;
    holder *by = nullptr; // its source's
    net::socket sock;
    slot_stage stage = slot_stage::accepted;
    bool shut = false;  // closed to make room: its slot is another's already
    bool waits = false; // in its holder's list of those that may be closed
    bool idle = false;  // in the table's list of those waiting for their client
    chain_links in_waits;
    chain_links in_idle;
};

namespace {

template <chain_links slot_record::*links> void append(chain &to, slot_record &c) {
    (c.*links).prev = to.last;
    (c.*links).next = nullptr;
    (to.last ? (to.last->*links).next : to.first) = &c;
    to.last = &c;
}

template <chain_links slot_record::*links> void unlink(chain &from, slot_record &c) {
    chain_links &l = c.*links;
    (l.prev ? (l.prev->*links).next : from.first) = l.next;
    (l.next ? (l.next->*links).prev : from.last) = l.prev;
    l = {};
}

struct holder {
    source_id from;
    int64_t slots = 0;
    net::address example; // for the log
    // Those that may be closed to make room, the longest waiting first.
    chain waits;
    std::list<holder *>::iterator in_bucket;
};

bool may_be_closed(slot_stage stage) {
    return stage == slot_stage::arriving || stage == slot_stage::waiting_for_client ||
           stage == slot_stage::waiting_for_turn;
}

} // namespace

// All fields belong to whoever holds lock, but for log, gate and names.
struct slot_table {
    slot_table(server_log &log, count_gate &gate, peer_names &names, int64_t slots, int64_t reserve)
        : log(log), gate(gate), names(names), slots(slots), reserve(reserve) {}
    server_log &log;
    count_gate &gate;
    peer_names &names;
    std::mutex lock;
    std::condition_variable room;
    int64_t slots;   // -1 until the first use, when the limit is final
    int64_t reserve; // descriptors kept beside the slots
    std::unordered_map<source_id, holder, source_hash> holders;
    // by_slots[n]: the sources that hold n slots; most: the largest n that
    // some source holds. Each admit and each token's end moves one source by one, so
    // the most is known at once whatever the number of sources.
    std::deque<std::list<holder *>> by_slots{1};
    int64_t most = 0;
    // Those waiting for their client, the longest waiting first.
    chain idle;
    int64_t taken = 0;   // slots held
    int64_t closing = 0; // left their slot, socket not yet closed
    // The episode of full slots under way, if any.
    bool crowded = false;
    int64_t last_event_ms = 0;
    int64_t refused = 0;
    int64_t closed = 0;
};

namespace {

void size_table(slot_table &table) {
    if (table.slots >= 0)
        return;
    int64_t limit = os::open_file_limit();
    // One less: the connection being decided on holds a descriptor too.
    table.slots = std::clamp<int64_t>(limit - table.reserve - 1, 1, most_slots);
}

int64_t in_use(const slot_table &table) {
    return table.taken + table.closing;
}

void end_episode_if_over(slot_table &table, int64_t now) {
    if (!table.crowded || now - table.last_event_ms < episode_over_ms)
        return;
    table.log.line("Slots: crowding over, %lld connections refused and %lld closed to make room\n",
                   static_cast<long long>(table.refused), static_cast<long long>(table.closed));
    table.crowded = false;
    table.refused = 0;
    table.closed = 0;
}

void note_event(slot_table &table, int64_t now, const holder &most) {
    if (!table.crowded) {
        table.log.warning(
            "Slots: all %lld taken, %lld by %s%s; its newest are refused, and its oldest "
            "idle ones closed for others\n",
            static_cast<long long>(table.slots), static_cast<long long>(most.slots),
            net::to_text(most.example).c_str(),
            most.example.family == net::address::kind::ipv6 ? "/64" : "");
        table.crowded = true;
    }
    table.last_event_ms = now;
}

std::list<holder *> &bucket(slot_table &table, int64_t slots) {
    return table.by_slots[static_cast<size_t>(slots)];
}

void grow(slot_table &table, holder &h) {
    if (static_cast<int64_t>(table.by_slots.size()) <= h.slots + 1)
        table.by_slots.emplace_back();
    std::list<holder *> &to = bucket(table, h.slots + 1);
    if (h.slots == 0)
        h.in_bucket = to.insert(to.end(), &h);
    else
        to.splice(to.end(), bucket(table, h.slots), h.in_bucket);
    h.slots++;
    table.most = std::max(table.most, h.slots);
}

// A source left with no slot is forgotten.
void shrink(slot_table &table, holder &h) {
    std::list<holder *> &was = bucket(table, h.slots);
    if (h.slots == 1)
        was.erase(h.in_bucket);
    else
        bucket(table, h.slots - 1).splice(bucket(table, h.slots - 1).end(), was, h.in_bucket);
    if (table.most == h.slots && was.empty())
        table.most--;
    if (--h.slots == 0) {
        source_id from = h.from; // not a reference into what is erased
        table.holders.erase(from);
    }
}

// Lists c among those that may be closed, and those waiting for their
// client, as its stage says; or takes it off.
void list(slot_table &table, slot_record &c) {
    bool waits = !c.shut && may_be_closed(c.stage);
    if (waits != c.waits) {
        if (waits)
            append<&slot_record::in_waits>(c.by->waits, c);
        else
            unlink<&slot_record::in_waits>(c.by->waits, c);
        c.waits = waits;
    }
    bool idle = waits && c.stage == slot_stage::waiting_for_client;
    if (idle != c.idle) {
        if (idle)
            append<&slot_record::in_idle>(table.idle, c);
        else
            unlink<&slot_record::in_idle>(table.idle, c);
        c.idle = idle;
    }
}

// The connection of a source that holds the most which has waited longest;
// nullptr when all of theirs are kept. Those kept are few (turns and
// lookups), so few sources are passed over.
slot_record *longest_waiting_of_most(slot_table &table) {
    for (holder *h : bucket(table, table.most))
        if (h->waits.first)
            return h->waits.first;
    return nullptr;
}

// Its thread wakes at once, sees its client gone and ends. Its slot is
// another's now; its descriptor comes back once its socket is closed, and
// until then the accept loop waits.
void close_to_make_room(slot_table &table, slot_record &c) {
    c.shut = true;
    list(table, c);
    net::shut_down(c.sock);
    // The conversation's count waits at the gate by its socket's address.
    if (c.stage == slot_stage::waiting_for_turn)
        table.gate.call_off(&c.sock);
    else if (c.stage == slot_stage::arriving)
        table.names.wake_waiting();
    shrink(table, *c.by);
    table.taken--;
    table.closing++;
    table.closed++;
}

slot_record &take_slot(slot_table &table, net::socket &sock, const net::address &peer,
                       const source_id &from) {
    auto [h, fresh] = table.holders.try_emplace(from);
    if (fresh) {
        h->second.from = from;
        h->second.example = peer;
    }
    auto &c = *new slot_record;
    c.table = &table;
    c.by = &h->second;
    c.sock = std::move(sock);
    grow(table, h->second);
    table.taken++;
    return c;
}

} // namespace

connection_slots::connection_slots(server_log &log, count_gate &gate, peer_names &names,
                                   descriptor_reserve reserve)
    : table_(std::make_unique<slot_table>(log, gate, names, -1, reserve.descriptors)) {}

connection_slots::connection_slots(server_log &log, count_gate &gate, peer_names &names,
                                   int64_t slots)
    : table_(std::make_unique<slot_table>(log, gate, names, slots, 0)) {}

connection_slots::~connection_slots() = default;

void connection_slots::wait_for_room() {
    slot_table &table = *table_;
    std::unique_lock<std::mutex> hold(table.lock);
    size_table(table);
    table.room.wait(hold, [&table] { return in_use(table) <= table.slots; });
}

connection_slots::slot connection_slots::admit(net::socket sock, const net::address &peer) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    size_table(table);
    int64_t now = os::clock_ms();
    end_episode_if_over(table, now);
    source_id from = source_of(peer);
    if (in_use(table) < table.slots)
        return slot(take_slot(table, sock, peer, from));
    if (table.most == 0) // every slot is closing
        return {};
    note_event(table, now, *bucket(table, table.most).front());
    auto mine = table.holders.find(from);
    int64_t own = mine == table.holders.end() ? 0 : mine->second.slots;
    slot_record *gives_way = nullptr;
    if (own + 1 < table.most)
        gives_way = longest_waiting_of_most(table);
    else if (own + 1 == table.most && table.idle.first)
        // A tie: whoever has waited longest for their client gives way to
        // the newcomer, who has waited for nothing yet.
        gives_way = table.idle.first;
    if (!gives_way) {
        table.refused++;
        return {};
    }
    close_to_make_room(table, *gives_way);
    return slot(take_slot(table, sock, peer, from));
}

connection_slots::slot::~slot() {
    end(std::nullopt);
}

connection_slots::slot &connection_slots::slot::operator=(slot &&other) noexcept {
    if (this != &other) {
        end(std::nullopt);
        held_ = std::exchange(other.held_, nullptr);
    }
    return *this;
}

const net::socket &connection_slots::slot::socket() const {
    static const net::socket none;
    return held_ ? held_->sock : none;
}

bool connection_slots::slot::enter(slot_stage stage) {
    if (!held_)
        return true;
    slot_table &table = *held_->table;
    std::lock_guard<std::mutex> hold(table.lock);
    if (held_->shut)
        return false;
    held_->stage = stage;
    list(table, *held_);
    return true;
}

void connection_slots::slot::close_after_reply(int drain_ms) && {
    end(drain_ms);
}

void connection_slots::slot::end(std::optional<int> drain_ms) {
    if (!held_)
        return;
    slot_record *c = std::exchange(held_, nullptr);
    slot_table &table = *c->table;
    net::socket sock;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        // One closed to make room has given its slot up already.
        if (!c->shut) {
            c->stage = slot_stage::counting; // off the lists of those that may be closed
            list(table, *c);
            shrink(table, *c->by);
            table.taken--;
            table.closing++;
        }
        // The table no longer knows it: nobody shuts the socket down now.
        sock = std::move(c->sock);
    }
    delete c;
    if (drain_ms)
        net::close_after_reply(std::move(sock), *drain_ms);
    else
        sock.reset();
    {
        std::lock_guard<std::mutex> hold(table.lock);
        table.closing--;
        end_episode_if_over(table, os::clock_ms());
    }
    table.room.notify_one();
}

} // namespace server
