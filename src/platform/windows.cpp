// The platform layer on Windows: Windows Sockets 2.2, C runtime threads,
// Win32 files and console.
#include "platform/platform.h"

// winsock2.h must come before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <malloc.h>
#include <memory>
#include <process.h>

namespace {

// Client threads hold a few small frames and small buffers.
constexpr unsigned client_thread_stack = 128 * 1024;

constexpr size_t vector_alignment = 64;

// Winsock takes lengths as int.
constexpr size_t largest_part = 0x40000000;

SOCKET to_socket(const net::socket &s) {
    return static_cast<SOCKET>(s.get());
}

int part_of(size_t len) {
    return static_cast<int>(len < largest_part ? len : largest_part);
}

net::address ipv4_address(const void *network_order) {
    net::address a;
    a.family = net::address::kind::ipv4;
    memcpy(a.bytes.data(), network_order, 4);
    return a;
}

} // namespace

namespace net {

void close_native(native_socket s) {
    closesocket(static_cast<SOCKET>(s));
}

bool start() {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc == 0)
        return true;
    // A failed start-up returns its reason instead of leaving it where
    // WSAGetLastError looks; put it there so the caller can report it.
    WSASetLastError(rc);
    return false;
}

int last_error() {
    return WSAGetLastError();
}

// Winsock's own words for a code, in one line, with the code itself.
std::string error_text(int error) {
    char text[256];
    DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' ||
                       text[len - 1] == '.'))
        len--;
    std::string code = "error " + std::to_string(error);
    if (len == 0)
        return code;
    return std::string(text, len) + " (" + code + ")";
}

socket tcp_socket() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return socket(s == INVALID_SOCKET ? invalid_native_socket : static_cast<native_socket>(s));
}

// Nothing to do here. Windows already lets a new listener bind while the old
// server's connections linger, and its SO_REUSEADDR means something else: any
// later socket that sets it may bind the same port and take connections away
// from a live server. SO_EXCLUSIVEADDRUSE would guard against that, but it
// also refuses the restart for as long as accepted connections of the old
// server are still winding down, which is the case this call is for.
void allow_address_reuse(const socket &) {}

bool bind_any_ipv4(const socket &s, uint16_t port) {
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_port = htons(port);
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(to_socket(s), reinterpret_cast<sockaddr *>(&local_addr), sizeof local_addr) == 0;
}

bool listen(const socket &s, int backlog) {
    return ::listen(to_socket(s), backlog) == 0;
}

namespace {
// Set once, before the first accept; 0 while there is no limit.
DWORD client_wait_ms = 0;
} // namespace

// Windows does not promise that accepted sockets inherit the listener's
// time-outs: each gets them as it is accepted.
void limit_waits(const socket &, int ms) {
    client_wait_ms = static_cast<DWORD>(ms);
}

accepted accept(const socket &listener) {
    sockaddr_in client_addr{};
    int client_addr_size = sizeof client_addr;
    SOCKET client = ::accept(to_socket(listener), reinterpret_cast<sockaddr *>(&client_addr),
                             &client_addr_size);
    if (client == INVALID_SOCKET)
        return {};
    if (client_wait_ms > 0) {
        const char *wait = reinterpret_cast<const char *>(&client_wait_ms);
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, wait, sizeof client_wait_ms);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, wait, sizeof client_wait_ms);
    }
    return {socket(static_cast<native_socket>(client)), ipv4_address(&client_addr.sin_addr.s_addr)};
}

// Readable with nothing to read is the end of the peer's data; a reset
// fails the peek. Bytes still unread hide a close behind them: the peer
// then counts as present.
bool peer_gone(const socket &sock) {
    SOCKET s = to_socket(sock);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1)
        return false;
    char byte;
    return ::recv(s, &byte, 1, MSG_PEEK) <= 0;
}

accept_failure sort_accept_error(int error) {
    switch (error) {
    // The connection was reset or given up before it could be accepted.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
    // Wine's word for a queued connection that was reset: a listening socket
    // that is not listening gives WSAEINVAL instead.
    case WSAENOTCONN:
    case WSAENETDOWN:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    // The wait itself was cut short; the listening socket is fine.
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
        return accept_failure::retry;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return accept_failure::back_off;
    default:
        return accept_failure::fatal;
    }
}

