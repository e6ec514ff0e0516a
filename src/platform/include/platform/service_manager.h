// The service manager's protocol (systemd's): a listening socket handed
// over, readiness and status notices, the watchdog. Where there is no such
// manager, nothing is handed over and no notice is wanted. Then Windows'
// service control manager and its event log, below.
#pragma once

#include "platform/net.h"
#include "util/cstring_view.h"
#include "util/function_ref.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace net {

// The listening socket that a service manager handed over (systemd's socket
// activation: LISTEN_PID names this process, LISTEN_FDS one descriptor from
// 3 on). The variables are removed either way, so that nothing started later
// takes them for its own. A socket ready to accept clients, an empty one
// when nothing was handed over (the server makes its own), or why what was
// handed over cannot serve.
os::result<socket> take_inherited_listener();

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

// Windows' own service manager: the service control manager, which starts a
// service's program and asks it to stop, and the event log, where a service
// without a console writes what it has to say. On Linux no such manager ever
// starts the process, and the event log takes nothing.
namespace os {

// The running service's side of the service control manager (the manager's
// handle, what a stop request runs, whether the service has stopped): the
// platform's own.
struct service_state;

// What a service started by the service control manager tells it. Made by
// run_as_service, for as long as the process runs.
class service_control {
  public:
    explicit service_control(service_state &state) : state_(state) {}
    service_control(const service_control &) = delete;
    service_control &operator=(const service_control &) = delete;

    // Clients are being accepted: the manager hears SERVICE_RUNNING, and may
    // from now on ask the service to stop. A stop request (an administrator's,
    // or the system shutting down) is reported pending and runs on_stop,
    // which asks the service to stop and returns at once; the service then
    // finishes what it is doing, saying so now and then (stopping), and is
    // reported stopped when serve returns 0.
    void running(std::function<void()> on_stop);

    // While the service stops: the manager hears STOP_PENDING again, so that
    // it waits at most wait_hint_ms more before it counts the stop as hung.
    void stopping(int wait_hint_ms);

  private:
    // The Windows implementation's alone: on Linux no manager is told.
    [[maybe_unused]] service_state &state_;
};

// When the service control manager started this process as a service, runs
// serve on the service's own thread, after telling the manager that the
// service is starting. serve returns 0 once it has stopped at a stop
// request, and otherwise only when the service cannot go on, with the error
// that ended it: the service is then reported stopped, with that error as
// its service-specific exit code (`sc query` shows it). Returns the
// process's exit status once the service has stopped: 0 after a stop
// request, -1 after a failure. Returns nullopt at once, having changed
// nothing, when the process was started any other way (from a console, by a
// script; always on Linux).
std::optional<int> run_as_service(cstring_view name, function_ref<int(service_control &)> serve);

// The importance of an event, as the event log shows it.
enum class event_level { error, warning, information };

// A source of events in the system's Application log, by the name that the
// installer registered along with the message that shows each event's own
// text. Reports are dropped where there is no event log (Linux), or where it
// cannot be opened.
class event_source {
  public:
    explicit event_source(cstring_view name);
    ~event_source();
    event_source(const event_source &) = delete;
    event_source &operator=(const event_source &) = delete;

    // One event whose text is text; false when the event log did not take it.
    bool report(event_level level, cstring_view text);

  private:
    // The event log's handle, on Windows; Linux has no event log to open.
    [[maybe_unused]] void *handle_ = nullptr;
};

} // namespace os
