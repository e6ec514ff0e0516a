// Inside the platform layer only: what each system's error.cpp gives the
// categories in error.cpp.
#pragma once

#include <string>

namespace os::detail {

// The system's words for a code, in one line without a full stop.
std::string system_words(int code);
std::string resolver_words(int code);

// The portable condition (a std::errc value) that a system code stands
// for, or 0 when it has none here. Where the system's codes are errno
// values that is the code itself; elsewhere only the codes that callers
// sort by condition are given one.
int portable_condition(int code);

} // namespace os::detail
