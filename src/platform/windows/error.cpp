// Error words on Windows: Windows and Windows Sockets codes, which
// getaddrinfo's codes are too.
#include "error_words.h"

#include <windows.h>

#include <string>

namespace {

// The system's own words for a code, in one line, with the code itself.
std::string words(int error) {
    char text[256];
    DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' ||
                       text[len - 1] == '.'))
        len--;
    std::string code = "error " + std::to_string(error);
    if (len == 0)
        return code;
    return std::string(text, len) + " (" + code + ")";
}

} // namespace

const bool os::detail::system_codes_are_errno = false;

std::string os::detail::system_words(int code) {
    return words(code);
}

// getaddrinfo's codes are Winsock's.
std::string os::detail::resolver_words(int code) {
    return words(code);
}
