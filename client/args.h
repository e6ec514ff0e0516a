// The command line of charcount. Pure: no I/O, so every rule can be tested
// from a table without a server.
#pragma once

#include "protocol/protocol.h"

#include <cstddef>
#include <vector>

constexpr int default_port = 666;
constexpr const char *default_host = "127.0.0.1";

// A name goes out in one field.
constexpr size_t max_file_name = protocol::max_field;

enum client_action { action_count, action_help, action_version };

struct client_args {
    client_action action;
    const char *host;
    int port;
    long long timeout_ms; // 0: wait for the answer as long as it takes
    const char *file;
    std::vector<const char *> symbols; // as the user wrote them, already checked
};

constexpr int args_ok = 0;
constexpr int args_err = -1;

// Fills *out from argv, GNU style: options may come anywhere before "--",
// and long ones may be shortened while they stay unambiguous. On args_err
// the reason is in err. Not for two threads at once: getopt_long keeps its
// place in globals.
int parse_args(int argc, const char *const *argv, client_args *out, char *err, size_t err_size);

// One SYMBOL argument to its byte: a single byte stands for itself; anything
// longer must be one of \n \r \t \0 \\ \xHH.
int parse_symbol(const char *text, unsigned char *out, char *err, size_t err_size);

// Whether the server takes FILE relative to its working directory: neither a
// POSIX nor a Windows absolute path, since the server's system is unknown.
bool is_relative_name(const char *file);

// What --help prints.
extern const char usage_text[];
