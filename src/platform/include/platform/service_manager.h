// The service manager's protocol (systemd's): a listening socket handed
// over, readiness and status notices, the watchdog. Where there is no such
// manager, nothing is handed over and no notice is wanted.
#pragma once

#include "platform/net.h"

#include <cstdint>
#include <string_view>

namespace net {

// The listening socket that a service manager handed over (systemd's socket
// activation: LISTEN_PID names this process, LISTEN_FDS one descriptor from
// 3 on). The variables are removed either way, so that nothing started later
// takes them for its own.
struct inherited_listener {
    enum class state {
        none,     // nothing was handed over; the server makes its own
        usable,   // sock is ready to accept clients
        unusable, // error tells why it cannot serve
    };
    state what;
    socket sock;
    std::error_code error;
};
inherited_listener take_inherited_listener();

// Tells a service manager that waits for it (NOTIFY_SOCKET) that clients are
// being accepted; does nothing when none waits. A lost notice is not the
// server's to handle: the manager gives up on it by its own time-out.
void notify_ready();

// True when a service manager waits for notices (NOTIFY_SOCKET names one).
bool notify_wanted();

// Sends one notice ("STATUS=...", "WATCHDOG=1") to that manager, as
// notify_ready does.
void notify(std::string_view notice);

// How often the manager wants to hear WATCHDOG=1 at the latest
// (WATCHDOG_USEC, for this process by WATCHDOG_PID when set), in ms; 0 when
// it does not.
int64_t watchdog_interval_ms();

} // namespace net
