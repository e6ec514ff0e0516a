// A zero-terminated string that someone else owns, for the calls that hand
// it to the system (a path to open): it keeps the promise of the zero byte
// in its type, where a string_view could not, and copies nothing.
#pragma once

#include "util/fixed_text.h"

#include <cstddef>
#include <string>
#include <string_view>

class cstring_view {
  public:
    // Implicit, so that a caller passes the string it has as it is.
    cstring_view(const char *text) : text_(text) {} // NOLINT(google-explicit-constructor)
    template <size_t max_size>
    cstring_view(const fixed_text<max_size> &text) // NOLINT(google-explicit-constructor)
        : text_(text.c_str()) {}
    cstring_view(const std::string &text) : text_(text.c_str()) {} // NOLINT
    cstring_view(std::nullptr_t) = delete;

    const char *c_str() const { return text_; }
    // Up to the first zero byte, as the system reads it.
    std::string_view view() const { return text_; }

  private:
    const char *text_;
};
