// One question to a charcountd server over a connected socket: wait for the
// file name prompt, send the name, wait for the symbol prompt, send the
// symbol, read the answer line until the server closes.
#pragma once

#include "platform/net.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace client {

enum class ask_outcome {
    answered, // count is the answer
    refused,  // text is the server's own line, exactly as sent (with its LF)
    failed,   // text says what went wrong with the network or the server
    // Closed before a byte of the first prompt: a server that does not
    // serve this address (one of a name's several); text says so.
    unserved,
};

struct ask_result {
    ask_outcome outcome;
    uint64_t count;
    std::string text;
};

// deadline: an os::clock_ms() value, or -1 to wait as long as it takes. Each
// prompt must come within prompt_wait_ms as well: a server sends them at
// once, and only the answer waits for the count.
constexpr int prompt_wait_ms = 10000;
ask_result ask_count(const net::socket &s, std::string_view file, uint8_t symbol, int64_t deadline);

// The server's own words made safe for a terminal: control bytes, and bytes
// that are not part of a UTF-8 character, become \r, \t or \xHH; the line's
// last LF stays as it is.
std::string terminal_safe(std::string_view line);

} // namespace client
