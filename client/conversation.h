// One question to a charcountd server over a connected socket: wait for the
// file name prompt, send the name, wait for the symbol prompt, send the
// symbol, read the answer line until the server closes.
#pragma once

#include "net.h"

#include <cstddef>

constexpr int ask_ok = 0;
constexpr int ask_refused = 1; // the server answered with its own error text
constexpr int ask_failed = -1; // network or protocol failure

// Milliseconds on a clock that never jumps, for deadlines.
long long clock_ms();

// deadline: a clock_ms() value, or -1 to wait as long as it takes.
// ask_ok: *count is the answer.
// ask_refused: text holds the server's line exactly as sent (with its LF).
// ask_failed: text holds what went wrong.
// text_len is the length of text, which is also zero-terminated.
int ask_count(net_socket s, const char *file, unsigned char symbol, long long deadline,
              unsigned long long *count, char *text, size_t text_size, size_t *text_len);
