// One question to a charcountd server over a connected socket: wait for the
// file name prompt, send the name, wait for the symbol prompt, send the
// symbol, read the answer line until the server closes.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <string_view>

enum class ask_outcome {
    answered, // count is the answer
    refused,  // text is the server's own line, exactly as sent (with its LF)
    failed,   // text says what went wrong with the network or the server
};

struct ask_result {
    ask_outcome outcome;
    uint64_t count;
    std::string text;
};

// deadline: an os::clock_ms() value, or -1 to wait as long as it takes.
ask_result ask_count(const net::socket &s, std::string_view file, uint8_t symbol, int64_t deadline);