namespace {

// A call that ran out of time (see limit_waits) ends the connection both
// ways, so that every later call on it fails at once, as after a reset,
// instead of waiting its own full time again.
int unless_timed_out(SOCKET s, int n) {
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT) {
        shutdown(s, SD_BOTH);
        WSASetLastError(WSAETIMEDOUT);
    }
    return n;
}

} // namespace

long recv(const socket &s, std::span<char> into) {
    if (into.empty())
        return 0;
    int n =
        unless_timed_out(to_socket(s), ::recv(to_socket(s), into.data(), part_of(into.size()), 0));
    return n == SOCKET_ERROR ? -1 : n;
}

long recv_arrived(const socket &s, std::span<char> into) {
    if (into.empty())
        return 0;
    u_long arrived = 0;
    if (ioctlsocket(to_socket(s), FIONREAD, &arrived) != 0)
        return -1;
    if (arrived == 0)
        return 0;
    return recv(s, into.first(arrived < into.size() ? arrived : into.size()));
}

// Windows raises no signal for a send to a closed peer; the send just fails.
long send(const socket &s, std::string_view bytes) {
    int n = unless_timed_out(to_socket(s),
                             ::send(to_socket(s), bytes.data(), part_of(bytes.size()), 0));
    return n == SOCKET_ERROR ? -1 : n;
}

long send_last(const socket &s, std::string_view bytes) {
    return send(s, bytes);
}

void close_after_reply(socket sock, int drain_ms) {
    SOCKET s = to_socket(sock);
    // As on Linux: only unread input makes a close reset the connection, so a
    // client that sent no more than it was asked for is closed at once.
    u_long unread = 0;
    if (shutdown(s, SD_SEND) == 0 && ioctlsocket(s, FIONREAD, &unread) == 0 && unread > 0) {
        ULONGLONG start = GetTickCount64();
        char sink[4096];
        for (;;) {
            ULONGLONG spent = GetTickCount64() - start;
            if (spent >= static_cast<ULONGLONG>(drain_ms))
                break;
            long left = drain_ms - static_cast<long>(spent);
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(s, &readable);
            timeval wait{left / 1000, (left % 1000) * 1000};
            if (select(0, &readable, nullptr, nullptr, &wait) <= 0)
                break;
            if (::recv(s, sink, sizeof sink, 0) <= 0)
                break;
        }
    }
}

void shut_down(const socket &s) {
    shutdown(to_socket(s), SD_BOTH);
}

void host_name(const address &peer, std::span<char> out) {
    out[0] = '\0';
    bool ipv6 = peer.family == address::kind::ipv6;
    hostent *host = gethostbyaddr(reinterpret_cast<const char *>(peer.bytes.data()), ipv6 ? 16 : 4,
                                  ipv6 ? AF_INET6 : AF_INET);
    if (!host || !host->h_name)
        return;
    size_t len = strnlen(host->h_name, out.size() - 1);
    memcpy(out.data(), host->h_name, len);
    out[len] = '\0';
}

address_text to_text(const address &peer) {
    address_text t;
    in_addr addr;
    memcpy(&addr.s_addr, peer.bytes.data(), 4);
    const char *text = inet_ntoa(addr);
    size_t len = text ? strnlen(text, 15) : 0;
    memcpy(t.text, text ? text : "", len);
    t.text[len] = '\0';
    return t;
}

// ---- the client's side ----------------------------------------------------

namespace {

bool set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// A plain connect() may wait a long time for an unreachable host; the
// non-blocking form lets the caller's bound hold.
socket connect_one(const addrinfo *ai, ULONGLONG deadline, connect_failure *why) {
    using step = connect_failure::step;
    SOCKET raw = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (raw == INVALID_SOCKET) {
        *why = {step::create, WSAGetLastError()};
        return {};
    }
    socket sock(static_cast<native_socket>(raw));
    if (!set_blocking(raw, false)) {
        *why = {step::set_up, WSAGetLastError()};
        return {};
    }
    int saved = 0;
    if (connect(raw, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        saved = WSAGetLastError();
        if (saved == WSAEWOULDBLOCK) {
            ULONGLONG now = GetTickCount64();
            long left = now < deadline ? static_cast<long>(deadline - now) : 0;
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(raw, &writable);
            FD_SET(raw, &failed);
            timeval wait{left / 1000, (left % 1000) * 1000};
            int ready = select(0, nullptr, &writable, &failed, &wait);
            if (ready == 0) {
                *why = {step::time_out, 0};
                return {};
            }
            if (ready < 0) {
                saved = WSAGetLastError();
            } else {
                // Windows reports a refused connect in the exception set.
                int len = sizeof saved;
                if (getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&saved), &len) !=
                    0)
                    saved = WSAGetLastError();
            }
        }
    }
    if (saved != 0) {
        *why = {step::connect, saved};
        return {};
    }
    if (!set_blocking(raw, true)) {
        *why = {step::set_up, WSAGetLastError()};
        return {};
    }
    return sock;
}

