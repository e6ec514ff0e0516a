// charcountd: start-up and the accept loop.
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/thread.h"
#include "server/client_waits.h"
#include "server/connection_slots.h"
#include "server/conversation.h"
#include "server/count_gate.h"
#include "server/event_log_sink.h"
#include "server/log.h"
#include "server/online_users.h"
#include "server/peer_names.h"
#include "server/service_status.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace server {

namespace {

constexpr uint16_t port = 666;
constexpr int listen_backlog = 256;

// Descriptors beside the connection slots: standard input, output and error,
// the listener, a service manager's sockets, with room to spare (8); the
// files that counts hold open; two for each name lookup under way (a socket
// to the resolver, or its configuration files). With the table of 20,000
// that the unit's machine allows, that leaves 19,927 slots: 19,900 idle
// clients and others conversing beside them.
constexpr descriptor_reserve kept_beside_slots{8 + count_files_at_most + 2 * lookups_at_most};

// How long a server that is asked to stop lets the conversations under way
// finish before it cuts them short: a large count and a slow client's round
// trips fit, and the unit's TimeoutStopSec= is above it.
constexpr int finish_within_ms = 20000;

// How soon the accept loop of a server that can be asked to stop sees that it
// was, and how often a service's pending stop is told again.
constexpr int stop_look_ms = 100;
constexpr int stop_told_every_ms = 1000;

// How long a server that stops (asked to, or with its listener broken)
// waits, once its connections are shut down, for the conversations that
// drain their clients (a second at most) or are inside a call nothing cuts
// short, before it ends around them: within the unit's TimeoutStopSec= with
// finish_within_ms and the second after it.
constexpr int ended_within_ms = 5000;

// The server's objects when the process is to end around them, conversations
// and threads still under way: never destroyed, since their stop would wait
// for calls nothing cuts short, and reachable from here to the end.
instance *left_to_the_exit = nullptr;

// Long enough for the descriptors or memory to come back, short enough that
// waiting clients hardly notice.
constexpr int back_off_ms = 50;
constexpr int64_t shortage_over_ms = 5000;

// Which start-up call failed, by the name the log gives it.
enum class start_step { sockets, socket, bind, listen };

// Why there is no listening socket.
struct start_failure {
    start_step step{};
    std::error_code error;
    bool handed_over = false; // the failure was the socket a service manager handed over
};

// The log keeps its line ("Error bind 98"); the operator also reads on
// standard error what failed, where, and the system's words for why.
// Gives back the failure's error, as serve's.
result<void> fail_start(logger &log, const start_failure &failure) {
    auto [step, error, handed_over] = failure;
    static constexpr const char *names[] = {"WSAStartup", "socket", "bind", "listen"};
    static constexpr const char *doing[] = {"cannot start Windows Sockets to listen on",
                                            "cannot open a socket to listen on", "cannot bind",
                                            "cannot listen on"};
    log.error("Error %s %d\n", names[static_cast<int>(step)], error.value());
    log.finish();
    // After the log, so that the two come in this order where they are one
    // stream; in the journal, as an error too.
    std::string what = handed_over ? "cannot use the socket handed over"
                                   : std::string(doing[static_cast<int>(step)]) +
                                         " 0.0.0.0:" + std::to_string(port);
    std::string priority = os::err_is_journal() ? "<3>" : "";
    os::err_write(priority + "charcountd: " + what + ": " + error.message() + "\n");
    // Ports below 1024 are for the privileged on Linux. Windows has none
    // such: its refusal (another program holds the port for itself) is no
    // std::errc condition, and gets no hint.
    if (step == start_step::bind && error == std::errc::permission_denied)
        os::err_write(priority + "charcountd: port " + std::to_string(port) +
                      " takes root or the CAP_NET_BIND_SERVICE capability to bind; or let systemd "
                      "bind it and hand it over: systemctl enable --now charcountd.socket\n");
    return error;
}

// The listening socket, and whether a service manager handed it over.
struct listener {
    net::socket sock;
    bool handed_over = false;
};

// The listening socket, or the step that failed and why.
using opened_listener = result<listener, start_failure>;

// A service manager may have bound the port already, to an address of the
// administrator's choosing, so that the server needs no privilege. Else the
// server listens on every IPv4 address itself.
opened_listener open_listener() {
    os::result<net::socket> inherited = net::take_inherited_listener();
    if (!inherited)
        return start_failure{start_step::socket, inherited.error(), true};
    if (*inherited)
        return listener{*std::move(inherited), true};
    os::result<net::socket> opened = net::tcp_socket();
    if (!opened)
        return start_failure{start_step::socket, opened.error()};
    net::socket own = *std::move(opened);
    net::allow_address_reuse(own);
    if (os::result<void> bound = net::bind_any_ipv4(own, port); !bound)
        return start_failure{start_step::bind, bound.error()};
    if (os::result<void> listening = net::listen(own, listen_backlog); !listening)
        return start_failure{start_step::listen, listening.error()};
    return listener{std::move(own), false};
}

// The conversation looks up the client's name and logs its arrival on a
// thread of the pool, unless its name is known from a moment ago: a slow
// resolver must not hold up the connections behind it.
void hand_over(instance &server, connection_slots::slot slot, const net::address &peer) {
    // Begun here: it goes on on a thread of the work pool when it must look
    // the name up, and else parks on the poller once it has sent its prompt.
    serve_client(server.parts, {server.live.enter(), std::move(slot), peer, server.users.join()})
        .release()
        .resume();
}

// Asked from another thread (a termination request, the service control
// manager's stop) to stop once the conversations under way are over; and
// the log that a signal ending the process finishes, for as long as there
// is one.
struct stop_request {
    std::atomic<bool> possible{false}; // from when the server listens
    std::atomic<bool> asked{false};

