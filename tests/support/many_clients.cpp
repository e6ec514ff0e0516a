/*
 * Drives many TCP conversations with the server on loopback port 666 from one thread. In
 * run_conversations, a load_run holds the state: each round starts clients up to the limits, sends
 * the fields whose prompts are in, polls for at most 100 ms, then reads the ready sockets and
 * drops the finished clients. A conversation is judged by comparing all its received bytes with
 * the expected transcript. hold_idle_clients shares only the connecting step and hands its sockets
 * to the caller once the first prompt is read.
 */
#include "many_clients.h"

#include "server_process.h"

#include "protocol/protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Well below the server's listen queue of 256: a queue that overflows drops
// handshakes, and a client whose handshake was dropped late waits forever.
constexpr int max_handshakes = 128;

// The handshake may still be going on at return, since EINPROGRESS counts as success; a later
// refusal shows when poll reports the socket and recv fails. The caller owns the descriptor.
int connect_nonblocking() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(666);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

struct client {
    int fd = -1;
    std::string got;
    size_t sent = 0; // fields sent so far: 0, 1 (name), 2 (symbol)
};

bool time_left(clock_type::time_point deadline) {
    return clock_type::now() < deadline;
}

// One conversation as every client holds it, and where the load stands.
struct load_run {
    std::string name_field;
    std::string symbol_field;
    std::string transcript; // all that a client must receive
    int total = 0;
    bool together = false;
    std::vector<client> live;
    // Counts failed connects too, so that it reaches total even when some clients never open.
    int started = 0;
    int unprompted = 0; // connections still in the server's listen queue
    // Does not fall when a client finishes, or released() could not see it reach total.
    int prompted = 0;
    load_result result;

    // A client with its first prompt may send its name, unless it waits
    // for every other to have theirs.
    bool released() const { return !together || prompted == total; }

    // With total 1000 and concurrent 500, the first call stops at 128 open clients; each first
    // read in on_readable then makes room for one more.
    void start_clients(int concurrent) {
        while (started < total && static_cast<int>(live.size()) < concurrent &&
               unprompted < max_handshakes) {
            started++;
            client c;
            c.fd = connect_nonblocking();
            if (c.fd < 0) {
                result.failed++;
                continue;
            }
            live.push_back(c);
            unprompted++;
        }
    }

    // Sends each field once its prompt has arrived whole.
    void answer_prompts(client &c) const {
        // Only the length is checked here; wrong bytes show when got is compared with the
        // transcript. This runs for the same client again and again, and sent keeps a field from
        // going out twice.
        if (c.sent == 0 && released() && c.got.size() >= name_prompt.size()) {
            send(c.fd, name_field.data(), name_field.size(), MSG_NOSIGNAL);
            c.sent = 1;
        }
        if (c.sent == 1 && c.got.size() >= name_prompt.size() + symbol_prompt.size()) {
            send(c.fd, symbol_field.data(), symbol_field.size(), MSG_NOSIGNAL);
            c.sent = 2;
        }
    }

    // Takes what has arrived for c; true once c is finished with.
    bool on_readable(client &c) {
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EAGAIN)
            return false;
        // The first read that gives data, a close or an error takes the client off the count,
        // once: afterwards got is no longer empty or the client is gone.
        if (c.got.empty())
            unprompted--;
        if (n > 0) {
            bool had_prompt = c.got.size() >= name_prompt.size();
            c.got.append(buf, static_cast<size_t>(n));
            // Adds one only on the read that completes the prompt: if 20 bytes came as 12 and 8,
            // the second read counts.
            prompted += !had_prompt && c.got.size() >= name_prompt.size();
            answer_prompts(c);
            // A complete transcript is not the end: only the server's close proves that nothing
            // follows. One byte too many falls through and counts as wrong.
            if (c.got.size() <= transcript.size())
                return false;
        }
        if (n < 0)
            result.failed++;
        else if (n == 0 && c.got == transcript)
            result.right++;
        else
            result.wrong++;
        close(c.fd);
        return true;
    }
};

} // namespace

load_result run_conversations(int total, int concurrent, const std::string &name,
                              const std::string &symbol, const std::string &answer, int ms,
                              bool together) {
    load_run run;
    run.name_field = protocol::make_field(name).view();
    run.symbol_field = protocol::make_field(symbol).view();
    run.transcript = name_prompt + symbol_prompt + answer;
    run.total = total;
    run.together = together;
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while ((run.started < total || !run.live.empty()) && time_left(deadline)) {
        run.start_clients(concurrent);
        // With together, clients prompted earlier have nothing new to read when the last prompt
        // arrives, so poll would not wake for them; their names are sent from here.
        if (run.released())
            for (client &c : run.live)
                run.answer_prompts(c);
        std::vector<pollfd> polled;
        for (const client &c : run.live)
            polled.push_back({c.fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), 100) < 0)
            break;
        // Goes backwards so that the client moved into a gap has already been handled and lower
        // indexes still match polled. Of five clients, removing number 2 moves number 4 there.
        for (size_t i = run.live.size(); i-- > 0;) {
            if (polled[i].revents && run.on_readable(run.live[i])) {
                run.live[i] = run.live.back();
                run.live.pop_back();
            }
        }
    }
    for (const client &c : run.live) {
        run.result.failed++;
        close(c.fd);
    }
    // Clients never begun count as failed, so that right, wrong and failed add up to total.
    run.result.failed += total - run.started;
    return run.result;
}

std::vector<int> hold_idle_clients(int n, int ms) {
    std::vector<int> fds;
    std::vector<std::string> got;
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    // Connecting in waves keeps the listen queue from overflowing.
    const int wave = 200;
    for (int begun = 0; begun < n && time_left(deadline);) {
        std::vector<int> waiting;
        for (int i = 0; i < wave && begun < n; i++, begun++) {
            int fd = connect_nonblocking();
            if (fd >= 0)
                waiting.push_back(fd);
        }
        std::vector<std::string> partial(waiting.size());
        size_t prompted = 0;
        while (prompted < waiting.size() && time_left(deadline)) {
            std::vector<pollfd> polled;
            for (int fd : waiting)
                polled.push_back({fd, POLLIN, 0});
            poll(polled.data(), polled.size(), 100);
            for (size_t i = 0; i < waiting.size(); i++) {
                if (!polled[i].revents || partial[i].size() >= name_prompt.size())
                    continue;
                char buf[64];
                // Asks for no more than the rest of the prompt, which must fit in buf.
                ssize_t r = recv(waiting[i], buf, name_prompt.size() - partial[i].size(), 0);
                if (r > 0)
                    partial[i].append(buf, static_cast<size_t>(r));
                // A closed or broken client gets a filler of the prompt's length: it counts as
                // done, so the wave does not wait for it, and it differs from the prompt, so it is
                // closed below.
                if (r == 0 || (r < 0 && errno != EAGAIN))
                    partial[i] = std::string(name_prompt.size(), '!');
                if (partial[i].size() >= name_prompt.size())
                    prompted++;
            }
        }
        for (size_t i = 0; i < waiting.size(); i++) {
            if (partial[i] == name_prompt)
                fds.push_back(waiting[i]);
            else
                close(waiting[i]);
        }
    }
    return fds;
}
