// The process on Windows: console events that end it, its standard handles.
#include "platform/process.h"

#include "lengths.h"

#include <windows.h>

#include <cstdio>
#include <io.h>

using os::windows::part_of;

namespace os {

namespace {

// Never destroyed: an end signal may come while the process ends.
std::function<void()> *end_handler = nullptr;

// Runs on a thread of its own that the system starts for the event, so it
// may take the log's lock like any other thread.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        (*end_handler)();
        // Not handled: the system's own handler, last in the list, ends the
        // process exactly as this event ends a program that has none.
        return FALSE;
    case CTRL_LOGOFF_EVENT:
        // Only a service sees it, whenever any user logs off: a service
        // outlives its users, and the system's handler would end it.
        return TRUE;
    default:
        return FALSE;
    }
}

// A standard handle that the process was started without, or that names no
// open object, is replaced by the null device before any socket exists:
// handle values are reused, and a socket must never take the place of the
// log's output. What remains valid stays valid for the life of the process,
// since nothing here closes it.
void open_missing_standard_handles() {
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD std_handle : which) {
        HANDLE h = GetStdHandle(std_handle);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            SetLastError(NO_ERROR);
            if (GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR)
                continue;
        }
        HANDLE null_device =
            CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        SetStdHandle(std_handle, null_device);
    }
}

} // namespace

// A broken connection already just fails the send on Windows, and neither
// sockets nor file handles have a per-process limit to raise: the standard
// handles and the ctrl events need arranging. A console has no termination
// request to stop by: a service is stopped by its manager
// (service_control), so on_stop is never asked here.
void prepare_process(std::function<void()> on_end, std::function<bool()>) {
    open_missing_standard_handles();
    end_handler = new std::function<void()>(std::move(on_end));
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The C runtime's own judgement, so that output is held exactly when its
// text-mode stdout would buffer it.
bool out_is_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}

// Sockets and files are handles, bounded by memory rather than a table.
int64_t open_file_limit() {
    return INT64_MAX;
}

// No journal on Windows.
bool out_is_journal() {
    return false;
}

bool err_is_journal() {
    return false;
}

namespace {

bool write_all(DWORD which, std::string_view bytes) {
    HANDLE out = GetStdHandle(which);
    if (out == INVALID_HANDLE_VALUE || out == nullptr)
        return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), static_cast<DWORD>(part_of(bytes.size())), &written,
                       nullptr) ||
            written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

} // namespace

// The log hands over bytes already translated to CR LF; they go to the
// handle as they are, past the C runtime's text mode.
bool out_write(std::string_view bytes) {
    return write_all(STD_OUTPUT_HANDLE, bytes);
}

bool err_write(std::string_view bytes) {
    return write_all(STD_ERROR_HANDLE, bytes);
}

} // namespace os
