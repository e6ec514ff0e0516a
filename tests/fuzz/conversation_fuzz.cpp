// Fuzz target: one client's conversation, from any bytes the client sends,
// cut into receives anywhere.
//
// The input is what the client sends; every "|||" in it marks the end of one
// write. Each write is taken in by the server before the next is made, so a
// receive never joins bytes of two writes, just as with a slow client. Then
// the client shuts down its sending side and reads all that the server sent.
//
// Checked on every run: the server sends the first prompt, at most the second
// prompt after it, and at most one answer line of an allowed form; the answer
// is the one the log shows; the conversation ends exactly once and leaves
// the count of users on line as it was.
//
// The server's own log writes to a recorder instead of standard output, so
// the lines can be checked one by one. It has no writer thread: each logging
// call writes its text at once, as a terminal's lines are written.
#include "protocol/protocol.h"
#include "server/conversation.h"
#include "server/log.h"
#include "server/online_users.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace server;

namespace {

constexpr char marker[] = "|||";
constexpr size_t marker_len = sizeof marker - 1;

constexpr std::string_view name_prompt = protocol::name_prompt;
constexpr std::string_view symbol_prompt = protocol::symbol_prompt;
constexpr size_t name_prompt_len = name_prompt.size();
constexpr size_t symbol_prompt_len = symbol_prompt.size();

// Long enough for any run that is not stuck; a stuck run is left to
// libFuzzer's -timeout.
constexpr long consume_wait_ns = 2000000000L;

constexpr size_t record_room = 16384;
constexpr int max_records = 64;

// The recorded log of the current run. Only the server thread writes it,
// and the fuzzer thread reads it after joining that thread.
char records[record_room];
size_t record_used = 0;
size_t record_start[max_records];
size_t record_len[max_records];
int record_count = 0;

void record(const char *text, int len) {
    if (len < 0)
        return;
    size_t n = static_cast<size_t>(len);
    if (record_count == max_records || record_used + n > record_room) {
        fprintf(stderr, "the conversation logged more than %d lines\n", max_records);
        abort();
    }
    memcpy(records + record_used, text, n);
    record_start[record_count] = record_used;
    record_len[record_count] = n;
    record_count++;
    record_used += n;
}

// What the log writes for one call, with its CR LF back to the LF logged.
void record_written(std::string_view bytes) {
    char line[2048];
    size_t n = 0;
    for (size_t i = 0; i < bytes.size() && n < sizeof line; i++)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            line[n++] = bytes[i];
    record(line, static_cast<int>(n));
}

void fail(const char *what, const char *out, size_t out_len) {
    fprintf(stderr, "conversation: %s\nserver sent %zu bytes:\n", what, out_len);
    fwrite(out, 1, out_len, stderr);
    fprintf(stderr, "\nlog:\n");
    for (int i = 0; i < record_count; i++) {
        fwrite(records + record_start[i], 1, record_len[i], stderr);
    }
    abort();
}

bool starts_with(const char *text, size_t len, const char *prefix) {
    size_t n = strlen(prefix);
    return len >= n && memcmp(text, prefix, n) == 0;
}

// The index of the first record that starts with prefix and then a digit
// (or anything, when digit is false); -1 when there is none.
int find_record(const char *prefix, bool digit) {
    size_t n = strlen(prefix);
    for (int i = 0; i < record_count; i++) {
        const char *r = records + record_start[i];
        size_t len = record_len[i];
        if (starts_with(r, len, prefix) && (!digit || (len > n && r[n] >= '0' && r[n] <= '9')))
            return i;
    }
    return -1;
}

long elapsed_ns(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000L + (now.tv_nsec - since.tv_nsec);
}

// Waits until the server has received every byte written on fd so far; a
// Unix socket's send queue empties only as the peer's receives take it.
void wait_consumed(int fd) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int round = 0;; round++) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0)
            return;
        if (elapsed_ns(start) > consume_wait_ns)
            return;
        if (round < 200) {
            sched_yield();
        } else {
            timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
}

void send_all(int fd, const uint8_t *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the server has closed: the rest is lost, as for a real client
        data += n;
        len -= static_cast<size_t>(n);
    }
}

constexpr auto recorder = [](std::string_view bytes) { record_written(bytes); };

// Begins one conversation on the socket, as the accepting thread does: it
// goes on on the server's own work threads and poller.
void start_conversation(instance &server, int sock) {
    net::address localhost{net::address::kind::ipv4, {127, 0, 0, 1}};
    counted_user user = server.users.join();
    connection_slots::slot slot = server.slots.admit(net::socket(sock), localhost);
    serve_client(server.parts, {server.live.enter(), std::move(slot), localhost, std::move(user)})
        .release()
        .resume();
}

// A few files on this machine never end or are vast (/proc/kcore,
// /dev/zero, /sys/kernel/...): a name reaching them would stall a run
// without telling anything about the server.
bool may_reach_endless_file(const uint8_t *data, size_t size) {
    static const char *const places[] = {"proc", "sys", "dev"};
    for (const char *p : places)
        if (memmem(data, size, p, strlen(p)))
            return true;
    return false;
}

