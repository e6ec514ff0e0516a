// What the server needs from the operating system, and nothing more.
// One implementation per platform (posix.cpp, windows.cpp); CMake picks one.
// Every call that can be interrupted by a signal is retried inside the layer.
#pragma once

#include <cstddef>
#include <cstdint>

// Wide enough for a POSIX descriptor and for a Windows SOCKET alike.
using net_socket = intptr_t;
constexpr net_socket net_invalid_socket = -1;

// ---- network ---------------------------------------------------------------

// Brings the socket layer up; 0 on success. net_last_error() tells why not.
int net_start();
void net_stop();

// The socket layer's last error code (errno, or the Winsock code).
int net_last_error();

net_socket net_tcp_socket();

// Lets a restarted server bind while old connections linger, without letting
// a second live server share the port.
void net_allow_address_reuse(net_socket sock);

// 0 on success, -1 on failure.
int net_bind_any_ipv4(net_socket sock, uint16_t port);
int net_listen(net_socket sock, int backlog);

// The peer's IPv4 address goes to peer[4] in network byte order.
net_socket net_accept(net_socket sock, uint8_t peer[4]);

// An accepted connection and the IPv4 address of its peer.
struct net_connection {
    net_socket sock;
    uint8_t peer[4];
};

enum accept_failure {
    accept_retry,    // the failed connection is gone; accept again at once
    accept_back_off, // out of descriptors or memory; accept again after a pause
    accept_fatal,    // the listening socket itself is broken
};
accept_failure net_sort_accept_error(int error);

// Every receive and send on the connections accepted from listener from now
// on waits at most ms, then fails as if the connection had been reset.
void net_limit_waits(net_socket listener, int ms);

// True when the peer has closed its side of the connection or reset it:
// nothing it sends can arrive any more. Never waits.
bool net_peer_gone(net_socket sock);

// One receive: > 0 bytes arrived, 0 the peer closed (or len is 0), -1 failed.
// A negative len reads nothing and fails.
long net_recv(net_socket sock, char *buf, long len);

// A receive that never waits: what has arrived, up to len; 0 when nothing
// has (or the peer closed), -1 failed.
long net_recv_arrived(net_socket sock, char *buf, long len);

// One send; never raises a signal when the peer is gone. Result as net_recv.
long net_send(net_socket sock, const char *buf, long len);

// The last send before closing, as net_send, except that the bytes may wait
// to leave with the close, in one packet with it.
long net_send_last(net_socket sock, const char *buf, long len);

void net_close(net_socket sock);

// Closes a connection whose peer may still be sending: shuts down the sending
// side, then reads and discards what still arrives for at most drain_ms
// before closing. Closing with unread input would send a reset, and a peer
// may then drop the answer before it has read it.
void net_close_after_reply(net_socket sock, int drain_ms);

// The peer's registered host name, or "" when it has none (never the number).
void net_peer_name(const uint8_t peer[4], char *out, size_t out_size);

// Dotted decimal form of the address; out holds at least 16 bytes.
void net_dotted(const uint8_t peer[4], char *out);

// ---- threads and time ------------------------------------------------------

// Runs routine on a detached thread of its own, with a stack of 128 KiB:
// client threads keep their buffers on the heap. False when no thread can be
// had.
bool thread_run_detached(void (*routine)());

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
void process_prepare(void (*on_end)());

// ---- standard output -------------------------------------------------------

bool out_is_terminal();

// Writes all of buf to standard output; 0 on success, -1 on failure.
int out_write(const char *buf, size_t len);

// ---- files -----------------------------------------------------------------

using input_file = intptr_t;

// Opens a regular file for reading its bytes (no translation). Refuses all
// else: directories, devices, sockets, and pipes, whose writer could hold a
// count for ever, and through which the server could read its own log.
// Never waits for a writer. *size is the file's size at opening. 0 on
// success, -1 on failure.
int file_open_read(const char *path, input_file *out, int64_t *size);

// > 0 bytes read, 0 at the end, -1 on a read error.
long file_read(input_file file, void *buf, size_t len);

void file_close(input_file file);

// Gives back to the system what the allocator keeps of freed memory.
void memory_give_back_heap();

// For a thread about to end: gives back the pages of its stack that it
// touched, where the C library keeps stacks of ended threads for later ones.
void memory_give_back_stack();

// Heap memory aligned for the widest vector loads; nullptr when there is none.
void *memory_alloc_aligned(size_t size);
void memory_free_aligned(void *p);

// size bytes (at most 2 MiB) aligned for the widest vector loads, which the
// system may back with one huge page where it offers them on request (Linux:
// transparent huge pages): one page fault instead of one per 4 KiB, and one
// TLB entry for the copy into it and the count over it. Holds up to 2 MiB
// while allocated. nullptr when there is none.
void *memory_alloc_huge(size_t size);
void memory_free_huge(void *p, size_t size);

// ---- started by a service manager -----------------------------------------

// The listening socket that a service manager handed over (systemd's socket
// activation: LISTEN_PID names this process, LISTEN_FDS one descriptor from
// 3 on). 1: *out is that socket, ready to accept IPv4 clients. 0: none was
// handed over; the server makes its own. -1: what was handed over cannot
// serve, net_last_error() tells why. The variables are removed either way,
// so that nothing started later takes them for its own.
int net_inherited_listener(net_socket *out);

// Tells a service manager that waits for it (NOTIFY_SOCKET) that clients are
// being accepted; does nothing when none waits. A lost notice is not the
// server's to handle: the manager gives up on it by its own time-out.
void service_ready();
