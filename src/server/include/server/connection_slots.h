// How many connections the server holds at once, and who gives way when
// they are all taken.
//
// Each connection holds a slot from its acceptance until its socket is
// closed. There are as many slots as descriptors, less a reserve for all
// else the server opens, the files of the counts among them: a conversation
// never fails to open its file for want of a descriptor, and accept never
// runs the table dry.
//
// Who is admitted and who gives way is decided by server/slot_policy.h,
// whose guarantees are stated there; this table carries the decisions out:
// it owns each connection's socket through its slot, shuts down the one
// closed to make room (outside its lock), and wakes it where it waits. Each
// crowding episode is logged once when it starts, and once when it is
// over, with how many were refused (a line for each source refused) and
// closed.
#pragma once

#include "platform/net.h"
#include "server/log.h"
#include "server/slot_policy.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace server {

struct slot_table;
struct slot_record;

// The descriptors the server keeps open beside its connections: everything
// else it opens, the files of the counts among them.
struct descriptor_reserve {
    int64_t descriptors;
};

class connection_slots {
  public:
    class slot;
    class closing;

    // As many slots as the descriptor limit allows, less the reserve: the
    // limit is read at the first use, once the process has raised it.
    // Episodes are logged to log.
    connection_slots(logger &log, descriptor_reserve reserve);
    // A table of so many slots, whatever the limit, whose silent connections
    // may be closed after min_idle_ms.
    connection_slots(logger &log, int64_t slots,
                     int64_t min_idle_ms = slot_policy::default_min_idle_ms);
    ~connection_slots();
    connection_slots(const connection_slots &) = delete;
    connection_slots &operator=(const connection_slots &) = delete;

    // Waits, in the accept loop, until a slot is free or one is about to
    // be: never more connections than slots plus the one being decided on.
    void wait_for_room();

    // Decides on a newly accepted connection from peer: the slot it holds
    // now, with its socket, when it is to be served; an empty one when it is
    // refused, and its socket closed at once. Takes the same time whatever
    // the number of connections and sources.
    [[nodiscard]] slot admit(net::socket sock, const net::address &peer);

    // For a server that stops: waits until every slot is given back and its
    // socket closed, for at most ms; true when they all were.
    bool wait_until_empty(int ms);

    // For a server that stops: shuts down every connection still held, as one
    // closed to make room is, so that each conversation ends at once. How
    // many there were.
    int64_t shut_down_all();

  private:
    std::unique_ptr<slot_table> table_;
};

// A connection's slot, and its socket with it: the conversation owns it,
// and its end gives both back, in the one order that keeps the table
// sound. The slot is left first, so that nobody shuts the socket down any
// more; then the socket is closed; then the accept loop is told that its
// descriptor is back. Move-only, so that each slot is given back once; an
// empty or moved-from token holds nothing and gives nothing back.
class connection_slots::slot {
  public:
    slot() = default;
    ~slot();
    slot(slot &&other) noexcept : held_(other.held_) { other.held_ = nullptr; }
    slot &operator=(slot &&other) noexcept;

    explicit operator bool() const { return held_ != nullptr; }

    // The connection's socket; an empty token's is no socket. Another
    // thread may shut it down to make room, never close it: it stays the
    // token's until its end.
    const net::socket &socket() const;

    // Stopped when the connection is closed to make room, or the server
    // stops: each wait of the conversation ends by it. An empty token's
    // never stops.
    std::stop_token stop_token() const;

    // The conversation, on its own thread, moves on to stage. False when it
    // was closed to make room already: it is to end, sending nothing more
    // (and, for resolving or counting, not to begin what would have been
    // kept). An empty token's conversation is never closed.
    [[nodiscard]] bool enter(slot_stage stage);

    // Gives the slot back now and keeps the socket open in what it returns,
    // for a last read of what the client still sends: its end closes the
    // socket and tells the table. The end of the token does both at once.
    [[nodiscard]] closing leave() &&;

  private:
    friend class connection_slots;
    explicit slot(slot_record &held) : held_(&held) {}
    // Gives the slot and the socket back, if held.
    void end();
    slot_record *held_ = nullptr; // the table's record, which owns the socket
};

// A connection that has left its slot but whose socket is still open, for
// the drain before its close (net::shut_down_sending). Its descriptor still
// counts against the table until its end, which closes it: move-only, so
// that it is told once.
class connection_slots::closing {
  public:
    closing() = default;
    ~closing();
    closing(closing &&other) noexcept;
    closing &operator=(closing &&other) noexcept;

    const net::socket &socket() const { return sock_; }

  private:
    friend class connection_slots;
    closing(net::socket sock, slot_table &table) : sock_(std::move(sock)), table_(&table) {}
    void end();
    net::socket sock_;
    slot_table *table_ = nullptr;
};

} // namespace server
