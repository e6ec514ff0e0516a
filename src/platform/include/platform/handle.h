// Move-only ownership of a system handle, for sockets and files alike.
#pragma once

#include <utility>

namespace handle {

// A system handle of its own: closed by close_native when it goes, moved but
// never copied. Sockets and files are both intptr_t underneath; their close
// functions make them distinct types, so neither can be closed as the other.
template <class native, native invalid, void (*close_native)(native)> class unique {
  public:
    unique() = default;
    explicit unique(native h) : h_(h) {}
    unique(unique &&other) noexcept : h_(other.release()) {}
    unique &operator=(unique &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique(const unique &) = delete;
    unique &operator=(const unique &) = delete;
    ~unique() { reset(); }

    explicit operator bool() const { return h_ != invalid; }
    native get() const { return h_; }
    native release() { return std::exchange(h_, invalid); }
    void reset(native h = invalid) {
        if (h_ != invalid)
            close_native(h_);
        h_ = h;
    }

  private:
    native h_ = invalid;
};

} // namespace handle
