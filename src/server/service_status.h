// What the service manager hears while the server runs: a status line for
// `systemctl status` (STATUS=), and the watchdog's sign of life (WATCHDOG=1)
// from the accept loop, so that a wedged loop is restarted. Nothing is sent
// when no manager waits (NOTIFY_SOCKET unset, and always on Windows).
#pragma once

// Tallies for the status line, from any thread.
void status_conversation_served();
void status_count_given_up();

// For the accepting thread alone, after the readiness notice.
void status_start();

// Sends what is due: the status line, at most once a second and only when
// it changed; WATCHDOG=1 every half of the manager's interval.
void status_tick();

// How long the accept loop may wait for a client before status_tick is due;
// -1 when never (no manager waits).
int status_wait_ms();
