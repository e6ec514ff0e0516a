// The command line of charcount. Pure: no I/O, so every rule can be tested
// from a table without a server.
#pragma once

#include "protocol/protocol.h"
#include "symbol/symbol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

constexpr int default_port = 666;
constexpr const char *default_host = "127.0.0.1";

// A name goes out in one field.
constexpr size_t max_file_name = protocol::max_field;

enum class client_action { count, help, version };

// A SYMBOL operand: the byte it stands for, and the word as the user wrote
// it, which the output repeats.
struct symbol_arg {
    const char *text;
    uint8_t byte;
};

struct client_args {
    client_action action = client_action::count;
    std::string host = default_host; // an IPv6 address without its brackets
    int port = default_port;
    long long timeout_ms = 0; // 0: wait for the answer as long as it takes
    const char *file = nullptr;
    std::vector<symbol_arg> symbols;
};

// argv as main() gets it, GNU style: options may come anywhere before "--",
// and long ones may be shortened while they stay unambiguous. The result
// points into argv. Not for two threads at once: getopt_long keeps its place
// in globals.
parsed<client_args> parse_args(int argc, const char *const *argv);

// Whether the server takes FILE relative to its working directory: neither a
// POSIX nor a Windows absolute path, since the server's system is unknown.
bool is_relative_name(const char *file);

// What --help prints.
extern const char usage_text[];

} // namespace client
