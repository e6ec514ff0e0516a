// A callable passed down a call, not kept: it refers to the caller's lambda
// and copies nothing, so that a count or a log call asks no allocation of
// it. It must not outlive the call it is passed to.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

template <class Signature> class function_ref;

template <class R, class... Args> class function_ref<R(Args...)> {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, function_ref> &&
             std::is_object_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, std::remove_reference_t<F> &, Args...>)
        // Implicit, so that a lambda is passed as it is written.
        function_ref(F &&f)
    noexcept // NOLINT(google-explicit-constructor)
        : callable_(const_cast<void *>(static_cast<const void *>(std::addressof(f)))),
          call_([](void *callable, Args... args) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F> *>(callable),
                                 std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

  private:
    void *callable_;
    R (*call_)(void *, Args...);
};
