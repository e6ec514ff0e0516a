// What the server and the client need from the operating system, and
// nothing more. One implementation per platform (posix.cpp, windows.cpp);
// CMake picks one. Every call that a signal can interrupt is retried inside
// the layer. It knows sockets, files and threads, not what is said over them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

namespace net {

// Wide enough for a POSIX descriptor and for a Windows SOCKET alike.
using native_socket = intptr_t;
constexpr native_socket invalid_native_socket = -1;

void close_native(native_socket s);

// A socket of its own: closed when it goes, moved but never copied.
using socket = handle::unique<native_socket, invalid_native_socket, close_native>;

// A peer's address. IPv6 peers come only through a listener that a service
// manager handed over; IPv4 peers of such a listener are IPv4 addresses here.
struct address {
    enum class kind : uint8_t { none, ipv4, ipv6 };
    kind family = kind::none;
    std::array<uint8_t, 16> bytes{}; // network byte order; IPv4 in the first 4
    friend bool operator==(const address &, const address &) = default;
};

// An address as people write it: dotted decimal for IPv4, hex groups with
// the longest run of zeros shortened to :: for IPv6.
struct address_text {
    char text[46];
    const char *c_str() const { return text; }
};
address_text to_text(const address &peer);

// The peer's registered host name into out, zero-terminated and cut to fit;
// "" when it has none (never the number). May wait for a resolver.
void host_name(const address &peer, std::span<char> out);

// Brings the socket layer up; false when it cannot be, last_error() tells why.
bool start();

// The socket layer's last error code (errno, or the Winsock code).
int last_error();

// An error code in the system's own words: a line, without a full stop.
std::string error_text(int error);

// ---- the server's side ----------------------------------------------------

socket tcp_socket();

// Lets a restarted server bind while old connections linger, without letting
// a second live server share the port.
void allow_address_reuse(const socket &s);

bool bind_any_ipv4(const socket &s, uint16_t port);
bool listen(const socket &s, int backlog);

struct accepted {
    socket sock; // empty when accept failed: last_error() tells why
    address peer;
};
accepted accept(const socket &listener);

enum class accept_failure {
    retry,    // the failed connection is gone; accept again at once
    back_off, // out of descriptors or memory; accept again after a pause
    fatal,    // the listening socket itself is broken
};
accept_failure sort_accept_error(int error);

// Every receive and send on the connections accepted from listener from now
// on waits at most ms; one that runs out of time ends the connection both
// ways, so that every later call on it fails at once, as after a reset.
void limit_waits(const socket &listener, int ms);

// The listening socket that a service manager handed over (systemd's socket
// activation: LISTEN_PID names this process, LISTEN_FDS one descriptor from
// 3 on). The variables are removed either way, so that nothing started later
// takes them for its own.
struct inherited_listener {
    enum class state {
        none,     // nothing was handed over; the server makes its own
        usable,   // sock is ready to accept clients
        unusable, // last_error() tells why it cannot serve
    };
    state what;
    socket sock;
};
inherited_listener take_inherited_listener();

// Tells a service manager that waits for it (NOTIFY_SOCKET) that clients are
// being accepted; does nothing when none waits. A lost notice is not the
// server's to handle: the manager gives up on it by its own time-out.
void notify_ready();

// True when a service manager waits for notices (NOTIFY_SOCKET names one).
bool notify_wanted();

// Sends one notice ("STATUS=...", "WATCHDOG=1") to that manager, as
// notify_ready does.
void notify(std::string_view notice);

// How often the manager wants to hear WATCHDOG=1 at the latest
// (WATCHDOG_USEC, for this process by WATCHDOG_PID when set), in ms; 0 when
// it does not.
int64_t watchdog_interval_ms();

// Waits up to ms for a client to accept (or an error that accept will
// tell); false when none came in time.
bool wait_for_client(const socket &listener, int ms);

// True when the peer has closed its side of the connection or reset it:
// nothing it sends can arrive any more. Never waits.
bool peer_gone(const socket &s);

// One receive: > 0 bytes arrived, 0 the peer closed (or into is empty), -1
// failed.
long recv(const socket &s, std::span<char> into);

// A receive that never waits: what has arrived, up to into's size; 0 when
// nothing has (or the peer closed), -1 failed.
long recv_arrived(const socket &s, std::span<char> into);

// One send; never raises a signal when the peer is gone. Result as recv.
long send(const socket &s, std::string_view bytes);

// The last send before closing, as send, except that the bytes may wait to
// leave with the close, in one packet with it.
long send_last(const socket &s, std::string_view bytes);

// Ends the connection both ways without closing the socket, from any
// thread: a receive or send that waits on it on another thread returns at
// once, as after the peer closed. The caller keeps the socket open until
// then, so that its descriptor is not another connection's.
void shut_down(const socket &s);

// Closes a connection whose peer may still be sending: shuts down the sending
// side, then reads and discards what still arrives for at most drain_ms
// before closing. Closing with unread input would send a reset, and a peer
// may then drop the answer before it has read it.
void close_after_reply(socket s, int drain_ms);

// ---- the client's side ----------------------------------------------------

// Where connecting failed, with the error's code: the resolver's own for
// resolve (resolver_error_text() reads it), the system's for the others
// (error_text()), resolve_system included.
struct connect_failure {
    enum class step { resolve, resolve_system, create, set_up, connect, time_out };
    step where;
    int error;
};

// Resolves host and connects to one of its addresses within wait_ms; the
// socket is then blocking. An empty socket on failure, with *why set.
// *next_address: on entry, the index of the first address to try (0: the
// first the resolver gives); on success, the index of the address after the
// one connected, or -1 when there is none, for a caller that the server at
// this address turns away to try the next.
socket connect_to(const char *host, uint16_t port, int wait_ms, connect_failure *why,
                  int *next_address);

std::string resolver_error_text(int error);

// Sends all of bytes; false on failure, last_error() tells why.
bool send_all(const socket &s, std::string_view bytes);

// Waits up to wait_ms (-1: no limit) for bytes, then receives into.
// > 0 bytes, 0 the peer closed, recv_timed_out, or -1 failed (last_error()).
constexpr long recv_timed_out = -2;
long recv_within(const socket &s, std::span<char> into, int wait_ms);

} // namespace net

