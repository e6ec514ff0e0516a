// Text of a bounded size, kept without the heap: the one type for a short
// string whose largest size is known where it is made (a field, an answer
// line, a name for a message). It depends on nothing but the standard
// library, so that parts other than the protocol's can use it too.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace protocol {

// bytes and size are public so that code written before these members can
// still read them; write them only through append and commit, which keep
// size within capacity and a zero byte after the text.
template <size_t max_size> struct fixed_text {
    static constexpr size_t capacity = max_size;

    std::array<char, capacity + 1> bytes{}; // the last for the zero byte after a full text
    size_t size = 0;

    fixed_text() = default;
    explicit fixed_text(std::string_view text) { append(text); }

    // Takes as much of part as fits; false when some of it was cut off, so
    // that a caller who must not lose bytes can tell.
    bool append(std::string_view part) {
        size_t n = std::min(part.size(), capacity - size);
        std::copy_n(part.data(), n, bytes.data() + size);
        size += n;
        bytes[size] = '\0';
        return n == part.size();
    }

    // The free space after the text, for a call that writes into a buffer
    // (a receive, a formatter); commit then takes the n bytes it wrote there.
    std::span<char> room() { return std::span(bytes).subspan(size, capacity - size); }
    void commit(size_t n) {
        size += std::min(n, capacity - size);
        bytes[size] = '\0';
    }

    std::string_view view() const { return {bytes.data(), size}; }
    // For C interfaces: the text is always followed by a zero byte.
    const char *c_str() const { return bytes.data(); }
};

} // namespace protocol
