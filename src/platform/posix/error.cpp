// The error categories on POSIX systems: errno values, and getaddrinfo's
// codes, which are not errno values.
#include "platform/result.h"

#include <cstring>
#include <netdb.h>
#include <string>

namespace {

// std::error_category is the standard library's interface for a code's
// meaning: these derive from it because nothing else plugs into
// std::error_code.
class system_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "system"; }
    std::string message(int code) const override { return strerror(code); }
    // errno values are the generic ones, so std::errc compares with them.
    std::error_condition default_error_condition(int code) const noexcept override {
        return {code, std::generic_category()};
    }
};

class resolver_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "resolver"; }
    std::string message(int code) const override { return gai_strerror(code); }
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
