// The two-character decimal length that precedes each field a client sends.
#pragma once

// Reads a zero-terminated field the way the C library's atoi does: leading
// white space, one optional sign, digits up to the first non-digit; no digits
// mean 0. Only the first two characters can ever be present.
int parse_length_field(const char *field);
