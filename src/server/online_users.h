// How many clients are between their acceptance and the end of their
// conversation, and the log line that shows it.
#pragma once

void users_join();
void users_leave();

// "N user on-line", or "No User on line" when there is nobody.
void log_online_count();
