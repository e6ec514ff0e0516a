#include "symbol/symbol.h"

namespace client {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

parsed<uint8_t> parse_symbol(std::string_view text) {
    if (text.size() == 1)
        return static_cast<uint8_t>(text[0]);
    if (text.size() == 2 && text[0] == '\\') {
        switch (text[1]) {
        case 'n':
            return uint8_t{'\n'};
        case 'r':
            return uint8_t{'\r'};
        case 't':
            return uint8_t{'\t'};
        case '0':
            return uint8_t{0};
        case '\\':
            return uint8_t{'\\'};
        }
    }
    if (text.size() == 4 && text[0] == '\\' && text[1] == 'x' && hex_digit(text[2]) >= 0 &&
        hex_digit(text[3]) >= 0)
        return static_cast<uint8_t>(hex_digit(text[2]) * 16 + hex_digit(text[3]));
    return "invalid symbol '" + std::string(text) +
           "': expected one byte, or one of \\n \\r \\t \\0 \\\\ \\xHH";
}

} // namespace client