namespace os {

// ---- threads and time ------------------------------------------------------

// Runs routine on a detached thread of its own, with a stack of 128 KiB:
// client threads keep their buffers small. False when no thread can be had.
bool run_detached(void (*routine)());

void sleep_ms(int ms);

// Milliseconds from a steady clock: only differences mean anything.
int64_t clock_ms();

// ---- the process -----------------------------------------------------------

// Makes a broken connection harmless to the process, raises the open-file
// limit as far as allowed, and arranges that an interrupt, hang-up or
// termination request calls on_end() before the process ends the way that
// request would have ended it. Standard input, output and error that the
// process was started without are opened on the null device, so that no
// socket can take their place and be written the log. Call once, first,
// before any other thread or any socket exists.
void prepare_process(void (*on_end)());

bool out_is_terminal();

// How many descriptors the process may hold at once, sockets and files
// together, as prepare_process left the limit; a large number where no such
// table bounds them.
int64_t open_file_limit();

// True when standard output is the journal's stream: JOURNAL_STREAM, set by
// the service manager, names its device and inode. Lines written there may
// begin with a syslog priority.
bool out_is_journal();

// Writes all of bytes to standard output; false on failure.
bool out_write(std::string_view bytes);

// Writes all of bytes to standard error; false on failure.
bool err_write(std::string_view bytes);

// ---- files -----------------------------------------------------------------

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

// A regular file open for reading its bytes (no translation): closed when it
// goes, moved but never copied.
class input_file {
  public:
    input_file() = default;
    input_file(native_file f, int64_t size) : f_(f), size_(size) {}