struct addrinfo_deleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

} // namespace

socket connect_to(const char *host, uint16_t port, int wait_ms, connect_failure *why,
                  int *next_address) {
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        *why = {connect_failure::step::resolve, rc};
        return {};
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> list(found);
    // A name may resolve to an address the server does not listen on (::1
    // beside 127.0.0.1); the next address may still answer.
    int index = 0;
    const addrinfo *ai = list.get();
    for (; ai != nullptr && index < *next_address; ai = ai->ai_next)
        index++;
    *why = {connect_failure::step::connect, WSAECONNREFUSED}; // no address left to try
    for (; ai != nullptr; ai = ai->ai_next, index++) {
        if (socket s = connect_one(ai, deadline, why)) {
            *next_address = ai->ai_next ? index + 1 : -1;
            return s;
        }
    }
    return {};
}

// getaddrinfo's codes are Winsock's (WSAHOST_NOT_FOUND and the like).
std::string resolver_error_text(int error) {
    return error_text(error);
}

bool send_all(const socket &s, std::string_view bytes) {
    while (!bytes.empty()) {
        int n = ::send(to_socket(s), bytes.data(), part_of(bytes.size()), 0);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long recv_within(const socket &s, std::span<char> into, int wait_ms) {
    SOCKET sock = to_socket(s);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    int ready = select(0, &readable, nullptr, nullptr, wait_ms >= 0 ? &wait : nullptr);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return recv_timed_out;
    int n = ::recv(sock, into.data(), part_of(into.size()), 0);
    return n < 0 ? -1 : n;
}

// Windows services are started another way; nothing is ever handed over.
inherited_listener take_inherited_listener() {
    return {inherited_listener::state::none, {}};
}

// No service manager to tell anything: Windows services are started another way.
void notify_ready() {}

bool notify_wanted() {
    return false;
}

void notify(std::string_view) {}

int64_t watchdog_interval_ms() {
    return 0;
}

bool wait_for_client(const socket &listener, int ms) {
    SOCKET s = to_socket(listener);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &wait) != 0;
}

} // namespace net

namespace os {

namespace {

unsigned __stdcall run_plain(void *routine) {
    reinterpret_cast<void (*)()>(routine)();
    return 0;
}

} // namespace

// _beginthreadex rather than CreateThread: threads format text, take heap
// memory and set errno, so the C runtime sets up its per-thread data when
// the thread starts and frees it when it ends.
bool run_detached(void (*routine)()) {
    uintptr_t thread =
        _beginthreadex(nullptr, client_thread_stack, run_plain, reinterpret_cast<void *>(routine),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0)
        return false;
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

void sleep_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

int64_t clock_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

namespace {

void (*end_handler)() = nullptr;

// Runs on a thread of its own that the system starts for the event, so it
// may take the log's lock like any other thread.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        end_handler();
        // Not handled: the system's own handler, last in the list, ends the
        // process exactly as this event ends a program that has none.
        return FALSE;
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
// handles and the ctrl events need arranging.
void prepare_process(void (*on_end)()) {
    open_missing_standard_handles();
    end_handler = on_end;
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

// No journal on Windows.
bool out_is_journal() {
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

void *alloc_aligned(size_t size) {
    return _aligned_malloc(size, vector_alignment);
}

void free_aligned(void *p) {
    _aligned_free(p);
}

// Large pages need a privilege that a service does not hold by default.
void *alloc_huge(size_t size) {
    return alloc_aligned(size);
}

void free_huge(void *p) {
    free_aligned(p);
}

// A Windows thread's stack is freed when the thread ends.
void give_back_stack() {}

void give_back_heap() {
    _heapmin();
}

} // namespace os
