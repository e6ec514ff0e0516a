#include "length_field.h"

namespace {
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

int parse_length_field(const char *field) {
    const char *p = field;
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int value = 0;
    for (; is_digit(*p) && value < 100000; p++)
        value = value * 10 + (*p - '0');
    return negative ? -value : value;
}
