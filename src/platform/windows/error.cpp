// The error categories on Windows: Windows and Windows Sockets codes, which
// getaddrinfo's codes are too.
#include "platform/result.h"

#include <windows.h>

#include <string>

namespace {

// The system's own words for a code, in one line, with the code itself.
std::string system_words(int error) {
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

// std::error_category is the standard library's interface for a code's
// meaning: these derive from it because nothing else plugs into
// std::error_code.
class system_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "system"; }
    std::string message(int code) const override { return system_words(code); }
};

class resolver_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "resolver"; }
    std::string message(int code) const override { return system_words(code); }
};

} // namespace

const std::error_category &os::system_category() {
    static const system_errors category;
    return category;
}

const std::error_category &os::resolver_category() {
    static const resolver_errors category;
    return category;
}
