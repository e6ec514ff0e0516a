// Runs the real server binary as a child and talks to it as clients do.
// Every wait is bounded; nothing here sleeps for a fixed time to be safe.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

constexpr int wait_ms = 5000;

// closed: the server starts with its standard input and output closed.
enum class log_sink { terminal, pipe, file, closed };

struct server_options {
    log_sink sink = log_sink::terminal;
    std::vector<std::string> args; // appended to the server command
    std::string work_dir;          // the server's working directory
    long open_files_soft = -1;     // RLIMIT_NOFILE for the server, when >= 0
    long open_files_hard = -1;
    // Files the server sees in place of others (e.g. /etc/resolv.conf),
    // each as {stand-in, in place of}, in a mount namespace of its own.
    std::vector<std::pair<std::string, std::string>> stand_ins;
    std::vector<std::string> launcher; // words before the server command
    std::vector<std::string> env;      // NAME=VALUE, for the server only
    int fd3 = -1;                      // becomes the server's descriptor 3
    bool listen_pid_is_server = false; // LISTEN_PID set to the server's pid
    bool journal_stream = false;       // JOURNAL_STREAM names the log's sink
    std::string err_path;              // standard error goes here; else nowhere
    bool err_to_out = false;           // standard error is standard output
};

struct server_process {
    pid_t pid = -1;
    int log_fd = -1;      // pty master or pipe read end
    std::string log_path; // log_sink::file
    std::string log;      // everything read so far
    size_t cursor = 0;    // where the next log_expect looks from

    // A test that stops early still leaves no server behind.
    ~server_process();
};

// The command that starts the server: CHARCOUNTD_COMMAND (words separated by
// spaces, e.g. "wine build-win32/charcountd.exe"), or the binary just built.
std::vector<std::string> server_command();

// Starts the server; with wait_listening, returns only once port 666 listens.
bool server_start(server_process *s, const server_options &opt, bool wait_listening = true);

// Reads what the server has logged so far, waiting up to ms for more.
void server_read_log(server_process *s, int ms);

// Waits until the log holds text after the cursor; moves the cursor past it.
bool log_expect(server_process *s, const std::string &text, int ms = wait_ms);

// Waits until the log holds a conversation's closing lines (the
// "-disconnect" line and the count line after it) `count` times in all.
bool log_wait_disconnects(server_process *s, int count, int ms = wait_ms);

// Signals the server (0: none) and returns its wait status; the log is read
// to the end. Without read_log the log is left unread while the server ends,
// as by a reader that has stopped reading.
int server_stop(server_process *s, int sig, bool read_log = true);

// The exit status of a process that exited, or -1 (ended by a signal).
int exit_code(int status);

// How many times what stands in text, overlaps included.
int occurrences(const std::string &text, const std::string &what);

// Sets the open-file limit of the running server (soft and hard), as
// prlimit --pid does. False when it cannot be set.
bool server_limit_open_files(server_process *s, long n);

// True while the process runs.
bool server_alive(server_process *s);

// What a process holds at the moment, from /proc.
struct process_usage {
    long threads = 0;
    long descriptors = 0;
    long resident_kib = 0;
    long anonymous_kib = 0; // the process's own memory, not the files it maps
    double cpu_seconds = 0;
};
process_usage usage_of(pid_t pid);

// ---- clients ----------------------------------------------------------------

// Connects to 127.0.0.1:port, from local_ip when given. -1 on failure.
int client_connect(const char *local_ip = nullptr, int port = 666);

bool client_send(int fd, const std::string &bytes);

// Exactly n bytes, or what came before the close or time-out.
std::string client_recv(int fd, size_t n, int ms = wait_ms);

// Everything until the server closes; closed is set when it closed in
// order (not by a reset) in time.
std::string client_recv_to_close(int fd, bool *closed = nullptr, int ms = wait_ms);

// Closes with a reset instead of an orderly close.
void client_reset(int fd);

// A whole well-behaved conversation: waits for each prompt, returns what came
// after the second prompt (the answer line), or "<no answer>" style notes.
// From local_ip when given.
std::string ask(const std::string &name, const std::string &symbol, int port = 666,
                const char *local_ip = nullptr);

// The same over a connection of the caller's (-1: none), which it closes.
std::string ask_on(int fd, const std::string &name, const std::string &symbol);

extern const std::string name_prompt;   // with its zero byte
extern const std::string symbol_prompt; // with its zero byte

// ---- files ----------------------------------------------------------------

// Makes the directory under $TMPDIR (else /tmp) that holds every file this
// test process makes, and a process that removes it once this one has ended,
// however it ends. Call first, before any namespace is entered.
void make_test_root();

// A fresh directory inside that one.
std::string make_temp_dir();
void write_file(const std::string &path, const std::string &bytes);
std::string read_text(const std::string &path); // empty when there is none

// ---- the test process ---------------------------------------------------------

// Raises the soft open-file limit to the hard one, as the server does.
void raise_open_file_limit();

// Why a test that holds `needed` descriptors at once cannot run here (the
// limit it met, for its skip message); empty when it can.
std::string open_files_short_of(long needed);

// Runs the test binary in a network namespace of its own when it may, so
// that tests can run side by side, each with its own port 666.
void enter_private_network();

// Runs the test binary in a mount namespace of its own when it may, in which
// /etc/hosts names 127.0.0.1 and ::1 localhost and nothing else: the servers
// and clients it starts see that, whatever the machine's own file says, and
// where the machine has none. False when that could not be had (no
// privilege for a namespace): the machine's own file must then say so.
bool enter_private_hosts();

// Whether 127.0.0.1 is named localhost, as the tests' log lines expect.
bool localhost_is_named();
