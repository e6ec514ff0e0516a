// Regular files on Windows: opened and read with Win32 calls; no views.
#include "platform/file.h"

#include "lengths.h"

#include <windows.h>

using os::windows::part_of;

namespace os {

int64_t file_size(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
        return -1;
    return static_cast<int64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

int last_file_error() {
    return static_cast<int>(GetLastError());
}

bool out_of_resources(int error) {
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_OUTOFMEMORY || error == ERROR_NO_SYSTEM_RESOURCES;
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

input_file input_file::open_regular(const char *path) {
    HANDLE h =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    input_file file(reinterpret_cast<native_file>(h), 0);
    LARGE_INTEGER bytes;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes) || is_own_output(h)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    file.size_ = bytes.QuadPart;
    return file;
}

long input_file::read(std::span<uint8_t> into) const {
    DWORD got = 0;
    return ReadFile(reinterpret_cast<HANDLE>(f_.get()), into.data(),
                    static_cast<DWORD>(part_of(into.size())), &got, nullptr)
               ? static_cast<long>(got)
               : -1;
}

file_view::~file_view() {
    if (data_)
        UnmapViewOfFile(data_);
}

size_t view_limit() {
    // A 32-bit process keeps its address space for threads and buffers.
    return sizeof(void *) >= 8 ? 64 * 1024 * 1024 : 8 * 1024 * 1024;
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

bool detail::read_guarded(std::span<const uint8_t>, void (*call)(void *), void *context) {
    call(context);
    return true;
}

} // namespace os
