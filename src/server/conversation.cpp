#include "server/conversation.h"

#include "count/counter.h"
#include "count/route_choice.h"
#include "protocol/protocol.h"
#include "server/client_waits.h"
#include "server/connection_slots.h"
#include "server/count_gate.h"
#include "server/log.h"
#include "server/online_users.h"
#include "server/peer_names.h"
#include "server/service_status.h"
#include "server/source.h"
#include "util/cstring_view.h"
#include "util/fixed_text.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace server {

namespace {

// How long a finished conversation still reads what its client sends, so
// that closing does not reset the connection under an unread answer.
constexpr int drain_ms = 1000;

// Host names this long or shorter are escaped for the log on the stack: a
// line with one fits the log's own line buffer, and the thread never touches
// the heap. A thread that has, keeps a cache there for as long as it lives.
constexpr size_t short_host_name = 100;

// Room for a whole request: two length fields, the longest name, a symbol.
constexpr size_t read_ahead_size = 128;
// Room is left to top up a field that arrived short.
static_assert(read_ahead_size > protocol::max_field);

// Bytes received but not yet taken. A client usually sends a length field
// and its field together; one receive then serves both.
class receiver {
  public:
    explicit receiver(const net::socket &sock) : sock_(sock) {}

    // Takes what one receive of into.size() bytes would give at this moment:
    // up to that many of the bytes that have arrived, waiting only when none
    // have. The bytes taken, 0 when the client closed (or into is empty), or
    // the receive's error. Once the client closed or a receive failed, every
    // later one gives 0.
    os::result<size_t> receive(std::span<char> into) {
        if (into.empty() || ended_)
            return size_t{0};
        if (start_ == end_) {
            os::result<size_t> got = receive_from_client(sock_, held_);
            ended_ = !got || *got == 0;
            if (ended_)
                return got;
            start_ = 0;
            end_ = *got;
        } else if (end_ - start_ < into.size()) {
            // Too few held: add what has arrived since, as a receive now would.
            std::copy(held_.begin() + start_, held_.begin() + end_, held_.begin());
            end_ -= start_;
            start_ = 0;
            // What failed here fails the next receive that waits.
            if (os::result<size_t> more = net::recv_arrived(sock_, std::span(held_).subspan(end_)))
                end_ += *more;
        }
        size_t n = std::min(end_ - start_, into.size());
        std::copy_n(held_.begin() + start_, n, into.begin());
        start_ += n;
        return n;
    }

    // The wait for the client's first bytes, which a silent client holds its
    // thread in: they are held for the receives that take them. A client
    // that closes instead, or a receive that fails, ends the receiving.
    void wait_for_first_bytes() {
        os::result<size_t> got = receive_from_client(sock_, held_);
        ended_ = !got || *got == 0;
        end_ = ended_ ? 0 : *got;
    }

    // The client closed, or a receive failed, and nothing is held.
    bool ended() const { return ended_ && start_ == end_; }