// "Answer:" then a decimal count without leading zeros, then LF.
bool is_count_answer(const char *a, size_t len) {
    constexpr size_t head = sizeof "Answer:" - 1;
    if (!starts_with(a, len, "Answer:") || len < head + 2 || a[len - 1] != '\n')
        return false;
    size_t digits = len - head - 1;
    if (digits > 1 && a[head] == '0')
        return false;
    for (size_t i = head; i < len - 1; i++)
        if (a[i] < '0' || a[i] > '9')
            return false;
    return true;
}

void check_run(const char *out, size_t out_len) {
    int endings = 0;
    for (int i = 0; i < record_count; i++)
        endings += starts_with(records + record_start[i], record_len[i], "-disconnect\n");
    if (endings != 1)
        fail("the conversation did not end exactly once", out, out_len);
    if (find_record("-disconnect\n", false) != record_count - 2)
        fail("the disconnection is not the last but one log line", out, out_len);
    const char *last = records + record_start[record_count - 1];
    if (record_len[record_count - 1] != 16 || memcmp(last, "No User on line\n", 16) != 0)
        fail("the count of users on line did not come back", out, out_len);

    if (out_len < name_prompt_len || memcmp(out, name_prompt.data(), name_prompt_len) != 0)
        fail("no first prompt", out, out_len);
    size_t at = name_prompt_len;
    int got_name = find_record("Get ", true);
    bool second = out_len - at >= symbol_prompt_len &&
                  memcmp(out + at, symbol_prompt.data(), symbol_prompt_len) == 0;
    if (second)
        at += symbol_prompt_len;
    if (second != (got_name >= 0))
        fail("second prompt and accepted name disagree", out, out_len);

    const char *answer = out + at;
    size_t answer_len = out_len - at;
    int logged = find_record("Server:", false);
    if (answer_len == 0) {
        if (logged >= 0)
            fail("an answer was logged but not sent", out, out_len);
        return;
    }
    if (logged < 0)
        fail("an answer was sent but not logged", out, out_len);
    if (answer[answer_len - 1] != '\n')
        fail("the answer does not end in LF", out, out_len);
    // The log shows the answer as it shows all text from a client: with
    // control bytes escaped; then the LF of the answer and of the line.
    std::string shown = log_escaped({answer, answer_len - 1});
    std::string expected_record = "Server:" + shown + "\n\n";
    if (std::string(records + record_start[logged], record_len[logged]) != expected_record)
        fail("the answer sent is not the one logged", out, out_len);
    if (is_count_answer(answer, answer_len)) {
        if (!second)
            fail("a count for a name that was not accepted", out, out_len);
        return;
    }

    // An error answer names the file exactly as the log shows it received,
    // and names nothing when no name was accepted.
    std::string name;
    if (got_name >= 0) {
        const char *r = records + record_start[got_name];
        const char *colon = static_cast<const char *>(memchr(r, ':', record_len[got_name]));
        name.assign(colon + 1, r + record_len[got_name] - 1);
    }
    for (const char *head : {"(Server)Can't open ", "(Server)Can't read "})
        if (shown == head + name + "!")
            return;
    fail("the answer has no allowed form", out, out_len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (may_reach_endless_file(data, size))
        return -1;
    // The harness opens a few descriptors of its own beside the slots.
    static instance &server = []() -> instance & {
        static instance objects({recorder, true, false}, descriptor_reserve{64});
        if (!objects.waits.start()) {
            perror("poller");
            abort();
        }
        objects.gate.start();
        return objects;
    }();
    record_used = 0;
    record_count = 0;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("socketpair");
        abort();
    }
    int client = pair[1];
    start_conversation(server, pair[0]);

    const uint8_t *rest = data;
    size_t left = size;
    for (;;) {
        auto *cut = static_cast<const uint8_t *>(memmem(rest, left, marker, marker_len));
        size_t part = cut ? static_cast<size_t>(cut - rest) : left;
        send_all(client, rest, part);
        wait_consumed(client);
        if (!cut)
            break;
        rest = cut + marker_len;
        left -= part + marker_len;
    }
    shutdown(client, SHUT_WR);

    // Far more than a conversation ever sends, so that more is caught.
    char out[4096];
    size_t out_len = 0;
    for (;;) {
        ssize_t n = recv(client, out + out_len, sizeof out - out_len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out_len += static_cast<size_t>(n);
        if (out_len == sizeof out)
            fail("the server sent too much", out, out_len);
    }
    // Its lines are all logged (on its own thread, the log's writer never
    // started) before its slot is given back, and its slot before the end
    // of its sending that ended the receiving here.
    if (!server.slots.wait_until_empty(static_cast<int>(consume_wait_ns / 1000000) + 10000))
        fail("the conversation did not end", out, out_len);
    close(client);
    check_run(out, out_len);
    return 0;
}
