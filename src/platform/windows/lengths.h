// Inside the Windows platform files only.
#pragma once

#include <cstddef>

namespace os::windows {

// Winsock and ReadFile/WriteFile take lengths as int or DWORD: a longer
// buffer goes in parts of at most this.
constexpr size_t largest_part = 0x40000000;

inline int part_of(size_t len) {
    return static_cast<int>(len < largest_part ? len : largest_part);
}

} // namespace os::windows
