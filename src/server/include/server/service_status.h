// What the service manager hears while the server runs: a status line for
// `systemctl status` (STATUS=), and the watchdog's sign of life (WATCHDOG=1)
// from the accept loop, so that a wedged loop is restarted. Nothing is sent
// when no manager waits (NOTIFY_SOCKET unset, and always on Windows).
#pragma once

#include "server/log.h"
#include "server/online_users.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace server {

class service_status {
  public:
    // The status line reads how many log lines were lost, and how many
    // users are on line.
    service_status(logger &log, const user_count &users) : log_(log), users_(users) {}
    service_status(const service_status &) = delete;
    service_status &operator=(const service_status &) = delete;

    // Tallies for the status line, from any thread.
    void conversation_served();
    void count_given_up();

    // For the accepting thread alone, after the readiness notice.
    void start();

    // Sends what is due: the status line, at most once a second and only
    // when it changed; WATCHDOG=1 every half of the manager's interval.
    void tick();

    // How long the accept loop may wait for a client before tick is due;
    // -1 when never (no manager waits).
    int wait_ms() const;

  private:
    std::string status_line();

    logger &log_;
    const user_count &users_;
    std::atomic<uint64_t> conversations_served_{0};
    std::atomic<uint64_t> counts_given_up_{0};
    // The accepting thread's alone.
    bool wanted_ = false;
    int64_t ping_every_ms_ = 0; // 0: no watchdog
    int64_t status_checked_ms_ = 0;
    int64_t pinged_ms_ = 0;
    std::string last_status_;
};

} // namespace server
