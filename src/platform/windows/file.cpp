// Regular files on Windows: opened and read with Win32 calls; no views.
#include "platform/file.h"

#include "lengths.h"

#include <windows.h>

using os::windows::part_of;

namespace os {

namespace {

std::error_code last_system_error() {
    return system_error(static_cast<int>(GetLastError()));
}

} // namespace

result<int64_t> file_size(cstring_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return last_system_error();
    return static_cast<int64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

void close_native(native_file f) {
    CloseHandle(reinterpret_cast<HANDLE>(f));
}

// Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all; the
// type check turns away devices (CON, NUL, COM1...) and pipes. Other
// processes may go on writing, renaming or deleting the file while it is
// counted.
namespace {

// The same file as the process's standard output or error, where the log
// may go, by volume and file index: a name cannot read the log back.
bool is_own_output(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION file;
    if (!GetFileInformationByHandle(h, &file))
        return false;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE out = GetStdHandle(which);
        BY_HANDLE_FILE_INFORMATION own;
        if (out != INVALID_HANDLE_VALUE && out != nullptr && GetFileType(out) == FILE_TYPE_DISK &&
            GetFileInformationByHandle(out, &own) &&
            own.dwVolumeSerialNumber == file.dwVolumeSerialNumber &&
            own.nFileIndexHigh == file.nFileIndexHigh && own.nFileIndexLow == file.nFileIndexLow)
            return true;
    }
    return false;
}

} // namespace

result<input_file> input_file::open_regular(cstring_view path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_system_error();
    input_file file(reinterpret_cast<native_file>(h), 0);
    LARGE_INTEGER bytes;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes) || is_own_output(h)) {
        return make_error_code(file_error::not_regular);
    }
    file.size_ = bytes.QuadPart;
    return file;
}

result<size_t> input_file::read(std::span<uint8_t> into) const {
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(f_.get()), into.data(),
                  static_cast<DWORD>(part_of(into.size())), &got, nullptr))
        return last_system_error();
    return size_t{got};
}

result<void> input_file::seek(int64_t offset) const {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(f_.get()), to, nullptr, FILE_BEGIN))
        return last_system_error();
    return {};
}

result<file_identity> input_file::identity() const {
    BY_HANDLE_FILE_INFORMATION file;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(f_.get()), &file))
        return last_system_error();
    return file_identity{file.dwVolumeSerialNumber,
                         static_cast<uint64_t>(file.nFileIndexHigh) << 32 | file.nFileIndexLow};
}

file_view::~file_view() {
    if (data_)
        UnmapViewOfFile(data_);
}

// Files are read with ReadFile here. A page of a view that cannot be read
// raises EXCEPTION_IN_PAGE_ERROR; 32-bit mingw has no __try to catch it in
// the counting thread, and a vectored handler would have to resume the thread
// elsewhere by rewriting its context, past frames it knows nothing of.
file_view input_file::map(int64_t, size_t) const {
    return {};
}

bool in_memory(std::span<const uint8_t>) {
    return true;
}

bool read_view(std::span<const uint8_t>, function_ref<void()> read) {
    read();
    return true;
}

} // namespace os
