#include "conversation.h"

#include "counter.h"
#include "length_field.h"
#include "log.h"
#include "online_users.h"
#include "peer_names.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// A length field has two digits: no field is longer than this.
constexpr long field_max = 99;

// Names this long or shorter are escaped for the log on the stack: a line
// with one fits log_line's own buffer, and the thread never touches the
// heap. A thread that has, keeps a cache there for as long as it lives.
constexpr size_t short_name = 100;

// How long a finished conversation still reads what its client sends, so
// that closing does not reset the connection under an unread answer.
constexpr int drain_ms = 1000;

// Both prompts go out with the zero byte that ends them.
constexpr char name_prompt[] = "Enter filename up to 1024 bytes\r\n";
constexpr char symbol_prompt[] = "Enter symbol for counting\r\n";

// Room for a whole request: two length fields, the longest name, a symbol.
constexpr long read_ahead_size = 128;
// Room is left to top up a field that arrived short.
static_assert(read_ahead_size > 99, "a field is up to 99 bytes long");

// Bytes received but not yet taken. A client usually sends a length field
// and its field together; one receive then serves both.
struct read_ahead {
    char data[read_ahead_size];
    long start;
    long end;
};

// Takes what one receive of len bytes would give at this moment: up to len
// of the bytes that have arrived, waiting only when none have.
long receive(net_socket sock, read_ahead *ra, char *buf, long len) {
    if (len <= 0)
        return net_recv(sock, buf, len);
    if (ra->start == ra->end) {
        long got = net_recv(sock, ra->data, read_ahead_size);
        if (got <= 0)
            return got;
        ra->start = 0;
        ra->end = got;
    } else if (ra->end - ra->start < len) {
        // Too few held: add what has arrived since, as a receive now would.
        memmove(ra->data, ra->data + ra->start, static_cast<size_t>(ra->end - ra->start));
        ra->end -= ra->start;
        ra->start = 0;
        long more = net_recv_arrived(sock, ra->data + ra->end, read_ahead_size - ra->end);
        if (more > 0)
            ra->end += more;
    }
    long n = ra->end - ra->start < len ? ra->end - ra->start : len;
    memcpy(buf, ra->data + ra->start, static_cast<size_t>(n));
    ra->start += n;
    return n;
}

// One receive of at most two bytes; the field stays zero-terminated.
long receive_length_field(net_socket sock, read_ahead *ra, char (&bytes)[3]) {
    memset(bytes, 0, sizeof bytes);
    return receive(sock, ra, bytes, 2);
}

// The answer goes to the client as it is; the log shows the name in it as
// it shows every field a client sent.
bool client_still_there(const void *sock) {
    return !net_peer_gone(*static_cast<const net_socket *>(sock));
}

void answer(net_socket sock, const char *file_name, uint8_t symbol) {
    count_result result = count_symbol(file_name, symbol, {client_still_there, &sock});
    // Nobody to answer: the conversation ends as when a send fails.
    if (result.failure == count_failure::abandoned)
        return;
    char text[field_max + 32];
    if (result.failure == count_failure::none) {
        snprintf(text, sizeof text, "Answer:%" PRIu64 "\n", result.count);
        log_line("Server:%s\n", text);
    } else {
        const char *refusal = result.failure == count_failure::cannot_open ? "(Server)Can't open "
                                                                           : "(Server)Can't read ";
        snprintf(text, sizeof text, "%s%s!\n", refusal, file_name);
        log_line("Server:%s%s!\n\n", refusal, log_shown<99>(file_name).c_str());
    }
    net_send_last(sock, text, static_cast<long>(strlen(text)));
}

// The request after its first field has arrived. Its buffers are not on the
// stack while the thread waits for that field, the wait a silent client
// holds its thread in.
[[gnu::noinline]] void take_request(net_socket sock, read_ahead *ra, const char (&first)[3],
                                    long first_got) {
    char recv_buff[field_max + 1] = {};
    char file_name[field_max + 1] = {};
    char bytes[3];
    memcpy(bytes, first, sizeof bytes);
    if (first_got > 0)
        log_line("Wait %s bytes...\n", log_shown<2>(bytes).c_str());
    long name_length = parse_length_field(bytes);
    long got = receive(sock, ra, recv_buff, name_length);
    if (got >= 0 && got == name_length) {
        log_line("Get %ld bytes:%s\n", got,
                 log_shown<field_max>({recv_buff, static_cast<size_t>(got)}).c_str());
        strncpy(file_name, recv_buff, static_cast<size_t>(got));
        net_send(sock, symbol_prompt, sizeof symbol_prompt);
    }

    if (receive_length_field(sock, ra, bytes) > 0)
        log_line("Wait %s byte(s)...\n", log_shown<2>(bytes).c_str());
    long symbol_length = parse_length_field(bytes);
    got = receive(sock, ra, recv_buff, symbol_length);
    if (got <= 0)
        return;
    // The buffer still holds the name: show only what this receive brought.
    log_line("Get char:%s\n", log_shown<field_max>({recv_buff, static_cast<size_t>(got)}).c_str());
    answer(sock, file_name, static_cast<uint8_t>(recv_buff[0]));
}

// Only small frames lie under the first wait: a client that never sends
// anything costs its thread as few stack pages as can be.
void converse(net_socket sock) {
    read_ahead ra{};
    char bytes[3];
    net_send(sock, name_prompt, sizeof name_prompt);
    long got = receive_length_field(sock, &ra, bytes);
    take_request(sock, &ra, bytes, got);
}

void log_arrival(const uint8_t peer[4], const char *name) {
    char dotted[16];
    net_dotted(peer, dotted);
    if (strlen(name) <= short_name)
        log_line("+%s [%s] new connect!\n", log_shown<short_name>(name).c_str(), dotted);
    else
        log_line("+%s [%s] new connect!\n", log_escaped(name).c_str(), dotted);
    log_online_count();
}

// In a frame of its own, with the name and the lookup's deep stack: all of
// it is left before the thread first waits.
[[gnu::noinline]] void arrive(const net_connection &client) {
    char name[1100];
    peer_name(client.peer, name, sizeof name);
    log_arrival(client.peer, name);
}

void log_departure() {
    users_leave();
    log_line("-disconnect\n");
    log_online_count();
}

} // namespace

void serve_client(net_connection client) {
    arrive(client);
    converse(client.sock);
    log_departure();
    net_close_after_reply(client.sock, drain_ms);
}

void end_client(net_connection client) {
    // No lookup here: this runs on a thread that must not wait for one.
    char name[1100];
    peer_name_known(client.peer, name, sizeof name);
    log_arrival(client.peer, name);
    log_departure();
    net_close(client.sock);
}