    void finish_log() {
        std::lock_guard<std::mutex> hold(lock);
        if (log)
            log->finish();
    }
    // Before the log goes: a signal that comes later finds nothing to
    // finish, or waits until the log is left alone.
    void forget_log() {
        std::lock_guard<std::mutex> hold(lock);
        log = nullptr;
    }

    std::mutex lock;
    logger *log = nullptr; // lock's
};

// Runs until the listening socket itself breaks, and returns the error then;
// or, where stop can be asked, until it is, and returns nothing.
result<void> accept_clients(instance &server, const net::socket &listener,
                            const stop_request *stop) {
    int64_t last_shortage_ms = 0;
    bool short_before = false;
    for (;;) {
        server.slots.wait_for_room();
        server.status.tick();
        if (stop && stop->asked)
            return {};
        // With a service manager to keep told, the wait for a client ends
        // when the next notice is due, or when a stop may have been asked.
        int wait_ms = server.status.wait_ms();
        if (stop)
            wait_ms = wait_ms < 0 ? stop_look_ms : std::min(wait_ms, stop_look_ms);
        if (wait_ms >= 0 && !net::wait_for_client(listener, wait_ms))
            continue;
        os::result<net::accepted> got = net::accept(listener);
        if (got) {
            // A refused client's socket is closed at once, by admit.
            if (connection_slots::slot slot = server.slots.admit(std::move(got->sock), got->peer))
                hand_over(server, std::move(slot), got->peer);
            continue;
        }
        switch (net::sort_accept_error(got.error())) {
        case net::accept_failure::retry:
            break;
        case net::accept_failure::back_off:
            // Said once per shortage: it may last long, and a line every
            // pause would bury the log. It is over after a quiet while.
            if (!short_before || os::clock_ms() - last_shortage_ms > shortage_over_ms)
                server.log.warning("Error accept %d, retrying\n", got.error().value());
            short_before = true;
            last_shortage_ms = os::clock_ms();
            os::sleep_ms(back_off_ms);
            break;
        case net::accept_failure::fatal:
            return got.error();
        }
    }
}

// Accepts nothing more: the connections still queued stay on the listening
// socket for the next server, whoever handed it over. Lets the
// conversations under way end, within finish_within_ms, then cuts short
// those left; the log says how many.
void finish_conversations(instance &server, os::service_control *service) {
    logger &log = server.log;
    if (net::notify_wanted())
        net::notify("STOPPING=1");
    int32_t under_way = server.users.count();
    log.line("Stopping: accepting no more connections, %d %s under way\n", under_way,
             under_way == 1 ? "conversation" : "conversations");
    for (int waited = 0; waited < finish_within_ms; waited += stop_told_every_ms) {
        if (service)
            service->stopping(2 * stop_told_every_ms);
        if (server.slots.wait_until_empty(std::min(stop_told_every_ms, finish_within_ms - waited)))
            return;
    }
    int64_t cut = server.slots.shut_down_all();
    log.warning("Stopping: %lld %s cut short after %d s\n", static_cast<long long>(cut),
                cut == 1 ? "conversation" : "conversations", finish_within_ms / 1000);
    // Their threads see their clients gone at once, and log their ends.
    server.slots.wait_until_empty(stop_told_every_ms);
}

// Serves until the server cannot start or its listener breaks, and returns
// the error then; or, under a service manager, until it is asked to stop and
// its conversations are over, and returns nothing. The log writes to sink;
// service is the service control manager's, when it started the server.
// Whichever way it returns, the server's objects go first, their threads
// joined.
result<void> serve(log_sink sink, os::service_control *service, bool given_arguments) {
    // Shared with the routines a termination request runs, and the service
    // manager's stop: those are kept for as long as the process runs, since
    // a signal may come as it ends.
    auto stop = std::make_shared<stop_request>();
    // Made before prepare_process, whose end routine finishes the log.
    auto server = std::make_unique<instance>(sink, kept_beside_slots);
    logger &log = server->log;
    stop->log = &log;
    // Before the objects go, whichever way serve returns.
    struct log_forgotten {
        stop_request &stop;
        ~log_forgotten() { stop.forget_log(); }
    } forget{*stop};
    os::prepare_process([stop] { stop->finish_log(); },
                        [stop] {
                            if (!stop->possible)
                                return false;
                            stop->asked = true;
                            return true;
                        });
    // Said to whoever typed them, not to the log's reader: "charcountd
    // --help" run as root would otherwise start a server without a word.
    if (given_arguments)
        os::err_write("charcountd: takes no arguments and ignores them; see charcountd(8)\n");
    log.start();
    log.line("TCP SERVER DEMO\n");
    if (os::result<void> started = net::start(); !started)
        return fail_start(log, {start_step::sockets, started.error()});
    opened_listener opened = open_listener();
    if (!opened)
        return fail_start(log, opened.error());
    const net::socket &listener = opened->sock;
    // Only a server that a service manager runs stops gracefully: it will be
    // started again, on the listener it handed over, or by the manager. A
    // console program ends at once, as it always has.
    bool stoppable = service != nullptr || net::notify_wanted() || opened->handed_over;
    stop->possible = stoppable;
    // Out of descriptors or memory before the first client: the server
    // cannot wait for any.
    if (os::result<void> waiting = server->waits.start(); !waiting)
        return fail_start(log, {start_step::listen, waiting.error()});
    server->gate.start();
    log.line("Listen...\n");
    net::notify_ready();
    if (service)
        service->running([stop] { stop->asked = true; });
    server->status.start();

    result<void> served = accept_clients(*server, listener, stoppable ? stop.get() : nullptr);
    if (served) {
        finish_conversations(*server, service);
    } else {
        log.error("Error accept %d\n", served.error().value());
        log.finish();
    }
    // Past their slots, conversations may still drain their clients on the
    // poller: the objects are stopped, with every thread, once they are over.
    bool ended = false;
    for (int waited = 0; !ended && waited < ended_within_ms; waited += stop_told_every_ms) {
        if (service)
            service->stopping(2 * stop_told_every_ms);
        ended = server->end_conversations(stop_told_every_ms);
    }
    if (ended)
        server->stop();
    else
        left_to_the_exit = server.release();
    if (served) {
        log.line("Stopped\n");
        log.finish();
    }
    return served;
}

// The name of the Windows service and of the source of its events, as the
// installer registers them.
constexpr const char *service_name = "charcountd";

// As a Windows service, the log goes to the Application event log. The
// source and the sink that writes to it are the returned sink's own: a
// writer left inside a write as the log goes keeps its sink, and so these.
log_sink event_log() {
    struct event_log_parts {
        os::event_source events{service_name};
        event_log_sink sink{
            [this](os::event_level level, cstring_view text) { events.report(level, text); }};
    };
    auto parts = std::make_shared<event_log_parts>();
    log_sink sink = parts->sink.sink();
    sink.write = [parts](std::string_view bytes) { parts->sink.write(bytes); };
    return sink;
}

} // namespace

} // namespace server

int main(int argc, char **) {
    // Started by the service control manager, the same server runs as its
    // service; started any other way, as it always has.
    std::optional<int> as_service =
        os::run_as_service(server::service_name, [argc](os::service_control &service) {
            // The manager shows the error that ended the service as its exit
            // code.
            result<void> served = server::serve(server::event_log(), &service, argc > 1);
            return served ? 0 : served.error().value();
        });
    if (as_service)
        return *as_service;
    // 0 once stopped at a service manager's request; else it could not
    // start, or its listener broke.
    return server::serve(server::log_sink_stdout(), nullptr, argc > 1) ? 0 : -1;
}
