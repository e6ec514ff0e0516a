// Who holds the server's connection slots, and who gives way when they are
// all taken: the decisions alone, with no socket, thread, lock or clock of
// their own, so that they can be driven and checked event by event. The
// table that owns the sockets (server/connection_slots.h) takes each
// decision here under its lock and carries it out.
//
// What the rules guarantee, together (the simulation in
// tests/slot_policy_simulation_test.cpp checks each after every step):
//
// (a) While a slot is free, every newcomer is admitted. When none is, a
//     newcomer whose source holds fewer slots than another source does is
//     admitted whenever a connection may be closed (b) in any source that
//     holds more slots than the newcomer's: the one closed belongs to the
//     source holding the most among those that have such a connection. So
//     no source ever takes a slot from one that holds no more than it, and
//     a source that holds the most is refused.
// (b) A connection is closed to make room only while it waits for the
//     server to give it something it does not hold (a turn to count, or
//     another connection's lookup of its name), or after its client has
//     been silent for min_idle_ms since the server's latest prompt. Never
//     while it is counting, its own name lookup is under way, or the server
//     works for it; a client that answers each prompt within min_idle_ms
//     is never closed while it talks.
// (c) Slots held, and descriptors not yet given back by closed ones, never
//     exceed the table's slots and the one the accept loop decides on, as
//     long as it waits for room (in_use() <= slots()) before it accepts.
//
// No decision looks at every source: the sources are kept by how many slots
// they hold, and a bit set says which of those levels have a connection that
// may be closed.
#pragma once

#include "platform/net.h"
#include "server/source.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace server {

// Where a connection's conversation is, as far as making room goes.
enum class slot_stage {
    accepted,           // not yet taken by its thread: kept
    arriving,           // waits for another's lookup of its name: may be closed
    resolving,          // its own lookup is under way: kept
    served,             // the server works for it between two waits: kept
    waiting_for_client, // for its request, since a prompt: may be closed once silent long enough
    waiting_for_turn,   // its count waits for a turn: may be closed
    counting,           // its count holds a turn: kept
};

struct slot_holder;
struct slot_entry;

// A list threaded through the records it holds, so that listing one costs
// no allocation: a record keeps its own links for each list it can be in.
template <class T> struct chain_links {
    T *prev = nullptr;
    T *next = nullptr;
};
template <class T> struct chain {
    T *first = nullptr;
    T *last = nullptr;
    bool empty() const { return first == nullptr; }
};

template <class T, chain_links<T> T::*links> void chain_append(chain<T> &to, T &x) {
    (x.*links).prev = to.last;
    (x.*links).next = nullptr;
    (to.last ? (to.last->*links).next : to.first) = &x;
    to.last = &x;
}

template <class T, chain_links<T> T::*links> void chain_unlink(chain<T> &from, T &x) {
    chain_links<T> &l = x.*links;
    (l.prev ? (l.prev->*links).next : from.first) = l.next;
    (l.next ? (l.next->*links).prev : from.last) = l.prev;
    l = {};
}

// One connection as the policy knows it: the caller keeps it, inside its own
// record of the connection, from its admission until it leaves; its fields
// are the policy's.
struct slot_entry {
    slot_holder *by = nullptr;
    slot_stage stage = slot_stage::accepted;
    int64_t since_ms = 0;
    bool shut = false;     // closed to make room: its slot is another's already
    bool closable = false; // in its holder's list of those that may be closed now
    bool maturing = false; // silent, not yet for long enough
    chain_links<slot_entry> in_closable;
    chain_links<slot_entry> in_maturing;
};

// A source that holds slots.
struct slot_holder {
    source_id from;
    int64_t slots = 0;
    net::address example;       // an address of the source, for the log
    chain<slot_entry> closable; // those that may be closed, the longest closable first
    bool listed_closable = false;
    chain_links<slot_holder> in_level;
    chain_links<slot_holder> in_closable_level;
};

class slot_policy {
  public:
    static constexpr int64_t default_min_idle_ms = 1000;

    explicit slot_policy(int64_t slots, int64_t min_idle_ms = default_min_idle_ms);
    slot_policy(const slot_policy &) = delete;
    slot_policy &operator=(const slot_policy &) = delete;

    struct decision {
        bool admitted = false;
        // Closed to make room for the newcomer: its socket is to be shut down.
        slot_entry *gives_way = nullptr;
        // Why not: the source holding the most when the newcomer was refused
        // (valid until the next call that changes the table).
        const slot_holder *most = nullptr;
    };

    // Decides on newcomer, a fresh entry, from a peer at now_ms (never less
    // than an earlier call's). Once admitted, newcomer holds a slot until
    // it leaves or is closed to make room.
    decision admit(slot_entry &newcomer, const net::address &peer, int64_t now_ms);

    // The conversation moves on to stage at now_ms. False when it was closed
    // to make room already: nothing changes then.
    bool enter(slot_entry &entry, slot_stage stage, int64_t now_ms);

    // The entry's conversation is over: its slot is given back, unless it was
    // closed to make room already; its descriptor is given back by closed().
    void leave(slot_entry &entry);

    // A descriptor of a connection that left, or was closed, is closed.
    void closed();

    int64_t slots() const { return slots_; }
    // Slots held, and descriptors that left and are not yet closed.
    int64_t in_use() const { return taken_ + closing_; }
    int64_t most() const { return most_; }
    int64_t held_by(const source_id &from) const;
    // The source that holds the most, for the log.
    const slot_holder *a_source_holding_most() const;

  private:
    slot_holder &holder_for(const net::address &peer);
    void take(slot_entry &entry, slot_holder &h, int64_t now_ms);
    void give_back(slot_entry &entry);
    void grow(slot_holder &h);
    void shrink(slot_holder &h);
    void relist(slot_entry &entry, int64_t now_ms);
    void set_closable(slot_entry &entry, bool closable);
    void list_holder(slot_holder &h);
    void unlist_holder(slot_holder &h);
    void mature(int64_t now_ms);
    chain<slot_holder> &level(int64_t slots);
    chain<slot_holder> &closable_level(int64_t slots);
    int64_t highest_closable_level(int64_t below, int64_t above) const;

    int64_t slots_;
    int64_t min_idle_ms_;
    int64_t taken_ = 0;
    int64_t closing_ = 0;
    int64_t most_ = 0;
    std::unordered_map<source_id, slot_holder, source_hash> holders_;
    // levels_[n]: the sources that hold n slots; closable_levels_[n]: those
    // of them that have a connection that may be closed now.
    std::deque<chain<slot_holder>> levels_;
    std::deque<chain<slot_holder>> closable_levels_;
    std::vector<uint64_t> closable_bits_; // bit n: closable_levels_[n] is not empty
    // Silent connections, the first silent first: each becomes closable
    // min_idle_ms after it was prompted.
    chain<slot_entry> maturing_;
};

} // namespace server
