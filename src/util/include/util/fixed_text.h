// Text of a bounded size, kept without the heap: the one type for a short
// string whose largest size is known where it is made (a field, an answer
// line, a peer's address, text escaped for the log). It depends on nothing
// but the standard library, so that every part may use it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

template <size_t max_size> class fixed_text {
  public:
    static constexpr size_t capacity = max_size;

    fixed_text() = default;
    explicit fixed_text(std::string_view text) { append(text); }

    // Takes as much of part as fits; false when some of it was cut off, so
    // that a caller who must not lose bytes can tell.
    bool append(std::string_view part) {
        size_t n = std::min(part.size(), capacity - size_);
        std::copy_n(part.data(), n, bytes_.data() + size_);
        size_ += n;
        bytes_[size_] = '\0';
        return n == part.size();
    }

    // The free space after the text, for a call that writes into a buffer
    // (a receive, a formatter); commit then takes the n bytes it wrote there,
    // and never more than there was room for.
    std::span<char> room() { return std::span(bytes_).subspan(size_, capacity - size_); }
    void commit(size_t n) {
        size_ += std::min(n, capacity - size_);
        bytes_[size_] = '\0';
    }

    void clear() {
        size_ = 0;
        bytes_[0] = '\0';
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {bytes_.data(), size_}; }
    // For C interfaces: the text is always followed by a zero byte. A text
    // that holds a zero byte itself is read by them up to that byte.
    const char *c_str() const { return bytes_.data(); }

  private:
    std::array<char, capacity + 1> bytes_{}; // the last for the zero byte after a full text
    size_t size_ = 0;
};
