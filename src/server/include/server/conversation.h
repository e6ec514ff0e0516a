// One client's conversation: the file name, the symbol, the answer.
#pragma once

#include "count/route_choice.h"
#include "server/client_waits.h"
#include "server/connection_slots.h"
#include "server/conversation_task.h"
#include "server/count_gate.h"
#include "server/log.h"
#include "server/online_users.h"
#include "server/peer_names.h"
#include "server/service_status.h"
#include "server/work_threads.h"

namespace server {

// The server's objects that a conversation uses: main's, which outlive every
// conversation.
struct context {
    logger &log;
    connection_slots &slots;
    count_gate &gate;
    peer_names &names;
    service_status &status;
    user_count &users;
    // How large files in memory are counted on this machine, as measured.
    count::route_choice &routes;
    // Where conversations wait for their clients, and the threads they are
    // resumed on.
    client_waits &waits;
    work_pool &pool;
};

// The server's objects, as main makes them once and hands them down, the
// log writing to sink, the slots leaving reserve beside them. Making them
// starts no thread and leaves nothing open, until waits.start(). They own
// every thread they start, and end them as they go.
struct instance {
    instance(log_sink sink, descriptor_reserve reserve) : log(sink), slots(log, reserve) {}
    // Stops first; the log's writer is joined as the log goes, last.
    ~instance();
    instance(const instance &) = delete;
    instance &operator=(const instance &) = delete;

    // Cuts short the conversations still under way (their sockets shut down,
    // their waits stopped, as for a connection closed to make room), waits
    // until the last one's frame has ended, and then ends and joins the
    // threads: the poller's, the gate's, the work pool's. Each goes before
    // what it uses: conversations use them all, the gate resumes counts on
    // the pool, and the pool's work is conversations. The log goes on, for
    // its owner's last lines. Nothing may be handed to the objects after.
    void stop();

    // Cuts short the conversations still under way, as stop does, and waits
    // for their frames to end within ms at most: false when some are left,
    // inside a call that nothing cuts short (a name lookup the resolver
    // does not answer, a read of a file on a hung disk). stop would wait
    // for them for as long as they take.
    bool end_conversations(int ms);

    logger log;
    user_count users;
    count_gate gate;
    peer_names names;
    connection_slots slots;
    service_status status{log, users};
    count::route_choice routes;
    work_pool pool;
    client_waits waits{pool};
    // Every conversation begun, until its frame ends.
    conversation_count live;
    context parts{log, slots, gate, names, status, users, routes, waits, pool};
};

// The whole conversation, from the client's arrival, logged with its host
// name, to its departure and the socket's close. Made suspended: whoever
// starts it (server.pool.run) hands it its first thread.
conversation_task serve_client(const context &server, client_on_line client);

} // namespace server
