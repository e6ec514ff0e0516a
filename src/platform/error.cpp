// The error categories of result.h; their words come from each system's
// error.cpp.
#include "error_words.h"

#include "platform/result.h"

namespace {

// std::error_category is the standard library's interface for a code's
// meaning: these derive from it because nothing else plugs into
// std::error_code.
class system_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "system"; }
    std::string message(int code) const override { return os::detail::system_words(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        if (os::detail::system_codes_are_errno)
            return {code, std::generic_category()};
        return {code, *this};
    }
};

class resolver_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "resolver"; }
    std::string message(int code) const override { return os::detail::resolver_words(code); }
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
