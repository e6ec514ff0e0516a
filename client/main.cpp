// charcount: asks a charcountd server how many times a byte occurs in a file
// on the server's machine, one conversation per symbol.
#include "client/args.h"
#include "client/conversation.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "protocol/protocol.h"
#include "util/fixed_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace client {

#ifndef CHARCOUNT_VERSION
#define CHARCOUNT_VERSION "unknown"
#endif

namespace {

// Scripts tell the kinds of failure apart by these.
constexpr int exit_ok = 0;
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;
constexpr int exit_failure = 3;
constexpr int exit_output = 4; // here, not the server's or the network's fault

constexpr int connect_wait_ms = 10000;

// A count lost to a full disk must not look like success to a script.
int finish_output() {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "charcount: cannot write the output: %s\n", strerror(errno));
        return exit_output;
    }
    return exit_ok;
}

// What went wrong on the way to a connection, in a line.
std::string connect_failure_text(net::connect_failure why, int wait_ms) {
    using step = net::connect_failure::step;
    switch (why.where) {
    case step::resolve:
        return "cannot resolve host: " + why.error.message();
    case step::create:
        return "cannot create a socket: " + why.error.message();
    case step::set_up:
        return "cannot set up the socket: " + why.error.message();
    case step::time_out: {
        char text[64];
        snprintf(text, sizeof text, "no connection within %g s", wait_ms / 1000.0);
        return text;
    }
    case step::connect:
        break;
    }
    return "cannot connect: " + why.error.message();
}

// The whole run: what main gives back.
int run(int argc, char **argv) {
    parsed<client_args> parsed_args = parse_args(argc, argv);
    if (!parsed_args) {
        fprintf(stderr, "charcount: %s\nTry 'charcount --help' for more information.\n",
                parsed_args.error().c_str());
        return exit_usage;
    }
    const client_args &args = *parsed_args;
    if (args.action == client_action::help) {
        fputs(usage_text, stdout);
        return finish_output();
    }
    if (args.action == client_action::version) {
        printf("charcount %s\n", CHARCOUNT_VERSION);
        return finish_output();
    }

    // An IPv6 address needs brackets to keep its port readable.
    // Cut, as it always was, where a host name far longer than any real one
    // would make it longer than 299 bytes.
    bool bracketed = args.host.find(':') != std::string::npos;
    fixed_text<299> where;
    where.append(bracketed ? "[" : "");
    where.append(args.host);
    where.append(bracketed ? "]:" : ":");
    where.append(std::to_string(args.port));

    if (os::result<void> started = net::start(); !started) {
        fprintf(stderr, "charcount: cannot start Windows Sockets: %s\n",
                started.error().message().c_str());
        return exit_failure;
    }

    for (const symbol_arg &symbol : args.symbols) {
        // --timeout bounds the whole question, the connect included.
        int64_t start = os::clock_ms();
        int connect_wait = connect_wait_ms;
        if (args.timeout_ms > 0 && args.timeout_ms < connect_wait)
            connect_wait = static_cast<int>(args.timeout_ms);
        int64_t deadline = args.timeout_ms > 0 ? start + args.timeout_ms : -1;

        // A server that closes on one of the host's addresses at once (one
        // that does not serve IPv6, say) may serve the next.
        ask_result result{};
        for (int next_address = 0;;) {
            net::connect_result connected = net::connect_to(
                args.host, static_cast<uint16_t>(args.port), connect_wait, next_address);
            if (!connected) {
                fprintf(stderr, "charcount: %s: %s\n", where.c_str(),
                        connect_failure_text(connected.error(), connect_wait).c_str());
                return exit_failure;
            }
            result = ask_count(connected->sock, args.file, symbol.byte, deadline);
            next_address = connected->next_address;
            if (result.outcome != ask_outcome::unserved || next_address < 0)
                break;
        }
        if (result.outcome == ask_outcome::refused) {
            // The server's own words, for the user to read; a terminal
            // obeys control bytes, and a server must not drive it.
            fputs(terminal_safe(result.text).c_str(), stderr);
            if (is_relative_name(args.file) &&
                std::string_view(result.text).starts_with(protocol::cannot_open_start))
                fprintf(stderr,
                        "charcount: '%s' is looked for on the server's machine, relative to the "
                        "server's working directory\n",
                        args.file);
            return exit_refused;
        }
        if (result.outcome == ask_outcome::failed || result.outcome == ask_outcome::unserved) {
            fprintf(stderr, "charcount: %s: %s\n", where.c_str(), result.text.c_str());
            return exit_failure;
        }
        auto count = static_cast<unsigned long long>(result.count);
        int written = args.symbols.size() == 1 ? printf("%llu\n", count)
                                               : printf("%s\t%llu\n", symbol.text, count);
        // No more questions once their answers cannot be kept.
        if (written < 0)
            return finish_output();
    }
    return finish_output();
}

} // namespace

} // namespace client

int main(int argc, char **argv) {
    return client::run(argc, argv);
}
