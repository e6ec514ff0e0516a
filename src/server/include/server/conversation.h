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
struct server_parts {
    server_log &log;
    connection_slots &slots;
    count_gate &gate;
    peer_names &names;
    service_status &status;
    users_on_line &users;
    // How large files in memory are counted on this machine, as measured.
    count::route_choice &routes;
    // Where conversations wait for their clients, and the threads they are
    // resumed on.
    client_waits &waits;
    work_pool &pool;
};

// The server's objects, as main makes them once and hands them down, the
// log writing to sink, the slots leaving reserve beside them. Making them
// starts no thread and leaves nothing open, until waits.start().
struct server_objects {
    server_objects(log_sink sink, descriptor_reserve reserve) : log(sink), slots(log, reserve) {}
    server_objects(const server_objects &) = delete;
    server_objects &operator=(const server_objects &) = delete;

    server_log log;
    users_on_line users;
    count_gate gate;
    peer_names names;
    connection_slots slots;
    service_status status{log, users};
    count::route_choice routes;
    work_pool pool;
    client_waits waits{pool};
    server_parts parts{log, slots, gate, names, status, users, routes, waits, pool};
};

// The whole conversation, from the client's arrival, logged with its host
// name, to its departure and the socket's close. Made suspended: whoever
// starts it (server.pool.run) hands it its first thread.
conversation_task serve_client(const server_parts &server, client_on_line client);

} // namespace server
