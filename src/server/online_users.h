// How many clients are between their acceptance and the end of their
// conversation, and the log line that shows it.
#pragma once

#include <cstdint>

void users_join();
void users_leave();
int32_t users_on_line();

// "N user on-line", or "No User on line" when there is nobody.
void log_online_count();
