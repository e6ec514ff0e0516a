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

namespace {

// Descriptors beside the slots: standard input, output and error, the
// listener, a service manager's sockets, with room to spare (8); the files
// that counts hold open; two for each name lookup under way (a socket to the
// resolver, or its configuration files). With the table of 20,000 that the
// unit's machine allows, that leaves 19,927 slots: 19,900 idle clients and
// others conversing beside them, as before.
constexpr int64_t reserve = 8 + count_files_at_most + 2 * lookups_at_most;
// Where no table bounds descriptors, threads and memory do long before.
constexpr int64_t most_slots = 1 << 20;

// An episode is over after this long without a refusal or a close.
constexpr int64_t episode_over_ms = 5000;

struct holder;
struct connection;

// A list threaded through the connections it holds, so that listing one
// costs no allocation: a connection keeps its own links for each list.
struct chain_links {
    connection *prev = nullptr;
    connection *next = nullptr;
};

struct chain {
    connection *first = nullptr;
    connection *last = nullptr;
};

struct connection {
    holder *by = nullptr;              // its source's
    const net::socket *sock = nullptr; // once its thread has it: may be shut down
    slot_stage stage = slot_stage::arriving;
    bool shut = false;  // closed to make room: its slot is another's already
    bool waits = false; // in its holder's list of those that may be closed
    bool idle = false;  // in the table's list of those waiting for their client
    chain_links in_waits;
    chain_links in_idle;
};

template <chain_links connection::*links> void append(chain &to, connection &c) {
    (c.*links).prev = to.last;
    (c.*links).next = nullptr;
    (to.last ? (to.last->*links).next : to.first) = &c;
    to.last = &c;
}

template <chain_links connection::*links> void unlink(chain &from, connection &c) {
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
    slot_table(server_log &log, count_gate &gate, peer_names &names, int64_t slots)
        : log(log), gate(gate), names(names), slots(slots) {}
    server_log &log;
    count_gate &gate;
    peer_names &names;
    std::mutex lock;
    std::condition_variable room;
    int64_t slots; // -1 until the first use, when the limit is final
    // Every connection until its thread leaves, those closed to make room
    // among them.
    std::unordered_map<net::native_socket, connection> held;
    std::unordered_map<source_id, holder, source_hash> holders;
    // by_slots[n]: the sources that hold n slots; most: the largest n that
    // some source holds. Each admit and leave moves one source by one, so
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
    table.slots = std::clamp<int64_t>(limit - reserve - 1, 1, most_slots);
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
void list(slot_table &table, connection &c) {
    bool waits = c.sock && !c.shut && may_be_closed(c.stage);
    if (waits != c.waits) {
        if (waits)
            append<&connection::in_waits>(c.by->waits, c);
        else
            unlink<&connection::in_waits>(c.by->waits, c);
        c.waits = waits;
    }
    bool idle = waits && c.stage == slot_stage::waiting_for_client;
    if (idle != c.idle) {
        if (idle)
            append<&connection::in_idle>(table.idle, c);
        else
            unlink<&connection::in_idle>(table.idle, c);
        c.idle = idle;
    }
}

// The connection of a source that holds the most which has waited longest;
// nullptr when all of theirs are kept. Those kept are few (turns and
// lookups), so few sources are passed over.
connection *longest_waiting_of_most(slot_table &table) {
    for (holder *h : bucket(table, table.most))
        if (h->waits.first)
            return h->waits.first;
    return nullptr;
}

// Its thread wakes at once, sees its client gone and ends. Its slot is
// another's now; its descriptor comes back once its socket is closed, and
// until then the accept loop waits.
void close_to_make_room(slot_table &table, connection &c) {
    c.shut = true;
    list(table, c);
    net::shut_down(*c.sock);
    if (c.stage == slot_stage::waiting_for_turn)
        table.gate.call_off(c.sock);
    else if (c.stage == slot_stage::arriving)
        table.names.wake_waiting();
    shrink(table, *c.by);
    table.taken--;
    table.closing++;
    table.closed++;
}

void take_slot(slot_table &table, const net::accepted &client, const source_id &from) {
    auto [h, fresh] = table.holders.try_emplace(from);
    if (fresh) {
        h->second.from = from;
        h->second.example = client.peer;
    }
    connection &c = table.held[client.sock.get()];
    c = connection{};
    c.by = &h->second;
    grow(table, h->second);
    table.taken++;
}

} // namespace

connection_slots::connection_slots(server_log &log, count_gate &gate, peer_names &names)
    : table_(std::make_unique<slot_table>(log, gate, names, -1)) {}

connection_slots::connection_slots(server_log &log, count_gate &gate, peer_names &names,
                                   int64_t slots)
    : table_(std::make_unique<slot_table>(log, gate, names, slots)) {}

connection_slots::~connection_slots() = default;

void connection_slots::wait_for_room() {
    slot_table &table = *table_;
    std::unique_lock<std::mutex> hold(table.lock);
    size_table(table);
    table.room.wait(hold, [&table] { return in_use(table) <= table.slots; });
}

bool connection_slots::admit(const net::accepted &client) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    size_table(table);
    int64_t now = os::clock_ms();
    end_episode_if_over(table, now);
    source_id from = source_of(client.peer);
    if (in_use(table) < table.slots) {
        take_slot(table, client, from);
        return true;
    }
    if (table.most == 0) // every slot is closing
        return false;
    note_event(table, now, *bucket(table, table.most).front());
    auto mine = table.holders.find(from);
    int64_t own = mine == table.holders.end() ? 0 : mine->second.slots;
    connection *gives_way = nullptr;
    if (own + 1 < table.most)
        gives_way = longest_waiting_of_most(table);
    else if (own + 1 == table.most && table.idle.first)
        // A tie: whoever has waited longest for their client gives way to
        // the newcomer, who has waited for nothing yet.
        gives_way = table.idle.first;
    if (!gives_way) {
        table.refused++;
        return false;
    }
    close_to_make_room(table, *gives_way);
    take_slot(table, client, from);
    return true;
}

void connection_slots::attach(const net::socket &sock) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    auto c = table.held.find(sock.get());
    if (c == table.held.end())
        return;
    c->second.sock = &sock;
    list(table, c->second);
}

bool connection_slots::enter(const net::socket &sock, slot_stage stage) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    auto c = table.held.find(sock.get());
    // One the slots never took (a test's) goes on as one that was not closed.
    if (c == table.held.end())
        return true;
    if (c->second.shut)
        return false;
    c->second.stage = stage;
    list(table, c->second);
    return true;
}

void connection_slots::leave(const net::socket &sock) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    auto c = table.held.find(sock.get());
    if (c == table.held.end())
        return;
    // One closed to make room has given its slot up already.
    if (!c->second.shut) {
        c->second.stage = slot_stage::counting;
        list(table, c->second);
        shrink(table, *c->second.by);
        table.taken--;
        table.closing++;
    }
    table.held.erase(c);
}

void connection_slots::closed() {
    slot_table &table = *table_;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        table.closing--;
        end_episode_if_over(table, os::clock_ms());
    }
    table.room.notify_one();
}