  private:
    const net::socket &sock_;
    std::array<char, read_ahead_size> held_{};
    size_t start_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
};

// A field the client sends, at most max_field bytes.
using field_buffer = fixed_text<protocol::max_field>;

// One receive of the length field (at most two bytes), then one receive of
// the field it announces. False when the field did not arrive whole: a
// length that cannot be received (a negative one), a failed receive, or one
// that brought fewer bytes. unit names what the length counts, in the log.
bool receive_field(const server_parts &server, receiver &in, const char *unit,
                   field_buffer &field) {
    field.clear();
    std::array<char, protocol::length_field_size> length_bytes{};
    os::result<size_t> got = in.receive(length_bytes);
    std::string_view length_field(length_bytes.data(), got ? *got : 0);
    if (!length_field.empty())
        server.log.line("Wait %s %s...\n",
                        log_shown<protocol::length_field_size>(length_field).c_str(), unit);
    int length = protocol::parse_length_field(length_field);
    if (length < 0)
        return false;
    got = in.receive(field.room().first(static_cast<size_t>(length)));
    field.commit(got ? *got : 0);
    return got && *got == static_cast<size_t>(length);
}

// The count's own line, as the server's part of the log.
void log_count(const server_parts &server, cstring_view name, const count::count_result &result) {
    if (result) {
        server.log.line("(Server): file:%s, symbols = %" PRIu64 "\n", name.c_str(), *result);
        return;
    }
    switch (count::failure_of(result.error())) {
    case count::count_failure::cannot_read:
        // Short of descriptors or memory: the file may well be there, and
        // the system's code says which.
        if (result.error().category() != count::count_category())
            server.log.error("Error open %d\n", result.error().value());
        server.log.error("(Server)Can't read %s!\n", name.c_str());
        break;
    case count::count_failure::abandoned:
        server.status.count_given_up();
        server.log.line("(Server): file:%s, count abandoned: the client has gone\n", name.c_str());
        break;
    case count::count_failure::cannot_open:
        break;
    }
}

// Counts, logs the count, and answers. The answer goes to the client as it
// is; the log shows the name in it as it shows every field a client sent.
void count_and_answer(const server_parts &server, connection_slots::slot &slot,
                      const net::address &peer, cstring_view file_name, uint8_t symbol) {
    const net::socket &sock = slot.socket();
    count::count_result result = count::count_failure::abandoned;
    auto client_still_there = [&sock] { return !net::peer_gone(sock); };
    // Only a count that holds a turn is kept when room is made.
    auto counting = [&slot] { return slot.enter(slot_stage::counting); };
    auto waiting = [&slot] { return slot.enter(slot_stage::waiting_for_turn); };
    if (waiting()) {
        count_turn turn(server.gate, file_name, source_of(peer), slot.stop_token(),
                        client_still_there);
        // Each look at the client is a moment to let another source's count
        // have the turn, or the file this one holds.
        auto watch = [&] {
            if (!client_still_there())
                return count::watch_says::stop;
            switch (turn.share()) {
            case count_turn::shared::kept:
                return count::watch_says::go_on;
            case count_turn::shared::given_up:
                return waiting() && turn.wait_again(client_still_there) && counting()
                           ? count::watch_says::go_on
                           : count::watch_says::stop;
            case count_turn::shared::give_up_file:
                return waiting() ? count::watch_says::release_file : count::watch_says::stop;
            }
            return count::watch_says::stop;
        };
        auto file_back = [&] { return turn.wait_again(client_still_there) && counting(); };
        if (turn && counting())
            result = count::count_symbol(file_name, symbol, watch, file_back, server.routes);
    }
    if (std::optional<count::route_decision> news = server.routes.news())
        server.log.line("Counting: mapped %.3f s/GiB, read %.3f s/GiB: %s\n",
                        news->speeds.mapped_s_per_gib, news->speeds.read_s_per_gib,
                        news->chosen == count::route::mapped ? "mapping" : "reading");
    auto name = log_shown<protocol::max_field>(file_name.view());
    log_count(server, name, result);
    // Nobody to answer: the conversation ends as when a send fails.
    if (!result && count::failure_of(result.error()) == count::count_failure::abandoned)
        return;
    protocol::answer_line line;
    if (result) {
        line = protocol::make_answer(*result);
        server.log.line("Server:%.*s\n", static_cast<int>(line.size()), line.c_str());
    } else {
        protocol::refusal why =
            count::failure_of(result.error()) == count::count_failure::cannot_open
                ? protocol::refusal::cannot_open
                : protocol::refusal::cannot_read;
        line = protocol::make_refusal(why, file_name.view());
        std::string_view start = why == protocol::refusal::cannot_open
                                     ? protocol::cannot_open_start
                                     : protocol::cannot_read_start;
        server.log.line("Server:%.*s%s!\n\n", static_cast<int>(start.size()), start.data(),
                        name.c_str());
    }
    // The last word: a client gone by now has nothing more to miss.
    (void)net::send_last(sock, line.view());
}

// The request once its first bytes came (or the client closed), straight on
// to the answer. In a frame of its own, so that its buffers are not on the
// stack during the wait for those bytes. A connection closed to make room
// meanwhile sends nothing more, and logs only what it received.
[[gnu::noinline]] void take_request(const server_parts &server, connection_slots::slot &slot,
                                    const net::address &peer, receiver &in) {
    field_buffer field;
    // The name is taken up to its first zero byte, as a C string would be.
    fixed_text<protocol::max_field> file_name;

    if (receive_field(server, in, "bytes", field)) {
        server.log.line("Get %d bytes:%s\n", static_cast<int>(field.size()),
                        log_shown<protocol::max_field>(field.view()).c_str());
        file_name.append(field.view());
        if (!slot.enter(slot_stage::waiting_for_client))
            return;
        // A prompt that cannot be sent fails the receive that follows it.
        (void)net::send(slot.socket(), protocol::symbol_prompt);
    }

    // A symbol is answered even when fewer bytes came than its length field
    // said: its first byte is the symbol.
    receive_field(server, in, "byte(s)", field);
    if (field.empty())
        return;
    server.log.line("Get char:%s\n", log_shown<protocol::max_field>(field.view()).c_str());
    count_and_answer(server, slot, peer, file_name, static_cast<uint8_t>(field.view()[0]));
}

// The wait for the first bytes is the one a client that never sends
// anything holds its thread in: only this small frame lies under it, so that
// such a thread keeps as few stack pages as can be. A client that closes
// first is taken as one that sent an empty name and no symbol.
void converse(const server_parts &server, connection_slots::slot &slot, const net::address &peer) {
    const net::socket &sock = slot.socket();
    receiver in(sock);
    // How long the client takes is counted from its prompt.
    if (!slot.enter(slot_stage::waiting_for_client))
        return;
    // A prompt that cannot be sent fails the receive that follows it.
    (void)net::send(sock, protocol::name_prompt);
    in.wait_for_first_bytes();
    // Nothing came: closed to make room, or by the client.
    if (in.ended() && !slot.enter(slot_stage::served))
        return;
    take_request(server, slot, peer, in);
}

void log_arrival(const server_parts &server, const net::address &peer, std::string_view name) {
    if (name.size() <= short_host_name)
        server.log.line("+%s [%s] new connect!\n", log_shown<short_host_name>(name).c_str(),
                        net::to_text(peer).c_str());
    else
        server.log.line("+%s [%s] new connect!\n", log_escaped(name).c_str(),
                        net::to_text(peer).c_str());
    server.users.log_count(server.log);
}

// In a frame of its own, with the name and the lookup's deep stack: all of
// it is left before the thread first waits.
[[gnu::noinline]] void arrive(const server_parts &server, connection_slots::slot &slot,
                              const net::address &peer) {
    // Closed while it waits for another's lookup, it is woken and goes on
    // without a name; its own lookup is kept.
    auto asking = [&slot] { return slot.enter(slot_stage::resolving); };
    net::host_name_text name = server.names.look_up(peer, slot.stop_token(), asking);
    log_arrival(server, peer, name.view());
}

// The client has left the count: the line after the departure shows it
// without them.
void log_departure(const server_parts &server) {
    server.log.line("-disconnect\n");
    server.users.log_count(server.log);
}

} // namespace

void serve_client(const server_parts &server, client_on_line &&client) {
    connection_slots::slot &slot = client.connection;
    // Closed to make room before or during its arrival, it is still logged
    // as it came and went, and asked nothing.
    if (slot.enter(slot_stage::arriving))
        arrive(server, slot, client.peer);
    else
        log_arrival(server, client.peer, {});
    if (slot.enter(slot_stage::served))
        converse(server, slot, client.peer);
    server.status.conversation_served();
    std::move(client.user).leave();
    log_departure(server);
    std::move(slot).close_after_reply(drain_ms);
}

void end_client(const server_parts &server, client_on_line &&client) {
    // No lookup here: this runs on a thread that must not wait for one.
    log_arrival(server, client.peer, server.names.known(client.peer).view());
    std::move(client.user).leave();
    log_departure(server);
    client.connection = {};
}

} // namespace server
