// What a platform call gives back: its value and the error that goes with
// it, together. An error names its category, which gives its message, so a
// resolver's code is never read as the system's.
#pragma once

#include <system_error>
#include <utility>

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

// value is meaningful only when there is no error.
template <class T> struct result {
    T value{};
    std::error_code error;

    explicit operator bool() const { return !error; }
};

// A call that gives back nothing but how it went.
template <> struct result<void> {
    std::error_code error;

    explicit operator bool() const { return !error; }
};

} // namespace os
