// The errors of platform calls. An error names its category, which gives
// its message, so a resolver's code is never read as the system's.
#pragma once

#include "util/result.h"

#include <system_error>

namespace os {

// The system's own error codes: errno values on POSIX systems, Windows and
// Windows Sockets codes on Windows. Messages are the system's words, in one
// line without a full stop (Windows adds the code itself).
const std::error_category &system_category();

// The resolver's codes (getaddrinfo's).
const std::error_category &resolver_category();

inline std::error_code system_error(int code) {
    return {code, system_category()};
}

// Every platform call that can fail returns a result (util/result.h) whose
// error is a std::error_code.
using ::result;

} // namespace os
