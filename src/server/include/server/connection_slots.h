// How many connections the server holds at once, and who gives way when
// they are all taken.
//
// Each connection holds a slot from its acceptance until its socket is
// closed. There are as many slots as descriptors, less a reserve for all
// else the server opens, the files of the counts among them: a conversation
// never fails to open its file for want of a descriptor, and accept never
// runs the table dry.
//
// Slots are counted per source (server/source.h). While slots are free,
// anyone takes one. When they are all taken, a newcomer from a source that
// holds fewer than the one that holds the most, even with the newcomer,
// takes the slot of that source's connection that has waited longest (for
// its client, its turn to count, or another's name lookup): it is closed. A
// newcomer whose source would then hold as many as the most takes the slot
// of the connection that has waited longest for its client, whatever its
// source; a newcomer from the source that holds the most is refused: closed
// at once, without a prompt. Only a connection whose count holds a turn, or
// whose own name lookup is under way, is never closed: both are few (the
// turns and the lookups are bounded). So one source, however many
// connections it opens, never keeps another from being answered. Each such
// episode is logged once when it starts, and once when it is over, with how
// many were refused and closed.
#pragma once

#include "platform/net.h"
#include "server/log.h"

#include <cstdint>
#include <memory>

class count_gate;
class peer_names;
struct slot_table;

// Where a connection's conversation is, as far as making room goes.
enum class slot_stage {
    arriving,           // waits for another's lookup of its name: may be closed
    resolving,          // its own lookup is under way: kept
    waiting_for_client, // for its request: may be closed, the longest waiting first on a tie
    waiting_for_turn,   // its count waits for a turn: may be closed
    counting,           // its count holds a turn: kept
};

class connection_slots {
  public:
    // As many slots as the descriptor limit allows, less the reserve: the
    // limit is read at the first use, once the process has raised it.
    // Episodes are logged to log; a connection closed while it waits is
    // woken through gate or names.
    connection_slots(server_log &log, count_gate &gate, peer_names &names);
    // A table of so many slots, whatever the limit.
    connection_slots(server_log &log, count_gate &gate, peer_names &names, int64_t slots);
    ~connection_slots();
    connection_slots(const connection_slots &) = delete;
    connection_slots &operator=(const connection_slots &) = delete;

    // Waits, in the accept loop, until a slot is free or one is about to
    // be: never more connections than slots plus the one being decided on.
    void wait_for_room();

    // Decides on a newly accepted connection: true when it holds a slot now
    // and is to be served, false when it is to be closed at once. Takes the
    // same time whatever the number of connections and sources.
    bool admit(const net::accepted &client);

    // The conversation's thread, on sock that admit took: it is arriving,
    // and may now be closed to make room.
    void attach(const net::socket &sock);

    // The conversation moves on to stage. False when it was closed to make
    // room already: it is to end (and, for resolving or counting, not to
    // begin what would have been kept).
    bool enter(const net::socket &sock, slot_stage stage);

    // Before the socket is closed: the slot is no longer its. closed
    // follows once the socket is closed, which gives the descriptor back.
    void leave(const net::socket &sock);
    void closed();

  private:
    std::unique_ptr<slot_table> table_;
};
