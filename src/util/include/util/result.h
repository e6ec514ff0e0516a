// What a call that can fail gives back: its value, or the error that says
// why there is none; never both. The error is a std::error_code unless the
// caller needs more than a code (a message quoting the user's own words,
// the step that failed). Reading the value of a failure ends the process
// with a message on standard error, in every build: a value read from
// nothing would otherwise go on as garbage. A success pays for it with one
// branch that goes the same way every time. No exceptions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

// What a result says of itself: a failure made from an empty error_code
// would read as success, so it carries this instead.
enum class result_error { failure_without_error = 1 };

template <> struct std::is_error_code_enum<result_error> : std::true_type {};

namespace result_detail {

class error_category final : public std::error_category {
  public:
    const char *name() const noexcept override { return "result"; }
    std::string message(int) const override { return "a failure was made without an error"; }
};

} // namespace result_detail

inline const std::error_category &result_category() {
    static const result_detail::error_category category;
    return category;
}

inline std::error_code make_error_code(result_error e) {
    return {static_cast<int>(e), result_category()};
}

template <class T, class E = std::error_code> class result;

namespace result_detail {

// Out of line and cold, so that a success's read of its value is a branch
// and no more. why is the failure's code where its error is one.
[[noreturn, gnu::cold, gnu::noinline]] inline void failure_read(const std::error_code *why) {
    if (why)
        std::fprintf(stderr, "the value of a failure was read: %s\n", why->message().c_str());
    else
        std::fputs("the value of a failure was read\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// An empty error_code made into a failure says something all the same.
inline void never_empty(std::error_code &error) {
    if (!error) [[unlikely]]
        error = result_error::failure_without_error;
}

// What makes the value of a result<T, E> (R): not a result, nor its error.
template <class U, class T, class E, class R>
concept makes_value =
    std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, R> &&
    !std::is_same_v<std::remove_cvref_t<U>, E>;

// What makes the error of R and could not make its value (T, or void).
template <class G, class T, class E, class R>
concept makes_error =
    std::is_constructible_v<E, G &&> && !std::is_same_v<std::remove_cvref_t<G>, R> &&
    (std::is_void_v<T> || !std::is_constructible_v<T, G &&>);

} // namespace result_detail

template <class T, class E> class [[nodiscard]] result {
    static_assert(!std::is_reference_v<T> && !std::is_void_v<E>);

  public:
    // A success holding value.
    template <result_detail::makes_value<T, E, result> U = T>
    result(U &&value) : held_(std::in_place_index<0>, std::forward<U>(value)) {}

    // A failure, from what makes an E (an error_code's enum, a message's
    // words) and no T. An empty error_code becomes
    // result_error::failure_without_error.
    template <result_detail::makes_error<T, E, result> G>
    result(G &&error) : held_(std::in_place_index<1>, std::forward<G>(error)) {
        if constexpr (std::is_same_v<E, std::error_code>)
            result_detail::never_empty(*std::get_if<1>(&held_));
    }

    explicit operator bool() const { return held_.index() == 0; }

    T &value() & { return *checked(); }
    const T &value() const & { return *checked(); }
    T &&value() && { return std::move(*checked()); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    T *operator->() { return checked(); }
    const T *operator->() const { return checked(); }

    // Why there is no value; an empty E on success.
    E error() const & { return held_.index() == 1 ? *std::get_if<1>(&held_) : E{}; }
    E error() && { return held_.index() == 1 ? std::move(*std::get_if<1>(&held_)) : E{}; }

  private:
    T *checked() {
        if (held_.index() != 0) [[unlikely]]
            failed_read();
        return std::get_if<0>(&held_);
    }
    const T *checked() const {
        if (held_.index() != 0) [[unlikely]]
            failed_read();
        return std::get_if<0>(&held_);
    }
    [[noreturn]] void failed_read() const {
        if constexpr (std::is_same_v<E, std::error_code>)
            result_detail::failure_read(std::get_if<1>(&held_));
        else
            result_detail::failure_read(nullptr);
    }

    std::variant<T, E> held_;
};

// A call that gives back nothing but how it went: success when made empty.
template <class E> class [[nodiscard]] result<void, E> {
  public:
    result() = default;
    template <result_detail::makes_error<void, E, result> G>
    result(G &&error) : error_(std::forward<G>(error)), failed_(true) {
        if constexpr (std::is_same_v<E, std::error_code>)
            result_detail::never_empty(error_);
    }

    explicit operator bool() const { return !failed_; }
    const E &error() const & { return error_; }
    E error() && { return std::move(error_); }

  private:
    E error_{};
    bool failed_ = false;
};
