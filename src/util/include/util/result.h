// What a call that can fail gives back: its value, or the error that says
// why there is none; never both. The error is a std::error_code unless the
// caller needs more than a code (a message quoting the user's own words,
// the step that failed). Reading the value of a failure is caught by an
// assertion: in debug builds it stops the program there, in release builds
// it costs nothing. No exceptions.
#pragma once

#include <cassert>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

template <class T, class E = std::error_code> class result;

namespace result_detail {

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
    // words) and no T. An error_code given as a failure must say something.
    template <result_detail::makes_error<T, E, result> G>
    result(G &&error) : held_(std::in_place_index<1>, std::forward<G>(error)) {
        if constexpr (std::is_same_v<E, std::error_code>)
            assert(*std::get_if<1>(&held_) && "a failure needs an error");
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
        assert(held_.index() == 0 && "the value of a failure was read");
        return std::get_if<0>(&held_);
    }
    const T *checked() const {
        assert(held_.index() == 0 && "the value of a failure was read");
        return std::get_if<0>(&held_);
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
            assert(error_ && "a failure needs an error");
    }

    explicit operator bool() const { return !failed_; }
    const E &error() const & { return error_; }
    E error() && { return std::move(error_); }

  private:
    E error_{};
    bool failed_ = false;
};
