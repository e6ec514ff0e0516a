// Inside the platform layer only: what each system's error.cpp gives the
// categories in error.cpp.
#pragma once

#include <string>

namespace os::detail {

// The system's words for a code, in one line without a full stop.
std::string system_words(int code);
std::string resolver_words(int code);

// True where the system's codes are errno values, which std::errc names.
extern const bool system_codes_are_errno;

} // namespace os::detail
