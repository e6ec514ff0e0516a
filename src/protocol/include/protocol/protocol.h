// What a server and its client say to each other, byte for byte: the two
// prompts, the length field before the name and before the symbol, and the
// one line that answers. The server, the client, the tests' helpers, the
// fuzzers and the bench all speak it from here.
#pragma once

#include "util/fixed_text.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace protocol {

namespace detail {
constexpr char name_prompt[] = "Enter filename up to 1024 bytes\r\n";
constexpr char symbol_prompt[] = "Enter symbol for counting\r\n";
} // namespace detail

// Both prompts go out with the zero byte that ends them, so that byte is
// part of each view.
constexpr std::string_view name_prompt{detail::name_prompt, sizeof detail::name_prompt};
constexpr std::string_view symbol_prompt{detail::symbol_prompt, sizeof detail::symbol_prompt};

// The length field has two decimal characters, so no field is longer than
// 99 bytes, whatever the name prompt says.
constexpr size_t length_field_size = 2;
constexpr size_t max_field = 99;

// Why a length field gives no length to receive. (0 is no refusal: what a
// length's error() is.)
enum class length_refused { negative = 1 };

using field_length = result<size_t, length_refused>;

// Reads a length field the way the C library's atoi does: leading white
// space, one optional sign, digits up to the first non-digit; no digits mean
// 0. Reading stops at a zero byte. A negative length asks for nothing that
// could ever arrive, and is refused.
field_length parse_length_field(std::string_view field);

// A field as a client sends it: its length field, then its bytes, so that
// one send carries both. At most max_field bytes of value are taken.
using field = fixed_text<length_field_size + max_field>;
field make_field(std::string_view value);

// The answer the server sends before it closes: "Answer:N" or one of its
// refusals, naming the file (at most max_field bytes), each ending in LF.
using answer_line = fixed_text<64 + max_field>;

enum class refusal { cannot_open, cannot_read };

constexpr std::string_view answer_start = "Answer:";
constexpr std::string_view cannot_open_start = "(Server)Can't open ";
constexpr std::string_view cannot_read_start = "(Server)Can't read ";

answer_line make_answer(uint64_t count);
answer_line make_refusal(refusal why, std::string_view file_name);

// What a client makes of everything the server sent up to its close.
enum class reply_kind {
    count,       // "Answer:N" and N fits in 64 bits
    refused,     // one line of the server's own words, such as a refusal
    nothing,     // closed without a byte
    cut_short,   // no LF at the end
    extra_lines, // more than one line
    malformed,   // "Answer:" followed by something other than a count
};

struct reply {
    reply_kind kind;
    uint64_t count;
};

reply read_reply(std::string_view sent);

} // namespace protocol
