#include "server/conversation.h"

#include "count/counter.h"
#include "count/route_choice.h"
#include "platform/thread.h"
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
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace server {

namespace {

// How long a finished conversation still reads what its client sends, so
// that closing does not reset the connection under an unread answer.
constexpr int drain_ms = 1000;

// Host names this long or shorter are escaped for the log on the stack: a
// line with one fits the log's own line buffer.
constexpr size_t short_host_name = 100;

// Room for a whole request: two length fields, the longest name, a symbol.
constexpr size_t read_ahead_size = 2 * protocol::length_field_size + protocol::max_field + 1;
// Room is left to top up a field that arrived short.
static_assert(read_ahead_size > protocol::max_field);

// Bytes received but not yet taken. A client usually sends a length field
// and its field together; one receive then serves both. It never waits:
// the conversation waits for its client between tries (arrived).
class receiver {
  public:
    explicit receiver(const net::socket &sock) : sock_(sock) {}

    // True when something can be taken without waiting: bytes are held,
    // or the receiving has ended. Else one receive is tried now, and false
    // means the conversation is to wait for its client, then try again.
    bool arrived() {
        if (start_ != end_ || ended_)
            return true;
        os::result<size_t> got = net::try_recv(sock_, held_);
        if (!got && got.error() == std::errc::operation_would_block)
            return false;
        ended_ = !got || *got == 0;
        start_ = 0;
        end_ = ended_ ? 0 : *got;
        return true;
    }

    // How the wait for the client went: one that ran out of time, or could
    // not be made, ends the connection both ways, so that every later call
    // on it fails at once, as after a reset.
    void waited(wait_outcome outcome) {
        if (outcome == wait_outcome::ready)
            return;
        net::shut_down(sock_);
        ended_ = true;
    }

    // Takes what one receive of up to n bytes would give once some have
    // arrived (see arrived): up to that many of the bytes that have, none
    // when the client closed (or n is 0). Once the client closed or a
    // receive failed, every later one gives none. The bytes are the
    // receiver's, good until its next take.
    std::string_view take(size_t n) {
        if (n == 0 || start_ == end_)
            return {};
        if (end_ - start_ < n && !ended_) {
            // Too few held: add what has arrived since, as a receive now would.
            std::copy(held_.begin() + start_, held_.begin() + end_, held_.begin());
            end_ -= start_;
            start_ = 0;
            // What failed here fails the next try.
            os::result<size_t> more = net::try_recv(sock_, std::span(held_).subspan(end_));
            if (more)
                end_ += *more;
            ended_ =
                (more && *more == 0) || (!more && more.error() != std::errc::operation_would_block);
        }
        std::string_view taken(held_.data() + start_, std::min(end_ - start_, n));
        start_ += taken.size();
        return taken;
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

// Bytes on their way to the client. It never waits: the conversation waits
// for room between tries (sent).
class sender {
  public:
    explicit sender(const net::socket &sock) : sock_(sock) {}

    // What is to go next, the last bytes before the close when last.
    void send(std::string_view bytes, bool last = false) {
        left_ = bytes;
        last_ = last;
    }

    // True when all went, or the send failed (a client gone misses nothing
    // more); false when the conversation is to wait for room, then try again.
    bool sent() {
        while (!left_.empty()) {
            os::result<size_t> n = net::try_send(sock_, left_, last_);
            if (!n && n.error() == std::errc::operation_would_block)
                return false;
            if (!n)
                return true;
            left_.remove_prefix(*n);
        }
        return true;
    }

    // As receiver::waited: a client that takes nothing for so long is gone.
    void waited(wait_outcome outcome) {
        if (outcome == wait_outcome::ready)
            return;
        net::shut_down(sock_);
        left_ = {};
    }

  private:
    const net::socket &sock_;
    std::string_view left_;
    bool last_ = false;
};

// What the client asked, and the answer: the name is taken up to its first
// zero byte, as a C string would be.
struct request {
    fixed_text<protocol::max_field> file_name;
    protocol::answer_line answer;
    count::outcome counted = count::failure::abandoned;
};

// The length field, once something has arrived: at most its two bytes, as
// one receive of them gives. The length it gives (0 when none came), or its
// refusal when no field of that length can be received. unit names what the
// length counts, in the log.
protocol::field_length take_length(const context &server, receiver &in, const char *unit) {
    std::string_view length_field = in.take(protocol::length_field_size);
    if (!length_field.empty())
        server.log.line("Wait %s %s...\n",
                        log_shown<protocol::length_field_size>(length_field).c_str(), unit);
    return protocol::parse_length_field(length_field);
}

// The field of that length, as one receive of it gives once something has
// arrived (none is waited for when the length is 0): none when the length
// cannot be received. Good until the receiver's next take.
std::string_view take_field(receiver &in, const protocol::field_length &length) {
    return length ? in.take(*length) : std::string_view();
}

// The fields the client sent, as the log shows them: in frames of their
// own, with the escaped text, not in the conversation's.
void log_name_field(const context &server, std::string_view field) {
    server.log.line("Get %d bytes:%s\n", static_cast<int>(field.size()),
                    log_shown<protocol::max_field>(field).c_str());
}

void log_symbol_field(const context &server, std::string_view field) {
    server.log.line("Get char:%s\n", log_shown<protocol::max_field>(field).c_str());
}

// The count's own line, as the server's part of the log.
void log_count(const context &server, cstring_view name, const count::outcome &result) {
    if (result) {
        server.log.line("(Server): file:%s, symbols = %" PRIu64 "\n", name.c_str(), *result);
        return;
    }
    switch (count::failure_of(result.error())) {
    case count::failure::cannot_read:
        // Short of descriptors or memory: the file may well be there, and
        // the system's code says which.
        if (result.error().category() != count::category())
            server.log.error("Error open %d\n", result.error().value());
        server.log.error("(Server)Can't read %s!\n", name.c_str());
        break;
    case count::failure::abandoned:
        server.status.count_given_up();
        server.log.line("(Server): file:%s, count abandoned: the client has gone\n", name.c_str());
        break;
    case count::failure::cannot_open:
        break;
    }
}

// What a count's look at its client says: stop once the client has gone;
// else each look is a moment to let another source's count have the turn,
// or the file this one holds.
count::watch_says look_at_client(const net::socket &sock, count_turn &turn) {
    if (net::peer_gone(sock))
        return count::watch_says::stop;
    switch (turn.share()) {
    case count_turn::shared::kept:
        return count::watch_says::go_on;
    case count_turn::shared::given_up:
        return count::watch_says::pause;
    case count_turn::shared::give_up_file:
        return count::watch_says::release_file;
    }
    return count::watch_says::stop;
}

// Logs the count and makes the answer to send: false when nobody is left to
// answer. The answer goes to the client as it is; the log shows the name in
// it as it shows every field a client sent.
bool log_and_answer(const context &server, cstring_view file_name, const count::outcome &result,
                    protocol::answer_line &answer) {
    if (std::optional<count::route_decision> news = server.routes.news())
        server.log.debug("Counting: mapped %.3f s/GiB, read %.3f s/GiB: %s\n",
                         news->speeds.mapped_s_per_gib, news->speeds.read_s_per_gib,
                         news->chosen == count::route::mapped ? "mapping" : "reading");
    auto name = log_shown<protocol::max_field>(file_name.view());
    log_count(server, name, result);
    // Nobody to answer: the conversation ends as when a send fails.
    if (!result && count::failure_of(result.error()) == count::failure::abandoned)
        return false;
    if (result) {
        answer = protocol::make_answer(*result);
        server.log.line("Server:%.*s\n", static_cast<int>(answer.size()), answer.c_str());
        return true;
    }
    protocol::refusal why = count::failure_of(result.error()) == count::failure::cannot_open
                                ? protocol::refusal::cannot_open
                                : protocol::refusal::cannot_read;
    std::string_view start = why == protocol::refusal::cannot_open ? protocol::cannot_open_start
                                                                   : protocol::cannot_read_start;
    server.log.line("Server:%.*s%s!\n\n", static_cast<int>(start.size()), start.data(),
                    name.c_str());
    answer = protocol::make_refusal(why, file_name.view());
    return true;
}

// Counts the file asked, turn by turn, into asked.counted (abandoned when
// the connection was closed, or the client left, first). Its turn is waited
// for without a thread, and so is its turn again when it gives it (or its
// file) up to another source's count: it is counted stretch by stretch, on
// the thread its turn comes on. Its file and its turn are given back before
// it ends.
conversation_part count_in_turns(const context &server, connection_slots::slot &slot,
                                 const net::address &peer, request &asked, uint8_t symbol) {
    const net::socket &sock = slot.socket();
    if (!slot.enter(slot_stage::waiting_for_turn))
        co_return;
    count_turn turn(server.gate, asked.file_name, source_of(peer), slot.stop_token());
    co_await turn.taken(server.pool, sock);
    // Only a count that holds a turn is kept when room is made.
    if (!turn || !slot.enter(slot_stage::counting))
        co_return;
    result<count::file_count> job = count::file_count::open(asked.file_name, symbol, server.routes);
    if (!job) {
        asked.counted = job.error();
        co_return;
    }
    for (;;) {
        result<count::file_count::stands> stands =
            job->count_on([&] { return look_at_client(sock, turn); });
        if (!stands) {
            asked.counted = stands.error();
            co_return;
        }
        if (*stands == count::file_count::stands::whole) {
            asked.counted = job->count();
            co_return;
        }
        if (!slot.enter(slot_stage::waiting_for_turn))
            co_return;
        co_await turn.taken_again(server.pool, sock);
        if (!turn || !slot.enter(slot_stage::counting))
            co_return;
        if (*stands == count::file_count::stands::released)
            if (result<void> back = job->take_back(); !back) {
                asked.counted = back.error();
                co_return;
            }
    }
}

// Reads and drops what the client still sends: true when it has closed (or
// the receive failed), false when more may come.
bool drained(const net::socket &sock) {
    std::array<char, 4096> sink;
    for (;;) {
        os::result<size_t> got = net::try_recv(sock, sink);
        if (!got)
            return got.error() != std::errc::operation_would_block;
        if (*got == 0)
            return true;
    }
}

void log_arrival(const context &server, const net::address &peer, std::string_view name) {
    if (name.size() <= short_host_name)
        server.log.line("+%s [%s] new connect!\n", log_shown<short_host_name>(name).c_str(),
                        net::to_text(peer).c_str());
    else
        server.log.line("+%s [%s] new connect!\n", log_escaped(name).c_str(),
                        net::to_text(peer).c_str());
    server.users.log_count(server.log);
}

// With the name and the lookup's deep stack in a frame of its own, on the
// thread, not in the conversation's.
void arrive(const context &server, connection_slots::slot &slot, const net::address &peer) {
    // Closed while it waits for another's lookup, it is woken and goes on
    // without a name; its own lookup is kept.
    auto asking = [&slot] { return slot.enter(slot_stage::resolving); };
    net::host_name_text name = server.names.look_up(peer, slot.stop_token(), asking);
    log_arrival(server, peer, name.view());
}

// Logs the arrival when the peer's name is known from a moment ago, as the
// lookup would give it: false, and nothing logged, when a lookup is due.
bool arrive_known(const context &server, const net::address &peer) {
    std::optional<net::host_name_text> name = server.names.fresh(peer);
    if (!name)
        return false;
    log_arrival(server, peer, name->view());
    return true;
}

// After a wait for another connection's lookup of the peer's name: logs
// the arrival with the name it found, or with none when the connection was
// closed meanwhile, as a lookup would; false, and nothing logged, when a
// lookup of its own is due.
bool arrived_meanwhile(const context &server, connection_slots::slot &slot,
                       const net::address &peer) {
    if (slot.stop_token().stop_requested()) {
        log_arrival(server, peer, {});
        return true;
    }
    return arrive_known(server, peer);
}

// The client has left the count: the line after the departure shows it
// without them.
void log_departure(const context &server) {
    server.log.line("-disconnect\n");
    server.users.log_count(server.log);
}

} // namespace

// Each wait for the client is a co_await: the conversation holds no thread
// while its client is silent or takes nothing, and is resumed on the
// poller's thread when it is ready; it moves to the work pool for what may
// wait (a name lookup, the count). Everything else runs on the thread it
// was resumed on.
// Its locals live in its frame for as long as the client is held: what
// needs more room (the log's lines, the name lookup, the count) is left to
// the functions it calls.
conversation_task serve_client(const context &server, client_on_line client) {
    connection_slots::slot &slot = client.connection;
    const net::socket &sock = slot.socket();
    client_waits::wait waiting(server.waits, sock);
    constexpr net::readiness readable = net::readiness::readable;
    constexpr net::readiness writable = net::readiness::writable;
    // Closed to make room before or during its arrival, it is still logged
    // as it came and went, and asked nothing. A name known from a moment ago
    // is logged on the accepting thread; a lookup, which may be slow, is
    // made on a thread of the pool.
    if (!slot.enter(slot_stage::arriving)) {
        log_arrival(server, client.peer, {});
    } else if (!arrive_known(server, client.peer)) {
        // Another connection's lookup of the same address is waited for
        // without a thread: its answer is then known from a moment ago.
        co_await server.names.lookup_ended(client.peer, slot.stop_token(), server.pool);
        if (!arrived_meanwhile(server, slot, client.peer)) {
            bool without_thread = false;
            co_await server.pool.thread_to_begin(without_thread);
            // No thread could be had for it: it is logged as it came and
            // went, with no name lookup (this thread must not wait for
            // one), and closed.
            if (without_thread) {
                log_arrival(server, client.peer, server.names.known(client.peer).view());
                std::move(client.user).leave();
                log_departure(server);
                co_return;
            }
            arrive(server, slot, client.peer);
        }
    }

    receiver in(sock);
    sender out(sock);
    // Made once the client has sent something: a client that keeps silent
    // after its prompt keeps only the above in its frame.
    std::unique_ptr<request> asked;
    // Left at the first step that finds the connection closed to make room
    // (it sends nothing more, and logs only what it received), or the
    // client gone.
    do {
        // How long the client takes is counted from its prompt.
        if (!slot.enter(slot_stage::served) || !slot.enter(slot_stage::waiting_for_client))
            break;
        // A prompt that cannot be sent fails the receive that follows it.
        out.send(protocol::name_prompt);
        while (!out.sent())
            out.waited(co_await waiting.until(writable, client_wait_ms));
        while (!in.arrived())
            in.waited(co_await waiting.until(readable, client_wait_ms));
        // A client that closes first is taken as one that sent an empty name
        // and no symbol; nothing came: closed to make room, or by the client.
        if (in.ended() && !slot.enter(slot_stage::served))
            break;

        asked = std::make_unique<request>();
        protocol::field_length length = take_length(server, in, "bytes");
        while (length && *length > 0 && !in.arrived())
            in.waited(co_await waiting.until(readable, client_wait_ms));
        // Only a name that arrived whole is asked a symbol for.
        if (std::string_view name = take_field(in, length); length && name.size() == *length) {
            log_name_field(server, name);
            asked->file_name.append(name);
            if (!slot.enter(slot_stage::waiting_for_client))
                break;
            out.send(protocol::symbol_prompt);
            while (!out.sent())
                out.waited(co_await waiting.until(writable, client_wait_ms));
        }

        // A symbol is answered even when fewer bytes came than its length
        // field said: its first byte is the symbol.
        while (!in.arrived())
            in.waited(co_await waiting.until(readable, client_wait_ms));
        length = take_length(server, in, "byte(s)");
        while (length && *length > 0 && !in.arrived())
            in.waited(co_await waiting.until(readable, client_wait_ms));
        std::string_view symbol = take_field(in, length);
        if (symbol.empty())
            break;
        log_symbol_field(server, symbol);
        // The count on a thread of the pool: the poller's thread, which may
        // have resumed this conversation, goes on with the others.
        co_await server.pool.thread();
        co_await count_in_turns(server, slot, client.peer, *asked, static_cast<uint8_t>(symbol[0]));
        bool answered = log_and_answer(server, asked->file_name, asked->counted, asked->answer);
        // The last word: a client gone by now has nothing more to miss.
        if (answered)
            out.send(asked->answer.view(), true);
        while (!out.sent())
            out.waited(co_await waiting.until(writable, client_wait_ms));
    } while (false);

    server.status.conversation_served();
    std::move(client.user).leave();
    log_departure(server);
    // Closing with unread input would send a reset, and the client may then
    // drop the answer before it has read it: what it still sends is read for
    // a while first.
    connection_slots::closing last = std::move(slot).leave();
    waiting.watch(last.socket());
    if (net::shut_down_sending(last.socket())) {
        for (int64_t until = os::clock_ms() + drain_ms; !drained(last.socket());) {
            int64_t left = until - os::clock_ms();
            if (left <= 0 ||
                co_await waiting.until(readable, static_cast<int>(left)) != wait_outcome::ready)
                break;
        }
    }
}

instance::~instance() {
    stop();
}

bool instance::end_conversations(int ms) {
    slots.shut_down_all();
    return live.wait_until_none(ms);
}

void instance::stop() {
    slots.shut_down_all();
    // A conversation that has left its slot drains its client for a moment
    // at most before its frame ends.
    live.wait_until_none();
    waits.stop();
    gate.stop();
    pool.stop();
}

} // namespace server
