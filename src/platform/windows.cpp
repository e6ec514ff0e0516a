// The platform layer on Windows: Windows Sockets 2.2, C runtime threads,
// Win32 files and console.
#include "platform.h"

// winsock2.h must come before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <malloc.h>
#include <process.h>

namespace {

// Client threads hold a few small frames; their buffers live on the heap.
constexpr unsigned client_thread_stack = 128 * 1024;

constexpr size_t vector_alignment = 64;

SOCKET to_socket(net_socket sock) {
    return static_cast<SOCKET>(sock);
}

HANDLE to_handle(input_file file) {
    return reinterpret_cast<HANDLE>(file);
}

} // namespace

int net_start() {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc == 0)
        return 0;
    // A failed start-up returns its reason instead of leaving it where
    // WSAGetLastError looks; put it there so the caller can report it.
    WSASetLastError(rc);
    return -1;
}

void net_stop() {
    WSACleanup();
}

int net_last_error() {
    return WSAGetLastError();
}

net_socket net_tcp_socket() {
    SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    return sock == INVALID_SOCKET ? net_invalid_socket : static_cast<net_socket>(sock);
}

// Nothing to do here. Windows already lets a new listener bind while the old
// server's connections linger, and its SO_REUSEADDR means something else: any
// later socket that sets it may bind the same port and take connections away
// from a live server. SO_EXCLUSIVEADDRUSE would guard against that, but it
// also refuses the restart for as long as accepted connections of the old
// server are still winding down, which is the case this call is for.
void net_allow_address_reuse(net_socket) {}

int net_bind_any_ipv4(net_socket sock, uint16_t port) {
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_port = htons(port);
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(to_socket(sock), reinterpret_cast<sockaddr *>(&local_addr), sizeof local_addr) == 0
               ? 0
               : -1;
}

int net_listen(net_socket sock, int backlog) {
    return listen(to_socket(sock), backlog) == 0 ? 0 : -1;
}

namespace {
// Set once, before the first accept; 0 while there is no limit.
DWORD client_wait_ms = 0;
} // namespace

// Windows does not promise that accepted sockets inherit the listener's
// time-outs: each gets them as it is accepted.
void net_limit_waits(net_socket, int ms) {
    client_wait_ms = static_cast<DWORD>(ms);
}

net_socket net_accept(net_socket sock, uint8_t peer[4]) {
    sockaddr_in client_addr{};
    int client_addr_size = sizeof client_addr;
    SOCKET client =
        accept(to_socket(sock), reinterpret_cast<sockaddr *>(&client_addr), &client_addr_size);
    if (client == INVALID_SOCKET)
        return net_invalid_socket;
    memcpy(peer, &client_addr.sin_addr.s_addr, 4);
    if (client_wait_ms > 0) {
        const char *wait = reinterpret_cast<const char *>(&client_wait_ms);
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, wait, sizeof client_wait_ms);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, wait, sizeof client_wait_ms);
    }
    return static_cast<net_socket>(client);
}

// Readable with nothing to read is the end of the peer's data; a reset
// fails the peek. Bytes still unread hide a close behind them: the peer
// then counts as present.
bool net_peer_gone(net_socket sock) {
    SOCKET s = to_socket(sock);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1)
        return false;
    char byte;
    return recv(s, &byte, 1, MSG_PEEK) <= 0;
}

accept_failure net_sort_accept_error(int error) {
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
        return accept_retry;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return accept_back_off;
    default:
        return accept_fatal;
    }
}

