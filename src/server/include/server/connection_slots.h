// How many connections the server holds at once, and who gives way when
// they are all taken.
//
// Each connection holds a slot from its acceptance until its socket is
// closed. There are as many slots as descriptors, less a reserve for all
// else the server opens, the files of the counts among them: a conversation
// never fails to open its file for want of a descriptor, and accept never
// runs the table dry.
//
// Slots are counted per source: an IPv4 address, or an IPv6 /64, which one
// host or one customer usually holds whole. While slots are free, anyone
// takes one. When they are all taken, a newcomer from another source than
// the one that holds the most takes the slot of that source's oldest
// connection that is waiting for its client (not one being counted for):
// it is closed. A newcomer from the source that holds the most, or when its
// own source would come to hold as many, is refused: closed at once,
// without a prompt. So one source, however many connections it opens, never
// keeps another from being answered. Each such episode is logged once when
// it starts, and once when it is over, with how many were refused and
// closed.
#pragma once

#include "platform/net.h"
#include "server/log.h"

#include <cstdint>
#include <memory>

struct slot_table;

class connection_slots {
  public:
    // As many slots as the descriptor limit allows, less the reserve: the
    // limit is read at the first use, once the process has raised it.
    // Episodes are logged to log.
    explicit connection_slots(server_log &log);
    // A table of so many slots, whatever the limit.
    connection_slots(server_log &log, int64_t slots);
    ~connection_slots();
    connection_slots(const connection_slots &) = delete;
    connection_slots &operator=(const connection_slots &) = delete;

    // Waits, in the accept loop, until a slot is free or one is about to
    // be: never more connections than slots plus the one being decided on.
    void wait_for_room();

    // Decides on a newly accepted connection: true when it holds a slot now
    // and is to be served, false when it is to be closed at once.
    bool admit(const net::accepted &client);

    // The conversation's thread, on sock that admit took: it may now be
    // closed to make room, while it waits for its client.
    void attach(const net::socket &sock);

    // The conversation is counting for its client: it is no longer closed
    // to make room.
    void counting(const net::socket &sock);

    // Before the socket is closed: the slot is no longer its. closed
    // follows once the socket is closed, which gives the descriptor back.
    void leave(const net::socket &sock);
    void closed();

  private:
    std::unique_ptr<slot_table> table_;
};
