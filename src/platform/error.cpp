// The error categories of result.h and file.h, whose words come from each
// system's error.cpp, and the sorting of errors that reads the same on
// every system.
#include "error_words.h"

#include "platform/file.h"
#include "platform/result.h"

#include <algorithm>
#include <string>

namespace {

// std::error_category is the standard library's interface for a code's
// meaning: these derive from it because nothing else plugs into
// std::error_code.
class system_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "system"; }
    std::string message(int code) const override { return os::detail::system_words(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        // 0 is success on every system, as the generic category's 0 is.
        if (code == 0)
            return {0, std::generic_category()};
        if (int condition = os::detail::portable_condition(code))
            return {condition, std::generic_category()};
        return {code, *this};
    }
};

class file_errors final : public std::error_category {
  public:
    const char *name() const noexcept override { return "file"; }
    std::string message(int code) const override {
        switch (static_cast<os::file_error>(code)) {
        case os::file_error::not_regular:
            return "not a regular file";
        }
        return "file error " + std::to_string(code);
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

const std::error_category &os::file_category() {
    static const file_errors category;
    return category;
}

// Written over portable conditions, so that it reads the same on every
// system: each system's category says which of its codes are which.
bool os::out_of_resources(std::error_code error) {
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == std::errc::not_enough_memory;
}