namespace {

// A call that ran out of time (see net_limit_waits) ends the connection both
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

long net_recv(net_socket sock, char *buf, long len) {
    if (len < 0)
        return -1;
    if (len == 0)
        return 0;
    int n = unless_timed_out(to_socket(sock), recv(to_socket(sock), buf, static_cast<int>(len), 0));
    return n == SOCKET_ERROR ? -1 : n;
}

long net_recv_arrived(net_socket sock, char *buf, long len) {
    if (len <= 0)
        return len < 0 ? -1 : 0;
    u_long arrived = 0;
    if (ioctlsocket(to_socket(sock), FIONREAD, &arrived) != 0)
        return -1;
    if (arrived == 0)
        return 0;
    return net_recv(sock, buf,
                    arrived < static_cast<u_long>(len) ? static_cast<long>(arrived) : len);
}

// Windows raises no signal for a send to a closed peer; the send just fails.
long net_send(net_socket sock, const char *buf, long len) {
    if (len < 0)
        return -1;
    int n = unless_timed_out(to_socket(sock), send(to_socket(sock), buf, static_cast<int>(len), 0));
    return n == SOCKET_ERROR ? -1 : n;
}

long net_send_last(net_socket sock, const char *buf, long len) {
    return net_send(sock, buf, len);
}

void net_close(net_socket sock) {
    closesocket(to_socket(sock));
}

void net_close_after_reply(net_socket sock, int drain_ms) {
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
            if (recv(s, sink, sizeof sink, 0) <= 0)
                break;
        }
    }
    closesocket(s);
}

void net_peer_name(const uint8_t peer[4], char *out, size_t out_size) {
    out[0] = '\0';
    hostent *host = gethostbyaddr(reinterpret_cast<const char *>(peer), 4, AF_INET);
    if (!host || !host->h_name || out_size == 0)
        return;
    size_t len = strlen(host->h_name);
    if (len >= out_size)
        len = out_size - 1;
    memcpy(out, host->h_name, len);
    out[len] = '\0';
}

void net_dotted(const uint8_t peer[4], char *out) {
    in_addr addr;
    memcpy(&addr.s_addr, peer, 4);
    const char *text = inet_ntoa(addr);
    if (!text) {
        out[0] = '\0';
        return;
    }
    size_t len = strnlen(text, 15);
    memcpy(out, text, len);
    out[len] = '\0';
}

namespace {

unsigned __stdcall run_plain(void *routine) {
    reinterpret_cast<void (*)()>(routine)();
    return 0;
}

} // namespace

// _beginthreadex rather than CreateThread: threads format text, take heap
// memory and set errno, so the C runtime sets up its per-thread data when
// the thread starts and frees it when it ends.
bool thread_run_detached(void (*routine)()) {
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
void process_prepare(void (*on_end)()) {
    open_missing_standard_handles();
    end_handler = on_end;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The C runtime's own judgement, so that output is held exactly when its
// text-mode stdout would buffer it.
bool out_is_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}

// The log hands over bytes already translated to CR LF; they go to the
// handle as they are, past the C runtime's text mode.
int out_write(const char *buf, size_t len) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr)
        return -1;
    while (len > 0) {
        DWORD part = len < 0x40000000 ? static_cast<DWORD>(len) : 0x40000000;
        DWORD written = 0;
        if (!WriteFile(out, buf, part, &written, nullptr) || written == 0)
            return -1;
        buf += written;
        len -= written;
    }
    return 0;
}

// Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all; the
// type check turns away devices (CON, NUL, COM1...) and pipes. Other
// processes may go on writing, renaming or deleting the file while it is
// counted.
int file_open_read(const char *path, input_file *out, int64_t *size) {
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER bytes;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &bytes)) {
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    *size = bytes.QuadPart;
    *out = reinterpret_cast<input_file>(file);
    return 0;
}

long file_read(input_file file, void *buf, size_t len) {
    DWORD part = len < 0x40000000 ? static_cast<DWORD>(len) : 0x40000000;
    DWORD got = 0;
    return ReadFile(to_handle(file), buf, part, &got, nullptr) ? static_cast<long>(got) : -1;
}

void file_close(input_file file) {
    CloseHandle(to_handle(file));
}

void *memory_alloc_aligned(size_t size) {
    return _aligned_malloc(size, vector_alignment);
}

void memory_free_aligned(void *p) {
    _aligned_free(p);
}

// Large pages need a privilege that a service does not hold by default.
void *memory_alloc_huge(size_t size) {
    return memory_alloc_aligned(size);
}

void memory_free_huge(void *p, size_t) {
    memory_free_aligned(p);
}

// Windows services are started another way; nothing is ever handed over.
int net_inherited_listener(net_socket *) {
    return 0;
}

void service_ready() {}

// A Windows thread's stack is freed when the thread ends.
void memory_give_back_stack() {}

void memory_give_back_heap() {
    _heapmin();
}
