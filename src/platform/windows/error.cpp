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
    struct mapped {
        int code;
        std::errc condition;
    };
    static constexpr mapped conditions[] = {
        {WSAEINTR, std::errc::interrupted},
        {WSAEWOULDBLOCK, std::errc::operation_would_block},
        {WSAEINPROGRESS, std::errc::operation_in_progress},
        {WSAECONNRESET, std::errc::connection_reset},
        {WSAECONNABORTED, std::errc::connection_aborted},
        {WSAETIMEDOUT, std::errc::timed_out},
        {WSAENOTCONN, std::errc::not_connected},
        {WSAENETDOWN, std::errc::network_down},
        {WSAENETRESET, std::errc::network_reset},
        {WSAEHOSTUNREACH, std::errc::host_unreachable},
        {WSAEMFILE, std::errc::too_many_files_open},
        {ERROR_TOO_MANY_OPEN_FILES, std::errc::too_many_files_open},
        {WSAENOBUFS, std::errc::no_buffer_space},
        {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory}, // WSA_NOT_ENOUGH_MEMORY too
        {ERROR_OUTOFMEMORY, std::errc::not_enough_memory},
        {ERROR_NO_SYSTEM_RESOURCES, std::errc::not_enough_memory},
    };
    for (const mapped &m : conditions)
        if (m.code == code)
            return static_cast<int>(m.condition);
    return 0;
}

std::string os::detail::system_words(int code) {
    return words(code);
}

// getaddrinfo's codes are Winsock's.
std::string os::detail::resolver_words(int code) {
    return words(code);
}
