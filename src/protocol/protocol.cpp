#include "protocol/protocol.h"

#include <algorithm>
#include <charconv>

namespace protocol {

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

template <size_t capacity> void append(fixed_text<capacity> &text, std::string_view part) {
    size_t n = std::min(part.size(), capacity - text.size);
    std::copy_n(part.data(), n, text.bytes.data() + text.size);
    text.size += n;
}

} // namespace

int parse_length_field(std::string_view field) {
    field = field.substr(0, field.find('\0'));
    size_t at = 0;
    while (at < field.size() && is_space(field[at]))
        at++;
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-'))
        negative = field[at++] == '-';
    int value = 0;
    for (; at < field.size() && is_digit(field[at]) && value < 100000; at++)
        value = value * 10 + (field[at] - '0');
    return negative ? -value : value;
}

field make_field(std::string_view value) {
    value = value.substr(0, max_field);
    field f;
    f.bytes[0] = static_cast<char>('0' + value.size() / 10);
    f.bytes[1] = static_cast<char>('0' + value.size() % 10);
    f.size = length_field_size;
    append(f, value);
    return f;
}

answer_line make_answer(uint64_t count) {
    answer_line line;
    append(line, answer_start);
    auto [end, ec] =
        std::to_chars(line.bytes.data() + line.size, line.bytes.data() + line.bytes.size(), count);
    line.size = static_cast<size_t>(end - line.bytes.data());
    append(line, "\n");
    return line;
}

answer_line make_refusal(refusal why, std::string_view file_name) {
    answer_line line;
    append(line, why == refusal::cannot_open ? cannot_open_start : cannot_read_start);
    append(line, file_name.substr(0, max_field));
    append(line, "!\n");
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
