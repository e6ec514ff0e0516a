#include "server/connection_slots.h"

#include "platform/process.h"
#include "platform/thread.h"

#include "server/count_gate.h"
#include "server/log.h"
#include "server/peer_names.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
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

struct source {
    net::address::kind family = net::address::kind::none;
    uint64_t prefix = 0; // IPv4: the address; IPv6: its first 64 bits
    friend bool operator==(const source &, const source &) = default;
};

struct source_hash {
    size_t operator()(const source &s) const {
        return std::hash<uint64_t>{}(s.prefix ^ (static_cast<uint64_t>(s.family) << 62));
    }
};

source source_of(const net::address &peer) {
    source s;
    s.family = peer.family;
    size_t bytes = peer.family == net::address::kind::ipv6 ? 8 : 4;
    for (size_t i = 0; i < bytes; i++)
        s.prefix = s.prefix << 8 | peer.bytes[i];
    return s;
}

struct holder {
    int64_t slots = 0;
    net::address example; // for the log
};

struct connection {
    source from;
    uint64_t order = 0;                // of acceptance: the lowest is the oldest
    const net::socket *sock = nullptr; // once its thread has it: may be shut down
    bool counting = false;
    bool shut = false;
};

} // namespace

// All fields belong to whoever holds lock, but for log.
struct slot_table {
    slot_table(server_log &log, int64_t slots) : log(log), slots(slots) {}
    server_log &log;
    std::mutex lock;
    std::condition_variable room;
    int64_t slots; // -1 until the first use, when the limit is final
    std::unordered_map<net::native_socket, connection> held;
    std::unordered_map<source, holder, source_hash> holders;
    int64_t closing = 0; // left their slot, socket not yet closed
    uint64_t accepted = 0;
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
    return static_cast<int64_t>(table.held.size()) + table.closing;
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

// The oldest connection of from that waits for its client; nullptr if none.
connection *oldest_idle(slot_table &table, const source &from) {
    connection *oldest = nullptr;
    for (auto &[sock, c] : table.held)
        if (c.from == from && c.sock && !c.counting && !c.shut &&
            (!oldest || c.order < oldest->order))
            oldest = &c;
    return oldest;
}

void take_slot(slot_table &table, const net::accepted &client, const source &from) {
    table.held[client.sock.get()] = {from, table.accepted++};
    holder &h = table.holders[from];
    if (h.slots++ == 0)
        h.example = client.peer;
}

} // namespace

connection_slots::connection_slots(server_log &log)
    : table_(std::make_unique<slot_table>(log, -1)) {}

connection_slots::connection_slots(server_log &log, int64_t slots)
    : table_(std::make_unique<slot_table>(log, slots)) {}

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
    source from = source_of(client.peer);
    if (in_use(table) < table.slots) {
        take_slot(table, client, from);
        return true;
    }
    auto most = std::max_element(
        table.holders.begin(), table.holders.end(),
        [](const auto &a, const auto &b) { return a.second.slots < b.second.slots; });
    if (most == table.holders.end()) // every slot is closing
        return false;
    note_event(table, now, most->second);
    auto mine = table.holders.find(from);
    int64_t own = mine == table.holders.end() ? 0 : mine->second.slots;
    connection *victim = most->first == from || most->second.slots <= own + 1
                             ? nullptr
                             : oldest_idle(table, most->first);
    if (!victim) {
        table.refused++;
        return false;
    }
    // Its thread sees its client gone and ends; the slot is free once its
    // socket is closed, and until then the accept loop waits.
    victim->shut = true;
    net::shut_down(*victim->sock);
    table.closed++;
    take_slot(table, client, from);
    return true;
}

void connection_slots::attach(const net::socket &sock) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    auto c = table.held.find(sock.get());
    if (c != table.held.end())
        c->second.sock = &sock;
}

void connection_slots::counting(const net::socket &sock) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    auto c = table.held.find(sock.get());
    if (c != table.held.end())
        c->second.counting = true;
}

void connection_slots::leave(const net::socket &sock) {
    slot_table &table = *table_;
    std::lock_guard<std::mutex> hold(table.lock);
    auto c = table.held.find(sock.get());
    if (c == table.held.end())
        return;
    auto h = table.holders.find(c->second.from);
    if (--h->second.slots == 0)
        table.holders.erase(h);
    table.held.erase(c);
    table.closing++;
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
