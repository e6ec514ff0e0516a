// Regular files: opened for reading, read, and mapped as read-only views.
#pragma once

#include "platform/handle.h"
#include "platform/result.h"
#include "util/cstring_view.h"
#include "util/function_ref.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>

namespace os {

using native_file = intptr_t;
constexpr native_file invalid_native_file = -1;

void close_native(native_file f);

// A read-only view of part of a file, shared with the system's file cache:
// reading it copies nothing. Unmapped when it goes; moved, never copied.
class file_view {
  public:
    file_view() = default;
    file_view(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    file_view(file_view &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    file_view &operator=(file_view &&other) noexcept {
        if (this != &other) {
            file_view gone(std::move(*this));
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    file_view(const file_view &) = delete;
    file_view &operator=(const file_view &) = delete;
    ~file_view();

    explicit operator bool() const { return data_ != nullptr; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

  private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// Why a name that opened is still no file to read: the system has no code
// that says so.
enum class file_error { not_regular = 1 };
const std::error_category &file_category();
inline std::error_code make_error_code(file_error e) {
    return {static_cast<int>(e), file_category()};
}

// Which file a handle reaches, told apart from every other file: the device
// and inode on Linux, the volume's serial number and the file index on
// Windows. A name opened again may reach another file (replaced, renamed
// over): only this says whether it does. Linux gives a deleted file's inode
// number to the next file made, so its birth time is part of it there (0
// where the filesystem keeps none); Windows' file index holds a count of its
// reuses.
struct file_identity {
    uint64_t volume = 0;
    uint64_t index = 0;
    int64_t born_ns = 0;
    friend bool operator==(const file_identity &, const file_identity &) = default;
};

// A regular file open for reading its bytes (no translation): closed when it
// goes, moved but never copied.
class input_file {
  public:
    input_file() = default;
    input_file(native_file f, int64_t size) : f_(f), size_(size) {}

    // Opens path if it names a regular file. Refuses all else: directories,
    // devices, sockets, and pipes, whose writer could hold a count for ever,
    // and through which the server could read its own log. Refuses too the
    // files of the kernel's pseudo-filesystems (proc, sysfs, debugfs and the
    // like), which say size 0 and may give without end or at great cost, and
    // the process's own standard output and error, where its log may be.
    // Never waits for a writer. What is refused so fails with
    // file_error::not_regular, whatever the system's own code for it.
    static result<input_file> open_regular(cstring_view path);

    explicit operator bool() const { return static_cast<bool>(f_); }
    // The size at opening: the file may grow or shrink while it is read.
    int64_t size() const { return size_; }
    // The bytes read, 0 at the end.
    result<size_t> read(std::span<uint8_t> into) const;
    // The next read begins offset bytes from the file's start.
    result<void> seek(int64_t offset) const;
    result<file_identity> identity() const;
    // Maps size bytes from offset (a multiple of view_alignment), to be read
    // from start to end once. An empty view when it cannot be mapped, and
    // always where a page that cannot be read would end the process: the
    // caller reads the file instead.
    file_view map(int64_t offset, size_t size) const;

  private:
    handle::unique<native_file, invalid_native_file, close_native> f_;
    int64_t size_ = 0;
};

// The size of the file path names, as it is now, without opening it. Only
// a guess at what an open will find.
result<int64_t> file_size(cstring_view path);

// True for an error that says the process or the system ran short of
// descriptors or memory, not that the file is missing or forbidden. The
// same conditions on every system.
bool out_of_resources(std::error_code error);

// The largest view a count should hold at once: a view's page tables are
// memory of the process's own until it goes, and a 32-bit address space has
// room for few large views. A multiple of view_alignment.
constexpr size_t view_limit() {
    // A 32-bit process keeps its address space for threads and buffers.
    return sizeof(void *) >= 8 ? 64 * 1024 * 1024 : 8 * 1024 * 1024;
}
// Where a view may begin: offsets into the file are multiples of this.
constexpr int64_t view_alignment = 64 * 1024;

// True when every page of part (at most 4 MiB of a view) is in memory
// already: reading it waits for no disk.
bool in_memory(std::span<const uint8_t> part);

// Runs read over part of a view. A page of it that cannot be read (the file
// was cut short under it, or the disk failed) stops read there and gives
// false, for this thread and this part only: read must hold nothing that
// needs undoing (no locks, no allocations) and its results are then void.
bool read_view(std::span<const uint8_t> part, function_ref<void()> read);

} // namespace os

template <> struct std::is_error_code_enum<os::file_error> : std::true_type {};
