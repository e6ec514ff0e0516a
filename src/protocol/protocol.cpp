#include "protocol/protocol.h"

#include <algorithm>
#include <charconv>
#include <span>

namespace protocol {

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

field_length parse_length_field(std::string_view field) {
    field = field.substr(0, field.find('\0'));
    size_t at = 0;
    while (at < field.size() && is_space(field[at]))
        at++;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-'))
        negative = field[at++] == '-';
    size_t value = 0;
    for (; at < field.size() && is_digit(field[at]) && value < 100000; at++)
        value = value * 10 + static_cast<size_t>(field[at] - '0');
    if (negative && value != 0)
        return length_refused::negative;
    return value;
}

field make_field(std::string_view value) {
    value = value.substr(0, max_field);
    const char length[length_field_size] = {static_cast<char>('0' + value.size() / 10),
                                            static_cast<char>('0' + value.size() % 10)};
    field f{std::string_view(length, sizeof length)};
    f.append(value);
    return f;
}

answer_line make_answer(uint64_t count) {
    answer_line line(answer_start);
    std::span<char> room = line.room();
    auto [end, ec] = std::to_chars(room.data(), room.data() + room.size(), count);
    line.commit(static_cast<size_t>(end - room.data()));
    line.append("\n");
    return line;
}

answer_line make_refusal(refusal why, std::string_view file_name) {
    answer_line line(why == refusal::cannot_open ? cannot_open_start : cannot_read_start);
    line.append(file_name.substr(0, max_field));
    line.append("!\n");
    return line;
}

reply read_reply(std::string_view sent) {
    if (sent.empty())
        return {reply_kind::nothing, 0};
    size_t line_end = sent.find('\n');
    if (line_end == std::string_view::npos)
        return {reply_kind::cut_short, 0};
    if (line_end != sent.size() - 1)
        return {reply_kind::extra_lines, 0};
    if (!sent.starts_with(answer_start))
        return {reply_kind::refused, 0};
    std::string_view digits = sent.substr(answer_start.size(), line_end - answer_start.size());
    uint64_t count = 0;
    // Digits only: from_chars alone would take a leading minus sign.
    bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (!all_digits || ec != std::errc() || end != digits.data() + digits.size())
        return {reply_kind::malformed, 0};
    return {reply_kind::count, count};
}

} // namespace protocol
