// Error words on Windows: Windows and Windows Sockets codes, which
// getaddrinfo's codes are too.
#include "error_words.h"

#include <winsock2.h>

#include <windows.h>

#include <system_error>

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

// Only the codes that callers sort by condition (the accept loop, a file
// that could not be opened): any other code compares equal to no std::errc,
// as before, so that no comparison elsewhere changes its meaning.
int os::detail::portable_condition(int code) {
    switch (code) {
    case WSAEINTR:
        return static_cast<int>(std::errc::interrupted);
    case WSAEWOULDBLOCK:
        return static_cast<int>(std::errc::operation_would_block);
    case WSAEINPROGRESS:
        return static_cast<int>(std::errc::operation_in_progress);
    case WSAECONNRESET:
        return static_cast<int>(std::errc::connection_reset);
    case WSAECONNABORTED:
        return static_cast<int>(std::errc::connection_aborted);
    case WSAETIMEDOUT:
        return static_cast<int>(std::errc::timed_out);
    case WSAENOTCONN:
        return static_cast<int>(std::errc::not_connected);
    case WSAENETDOWN:
        return static_cast<int>(std::errc::network_down);
    case WSAENETRESET:
        return static_cast<int>(std::errc::network_reset);
    case WSAEHOSTUNREACH:
        return static_cast<int>(std::errc::host_unreachable);
    case WSAEMFILE:
    case ERROR_TOO_MANY_OPEN_FILES:
        return static_cast<int>(std::errc::too_many_files_open);
    case WSAENOBUFS:
        return static_cast<int>(std::errc::no_buffer_space);
    case ERROR_NOT_ENOUGH_MEMORY: // WSA_NOT_ENOUGH_MEMORY too
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return static_cast<int>(std::errc::not_enough_memory);
    default:
        return 0;
    }
}

std::string os::detail::system_words(int code) {
    return words(code);
}

// getaddrinfo's codes are Winsock's.
std::string os::detail::resolver_words(int code) {
    return words(code);
}
