// How a user writes one byte on a command line: the client, and the bench
// tools that must read the same word the same way, share this and nothing
// else of the client.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace client {

// A value, or the reason there is none, in words for the user: they quote
// what the user wrote, which no error code could carry.
template <class T> using parsed = result<T, std::string>;

// One SYMBOL argument to its byte: a single byte stands for itself; anything
// longer must be one of \n \r \t \0 \\ \xHH.
parsed<uint8_t> parse_symbol(std::string_view text);

} // namespace client
