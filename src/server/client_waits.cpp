#include "server/client_waits.h"

#include "platform/memory.h"

#include <algorithm>
#include <system_error>

namespace server {

namespace {

// A receive waits this long before its thread gives back the stack pages
// below its frame and goes on waiting for the rest of its time: a client
// that keeps its thread waiting long then costs it the fewest pages, and one
// that answers sooner costs no more system calls than before.
constexpr int quiet_after_ms = 1000;

bool timed_out(const os::result<size_t> &got) {
    return !got && got.error() == std::errc::timed_out;
}

} // namespace

void limit_client_waits(const net::socket &listener) {
    net::set_receive_wait(listener, std::min(client_wait_ms, quiet_after_ms));
    net::set_send_wait(listener, client_wait_ms);
}

os::result<size_t> receive_from_client(const net::socket &s, std::span<char> into) {
    os::result<size_t> got = net::recv(s, into);
    // Quiet for the first part of the wait: the client may stay quiet for
    // long (an idle connection holds its thread), so the thread first gives
    // back what its deeper calls (the name lookup, the log) left on its
    // stack, then waits for the rest. Only a slow client pays for this.
    if (timed_out(got) && client_wait_ms > quiet_after_ms) {
        os::give_back_stack();
        net::set_receive_wait(s, client_wait_ms - quiet_after_ms);
        got = net::recv(s, into);
        // Data: the conversation goes on, and its next wait starts short.
        if (got && *got > 0)
            net::set_receive_wait(s, quiet_after_ms);
    }
    if (timed_out(got))
        net::shut_down(s);
    return got;
}

} // namespace server