    // Opens path (zero-terminated) if it names a regular file. Refuses all
    // else: directories, devices, sockets, and pipes, whose writer could hold
    // a count for ever, and through which the server could read its own log.
    // Refuses too the files of the kernel's pseudo-filesystems (proc, sysfs,
    // debugfs and the like), which say size 0 and may give without end or
    // at great cost, and the process's own standard output and error, where
    // its log may be. Never waits for a writer. An empty input_file on
    // failure: last_file_error() tells why.
    static input_file open_regular(const char *path);

    explicit operator bool() const { return static_cast<bool>(f_); }
    // The size at opening: the file may grow or shrink while it is read.
    int64_t size() const { return size_; }
    // > 0 bytes read, 0 at the end, -1 on a read error.
    long read(std::span<uint8_t> into) const;
    // Maps size bytes from offset (a multiple of view_alignment), to be read
    // from start to end once. An empty view when it cannot be mapped, and
    // always where a page that cannot be read would end the process: the
    // caller reads the file instead.
    file_view map(int64_t offset, size_t size) const;

  private:
    handle::unique<native_file, invalid_native_file, close_native> f_;
    int64_t size_ = 0;
};

// The size of the file path names, as it is now, without opening it; -1
// when it cannot be had. Only a guess at what an open will find.
int64_t file_size(const char *path);

// Why the last file call on this thread failed (errno, or the Windows code).
int last_file_error();

// True for an error that says the process or the system ran short of
// descriptors or memory, not that the file is missing or forbidden.
bool out_of_resources(int error);

// The largest view a count should hold at once: a view's page tables are
// memory of the process's own until it goes, and a 32-bit address space has
// room for few large views. A multiple of view_alignment.
size_t view_limit();
// Where a view may begin: offsets into the file are multiples of this.
constexpr int64_t view_alignment = 64 * 1024;

// True when every page of part (at most 4 MiB of a view) is in memory
// already: reading it waits for no disk.
bool in_memory(std::span<const uint8_t> part);

// Runs read over part of a view. A page of it that cannot be read (the file
// was cut short under it, or the disk failed) stops read there and gives
// false, for this thread and this part only: read must hold nothing that
// needs undoing (no locks, no allocations) and its results are then void.
template <class reader> bool read_view(std::span<const uint8_t> part, reader &&read);

// ---- memory ----------------------------------------------------------------

// Gives back to the system what the allocator keeps of freed memory.
void give_back_heap();

// For a thread about to end: gives back the pages of its stack that it
// touched, where the C library keeps stacks of ended threads for later ones.
void give_back_stack();

// Heap memory aligned for the widest vector loads; nullptr when there is none.
void *alloc_aligned(size_t size);
void free_aligned(void *p);

// Owns a block from alloc_aligned.
struct aligned_deleter {
    void operator()(void *p) const { free_aligned(p); }
};

// A block of up to 2 MiB aligned for the widest vector loads, which the
// system may back with one huge page where it offers them on request (Linux:
// transparent huge pages): one page fault instead of one per 4 KiB, and one
// TLB entry for the copy into it and the count over it. Holds up to 2 MiB
// while allocated. nullptr when there is none.
void *alloc_huge(size_t size);
void free_huge(void *p);

struct huge_deleter {
    void operator()(void *p) const { free_huge(p); }
};

} // namespace os

namespace os::detail {
// read_view's half in the platform file: runs call(context) with a page
// fault in part recovered from.
bool read_guarded(std::span<const uint8_t> part, void (*call)(void *), void *context);
} // namespace os::detail

template <class reader> bool os::read_view(std::span<const uint8_t> part, reader &&read) {
    return detail::read_guarded(
        part, [](void *r) { (*static_cast<std::remove_reference_t<reader> *>(r))(); },
        static_cast<void *>(&read));
}
