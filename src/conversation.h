// One client's conversation: the file name, the symbol, the answer.
#pragma once

#include "platform/platform.h"

// Thread routine: leads the whole conversation on client_socket, then logs
// the disconnection and closes the socket.
void serve_client(net_socket client_socket);

// Ends a client that never got its conversation: lowers the user count, logs
// the disconnection and closes the socket.
void end_client(net_socket client_socket);
