#include "client/conversation.h"

#include "platform/thread.h"
#include "protocol/protocol.h"
#include "util/fixed_text.h"

#include <cstdio>

namespace client {

namespace {

// Longer than any line the server sends: "Answer:" with 20 digits, or the
// open-error text around a 99-byte name.
constexpr size_t answer_max = 1024;

int wait_left(int64_t deadline) {
    if (deadline < 0)
        return -1;
    int64_t left = deadline - os::clock_ms();
    if (left <= 0)
        return 0;
    return left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

void append_escaped(std::string &out, unsigned char c) {
    if (c == '\r') {
        out += "\\r";
    } else if (c == '\n') {
        out += "\\n";
    } else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
    }
}

// Makes received bytes readable in a one-line message.
std::string quotable_excerpt(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (out.size() + 8 >= 256)
            break;
        if (c == '\\' || c == '"') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            append_escaped(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

// The length of the UTF-8 character at the start of bytes, or 0 when it is
// not one or is a C1 control (U+0080 to U+009F), which some terminals obey.
size_t utf8_character(std::string_view bytes) {
    auto lead = static_cast<unsigned char>(bytes[0]);
    size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || bytes.size() < length)
        return 0;
    for (size_t i = 1; i < length; i++)
        if ((static_cast<unsigned char>(bytes[i]) & 0xc0) != 0x80)
            return 0;
    // Overlong forms (which could hide a C1 control from the check below)
    // and code points past U+10FFFF.
    auto second = static_cast<unsigned char>(bytes[1]);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second >= 0x90))
        return 0;
    if (lead == 0xc2 && second < 0xa0)
        return 0;
    return length;
}

ask_result failure(std::string why) {
    return {ask_outcome::failed, 0, std::move(why)};
}

// How one step of the conversation went: through, or to the end of the
// conversation, with the result that ask_count then returns.
using step_result = result<void, ask_result>;

// What went wrong with a receive: the system's words for it.
std::string receive_failed(std::error_code error) {
    return "receive failed: " + error.message();
}

// Reads the prompt byte by byte as it arrives and stops at the first byte that
// differs, so a peer that says something else and then waits is caught at once.
step_result expect_prompt(const net::socket &s, std::string_view prompt, const char *what,
                          int64_t deadline) {
    fixed_text<64> got;
    while (got.size() < prompt.size()) {
        os::result<size_t> n =
            net::recv_within(s, got.room().first(prompt.size() - got.size()), wait_left(deadline));
        if (n.error() == std::errc::timed_out)
            return failure(std::string("timed out waiting for the ") + what + " prompt");
        if (!n)
            return failure(receive_failed(n.error()));
        if (*n == 0) {
            ask_result closed = failure(std::string("connection closed ") +
                                        (got.size() == 0 ? "before" : "in the middle of") +
                                        " the " + what + " prompt");
            if (got.size() == 0 && prompt == protocol::name_prompt)
                closed.outcome = ask_outcome::unserved;
            return closed;
        }
        got.commit(*n);
        if (got.view() != prompt.substr(0, got.size()))
            return failure(std::string("unexpected reply instead of the ") + what + " prompt: \"" +
                           quotable_excerpt(got.view()) + "\"");
    }
    return {};
}

// The length field and its bytes go out in one send: the server takes the
// field from one receive, and a name only when one receive brings all of it.
step_result send_field(const net::socket &s, std::string_view value) {
    if (value.size() > protocol::max_field)
        return failure("field longer than 99 bytes");
    if (os::result<void> sent = net::send_all(s, protocol::make_field(value).view()); !sent)
        return failure("send failed: " + sent.error().message());
    return {};
}

// The answer is complete only when the server closes: read to the close.
ask_result read_answer(const net::socket &s, int64_t deadline) {
    fixed_text<answer_max> answer;
    for (;;) {
        if (answer.room().empty())
            return failure("answer longer than " + std::to_string(answer.capacity) + " bytes");
        os::result<size_t> n = net::recv_within(s, answer.room(), wait_left(deadline));
        if (n.error() == std::errc::timed_out)
            return failure("timed out waiting for the answer");
        if (!n)
            return failure(receive_failed(n.error()));
        if (*n == 0)
            break;
        answer.commit(*n);
    }
    std::string_view sent = answer.view();
    protocol::reply reply = protocol::read_reply(sent);
    switch (reply.kind) {
    case protocol::reply_kind::count:
        return {ask_outcome::answered, reply.count, {}};
    case protocol::reply_kind::refused:
        return {ask_outcome::refused, 0, std::string(sent)};
    case protocol::reply_kind::nothing:
        return failure("connection closed without an answer");
    case protocol::reply_kind::cut_short:
        return failure("answer cut short: \"" + quotable_excerpt(sent) + "\"");
    case protocol::reply_kind::extra_lines:
        return failure("more than one line in the answer: \"" + quotable_excerpt(sent) + "\"");
    case protocol::reply_kind::malformed:
        break;
    }
    return failure("malformed answer: \"" + quotable_excerpt(sent) + "\"");
}

// A prompt that stops half-way must not hold the client for ever.
int64_t prompt_deadline(int64_t deadline) {
    int64_t bound = os::clock_ms() + prompt_wait_ms;
    return deadline >= 0 && deadline < bound ? deadline : bound;
}

} // namespace

std::string terminal_safe(std::string_view line) {
    std::string out;
    bool ends_line = line.ends_with('\n');
    if (ends_line)
        line.remove_suffix(1);
    while (!line.empty()) {
        auto c = static_cast<unsigned char>(line[0]);
        size_t taken = 1;
        if (c >= 0x20 && c < 0x7f)
            out += line[0];
        else if (c == '\t')
            out += "\\t";
        else if (size_t length = c >= 0x80 ? utf8_character(line) : 0; length > 0)
            out.append(line.substr(0, taken = length));
        else
            append_escaped(out, c);
        line.remove_prefix(taken);
    }
    if (ends_line)
        out += '\n';
    return out;
}

ask_result ask_count(const net::socket &s, std::string_view file, uint8_t symbol,
                     int64_t deadline) {
    char symbol_byte = static_cast<char>(symbol);
    // Each step is taken only when the one before went through.
    step_result step =
        expect_prompt(s, protocol::name_prompt, "file name", prompt_deadline(deadline));
    if (step)
        step = send_field(s, file);
    if (step)
        step = expect_prompt(s, protocol::symbol_prompt, "symbol", prompt_deadline(deadline));
    if (step)
        step = send_field(s, {&symbol_byte, 1});
    return step ? read_answer(s, deadline) : std::move(step).error();
}

} // namespace client
