// The process: how it ends, its limits, and its standard output and error.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace os {

// Makes a broken connection harmless to the process, raises the open-file
// limit as far as allowed, and arranges that an interrupt, hang-up or
// termination request calls on_end() before the process ends the way that
// request would have ended it. A termination request (SIGTERM, a service
// manager's way to stop) first asks on_stop, when given: true means the
// process stops by itself, and the request ends nothing; a second request,
// or an interrupt, then ends it as before. Standard input, output and error
// that the process was started without are opened on the null device, so
// that no socket can take their place and be written the log. Call once,
// first, before any other thread or any socket exists.
void prepare_process(std::function<void()> on_end, std::function<bool()> on_stop = {});

bool out_is_terminal();

// How many descriptors the process may hold at once, sockets and files
// together, as prepare_process left the limit; a large number where no such
// table bounds them.
int64_t open_file_limit();

// True when standard output is the journal's stream: JOURNAL_STREAM, set by
// the service manager, names its device and inode. Lines written there may
// begin with a syslog priority.
bool out_is_journal();

// The same for standard error: under systemd both are usually one stream.
bool err_is_journal();

// Writes all of bytes to standard output; false on failure.
bool out_write(std::string_view bytes);

// Writes all of bytes to standard error; false on failure.
bool err_write(std::string_view bytes);

} // namespace os
