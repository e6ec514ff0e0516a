// Counts one byte value in a file read as a text stream.
#pragma once

#include "count/route_choice.h"
#include "util/cstring_view.h"
#include "util/function_ref.h"
#include "util/result.h"

#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>

namespace count {

// Why a count gave no number: the codes of the count's own category.
// abandoned: nobody waits for the count any more; it was cut short.
enum class failure { cannot_open = 1, cannot_read, abandoned };
const std::error_category &category();
inline std::error_code make_error_code(failure why) {
    return {static_cast<int>(why), category()};
}

} // namespace count

template <> struct std::is_error_code_enum<count::failure> : std::true_type {};

namespace count {

// The count, or why there is none: a failure code, or, when the
// file could not be opened for want of descriptors or memory, the system's
// own code, which counts as cannot_read (failure_of).
using outcome = result<uint64_t>;

// The kind of a failed count's error.
failure failure_of(std::error_code error);

// Files below this size are small: a count reads one in a single block on
// its thread's stack (small enough for a client thread's), and soon has it
// counted.
constexpr int64_t small_file_size = 16 * 1024;

// Asked about every tenth of a second while a count goes on: false when
// nobody waits for it any more.
using still_wanted = function_ref<bool()>;

// Opens path, a regular file, and counts symbol in what a text-mode stream
// delivers. A read that fails part-way gives cannot_read, and a count that
// nobody waits for any more gives abandoned: never the count of part of the
// file. A file that cannot be opened for want of descriptors or memory is
// cannot_read too, and fails with the system's error: it may well be there.
outcome in_file(cstring_view path, uint8_t symbol, still_wanted watch);

// What a count's look at its caller says. pause is taken only by a
// file_count (below); release_file by it and by the overloads that take a
// file_back.
enum class watch_says {
    go_on,
    stop,         // nobody waits for the count any more: abandoned
    release_file, // give the file up for a while, and the block or view with it
    pause,        // stop for a while, keeping the file and the place in it
};

// As above, with a watch that may also ask the count to give up its file for
// a while, so that a count kept waiting does not hold a file meanwhile.
// release_file: the count closes its file and frees its block or view; then
// file_back() waits until it may hold a file again: false means nobody waits
// for the count any more (abandoned). On true the file is opened again by its
// name and counted on from where it stopped, up to its size at the first
// opening, so the count is the one it would have been without the pause. A
// name that no longer opens, or now reaches another file, or one shorter
// than where the count stopped, gives cannot_read. Files below
// small_file_size are counted at once and keep their file.
outcome in_file(cstring_view path, uint8_t symbol, function_ref<watch_says()> watch,
                function_ref<bool()> file_back);

// As above, with files from 64 MiB whose start is in memory counted by the
// route routes chooses (route_choice.h), and measured for it when it asks.
// The overloads above read such files.
outcome in_file(cstring_view path, uint8_t symbol, function_ref<watch_says()> watch,
                function_ref<bool()> file_back, route_choice &routes);

struct job_state;

// A count that its caller drives stretch by stretch, so that between two
// stretches the caller may wait for its turn again without holding the
// thread that counts: count_on counts until the count is whole or the watch
// asks it to pause or to give its file up; take_back opens a file given up
// again. Counts as in_file with route_choice does, and fails as it
// does: open gives cannot_open (or the system's error when short of
// descriptors or memory); count_on gives cannot_read, or abandoned when the
// watch says stop. Move-only; an empty one (made by default) counts nothing.
class file_count {
  public:
    file_count();
    file_count(file_count &&) noexcept;
    file_count &operator=(file_count &&) noexcept;
    ~file_count();

    static result<file_count> open(cstring_view path, uint8_t symbol, route_choice &routes);

    enum class stands {
        whole,    // count() is the answer
        paused,   // the file and the place in it kept: count_on goes on
        released, // the file closed: take_back, then count_on goes on
    };
    result<stands> count_on(function_ref<watch_says()> watch);

    // Opens the file given up again and stands where the count stopped: it
    // must be the file counted so far and still hold what the count has yet
    // to read there, else cannot_read.
    result<void> take_back();

    uint64_t count() const;

    // False for an empty one.
    explicit operator bool() const { return state_ != nullptr; }

  private:
    explicit file_count(std::unique_ptr<job_state> state);
    std::unique_ptr<job_state> state_;
};

} // namespace count
