/*
 * Runs the server as a child process for the black-box tests, reads its log, talks to it as a
 * client and prepares the files and namespaces it runs with. server_start forks, and exec_server
 * sets up streams, limits and environment in the child before the exec. The log comes back through
 * a pipe, a terminal or a file into server_process::log, which log_expect and log_wait_disconnects
 * search while server_read_log extends it. server_stop reaps the child and clears its pid, and the
 * destructor calls it for a server still held. Temporary files live under one root, which a
 * separate process removes after this one ends.
 */
#include "server_process.h"

#include "protocol/protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

const std::string name_prompt(protocol::name_prompt);
const std::string symbol_prompt(protocol::symbol_prompt);

namespace {

using clock_type = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as a wait without end. Part of a
// millisecond is cut off: 0.9 ms left gives 0.
int ms_left(clock_type::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads the kernel's socket tables instead of connecting, so that the probe leaves no trace in the
// server's log. The all-zero remote address and port in the match keep out rows of established
// connections on the same port.
bool port_666_listening() {
    // Listening sockets show state 0A; port 666 is 029A.
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string row;
        while (std::getline(in, row))
            if (row.find(":029A 00000000:0000 0A") != std::string::npos ||
                row.find(":029A 00000000000000000000000000000000:0000 0A") != std::string::npos)
                return true;
    }
    return false;
}

// Wine draws a console on a terminal itself and wraps each write in codes
// that hide and show the cursor: they are Wine's, not the server's.
void strip_console_host_codes(std::string *log) {
    // Both codes are six bytes long. The search covers the whole log each time, so a code split
    // between two reads goes once its second half is appended.
    for (const char *code : {"\x1B[?25l", "\x1B[?25h"})
        for (size_t at; (at = log->find(code)) != std::string::npos;)
            log->erase(at, 6);
}

// A mount namespace of the server's own, in which each stand-in holds the
// place of its file.
void use_stand_ins(const std::vector<std::pair<std::string, std::string>> &stand_ins) {
    // Without MS_PRIVATE the bind mounts below could spread to the namespace this one was copied
    // from.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(126);
    for (const auto &[stand_in, file] : stand_ins)
        if (mount(stand_in.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(126);
}

// Runs in the forked child and ends in an exec or in _exit, which skips the parent's exit
// handlers. Status 126 means that a setup step failed, 127 that the exec did.
[[noreturn]] void exec_server(const server_options &opt, int out_fd) {
    // A test process killed at a time-out takes its server along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test runner waits for its own output to close: a server must not hold it.
    int err_fd = opt.err_path.empty()
                     ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                     : open(opt.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // err_to_out has an effect only when there is a log descriptor. The copies dup2 makes are not
    // close-on-exec, so they live on in the server while the originals close.
    dup2(opt.err_to_out && out_fd >= 0 ? out_fd : err_fd, STDERR_FILENO);
    if (out_fd >= 0) {
        dup2(out_fd, STDOUT_FILENO);
    } else {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
    }
    if (!opt.work_dir.empty() && chdir(opt.work_dir.c_str()) != 0)
        _exit(126);
    if (!opt.stand_ins.empty())
        use_stand_ins(opt.stand_ins);
    // A negative value keeps the inherited limits. They are set in the child, so the test process
    // keeps its own.
    if (opt.open_files_soft >= 0) {
        rlimit lim{static_cast<rlim_t>(opt.open_files_soft),
                   static_cast<rlim_t>(opt.open_files_hard)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(126);
    }
    // dup2 of 3 onto itself would change nothing and leave close-on-exec set; clearing the flag
    // afterwards covers both cases.
    if (opt.fd3 >= 0) {
        if (opt.fd3 != 3)
            dup2(opt.fd3, 3);
        fcntl(3, F_SETFD, 0);
    }
    // putenv keeps the pointer it is given, so each string gets a copy of its own that is left to
    // the exec.
    for (const std::string &e : opt.env)
        putenv(strdup(e.c_str()));
    // An exec keeps the process id, so this is the server's own, or the launcher's where one is
    // given. Set after opt.env, it replaces a LISTEN_PID from there.
    if (opt.listen_pid_is_server)
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    // The value is device and inode of standard output, as in 14:52301, so it must be read after
    // the log descriptor has been put in place.
    struct stat out;
    if (opt.journal_stream && fstat(STDOUT_FILENO, &out) == 0)
        setenv("JOURNAL_STREAM",
               (std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino)).c_str(), 1);
    std::vector<std::string> words = opt.launcher;
    std::vector<std::string> server = server_command();
    words.insert(words.end(), server.begin(), server.end());
    words.insert(words.end(), opt.args.begin(), opt.args.end());
    // argv points into the strings of words, which must not change from here on.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

} // namespace

// Splits at white space and knows no quotes: "wine server.exe" gives two words, and a path with a
// space would come apart. An empty variable counts as unset.
std::vector<std::string> server_command() {
    std::vector<std::string> words;
    const char *cmd = getenv("CHARCOUNTD_COMMAND");
    std::istringstream in(cmd && *cmd ? cmd : CHARCOUNTD_PATH);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// Without wait_listening, true means only that the fork succeeded: a failed exec shows later, as
// exit status 127. With it, the call returns false as soon as the child has ended, or after twice
// wait_ms.
bool server_start(server_process *s, const server_options &opt, bool wait_listening) {
    int child_out = -1;
    if (opt.sink == log_sink::terminal) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        child_out = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(child_out, &raw);
        cfmakeraw(&raw); // the bytes the server writes, untouched by the line discipline
        tcsetattr(child_out, TCSANOW, &raw);
        s->log_fd = master;
    } else if (opt.sink == log_sink::pipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        s->log_fd = fds[0];
        child_out = fds[1];
    } else if (opt.sink == log_sink::file) {
        // No descriptor is kept for a file; server_read_log takes a negative log_fd as the sign to
        // read by path.
        std::string path = make_temp_dir() + "/log";
        child_out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        s->log_path = path;
    }
    // Empties the stdio buffers so that the child starts without a copy of pending output.
    fflush(nullptr);
    s->pid = fork();
    if (s->pid == 0)
        exec_server(opt, child_out);
    // While this process held the writing end too, the log pipe could never report its end.
    if (child_out >= 0)
        close(child_out);
    if (s->pid < 0)
        return false;
    if (!wait_listening)
        return true;
    auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms * 2);
    while (!port_666_listening()) {
        if (ms_left(deadline) == 0 || !server_alive(s))
            return false;
        usleep(5000);
    }
    return true;
}

// For a pipe or terminal, ms bounds only the wait for the first bytes; after that the loop takes
// what is already there. With ms 500 and data after 30 ms, it returns at about 30 ms.
void server_read_log(server_process *s, int ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    if (s->log_fd < 0) {
        // A file gives no sign when it grows, as a pipe does: it is read
        // again until it has grown or the wait is over.
        size_t before = s->log.size();
        for (;;) {
            std::ifstream in(s->log_path, std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            // The whole file replaces the log, so s->cursor stays valid as long as the file only
            // grows.
            s->log = all.str();
            if (s->log.size() != before || ms_left(deadline) == 0)
                return;
            usleep(5 * 1000);
        }
    }
    for (;;) {
        pollfd p{s->log_fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            return;
        char buf[65536];
        ssize_t n = read(s->log_fd, buf, sizeof buf);
        // A closed pipe reads as 0 and a terminal with its other side shut as an error; both end
        // the reading.
        if (n <= 0)
            return;
        s->log.append(buf, static_cast<size_t>(n));
        strip_console_host_codes(&s->log);
        ms = 0;
        deadline = clock_type::now();
    }
}

// Each match moves the cursor past itself, so successive calls check order: in "ab ab", "ab" is
// found twice and a third call waits for more. A failed call leaves the cursor where it was. The
// log is searched before the time is checked, so ms 0 still looks once.
bool log_expect(server_process *s, const std::string &text, int ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t at = s->log.find(text, s->cursor);
        if (at != std::string::npos) {
            s->cursor = at + text.size();
            return true;
        }
        if (ms_left(deadline) == 0)
            return false;
        server_read_log(s, ms_left(deadline) < 50 ? ms_left(deadline) : 50);
    }
}

// Counts from the start of the log and ignores the cursor, so count is the total since the server
// started, not since the last call.
bool log_wait_disconnects(server_process *s, int count, int ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int seen = 0;
        for (size_t at = s->log.find("-disconnect\r\n"); at != std::string::npos;
             at = s->log.find("-disconnect\r\n", at + 1))
            seen++;
        if (seen >= count)
            return true;
        if (ms_left(deadline) == 0)
            return false;
        server_read_log(s, 50);
    }
}

// With sig 0 nothing is sent and the server is expected to end by itself. Returns the raw wait
// status, for exit_code; a server that outlasts twice wait_ms is killed, and the status then tells
// of SIGKILL.
int server_stop(server_process *s, int sig, bool read_log) {
    if (sig != 0)
        kill(s->pid, sig);
    int status = -1;
    auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms * 2);
    while (waitpid(s->pid, &status, WNOHANG) == 0) {
        if (ms_left(deadline) == 0) {
            kill(s->pid, SIGKILL);
            waitpid(s->pid, &status, 0);
            break;
        }
        // A server blocked on a full log pipe could not exit, so the log is drained during the
        // wait unless the caller asks otherwise.
        if (read_log)
            server_read_log(s, 20);
        else
            usleep(20 * 1000);
    }
    // Picks up what was written between the last read and the exit.
    server_read_log(s, 100);
    if (s->log_fd >= 0)
        close(s->log_fd);
    s->log_fd = -1;
    if (!s->log_path.empty()) {
        server_read_log(s, 0);
        unlink(s->log_path.c_str());
    }
    // Keeps the destructor from signalling a process id that may by now belong to another process.
    s->pid = -1;
    return status;
}

server_process::~server_process() {
    if (pid > 0)
        server_stop(this, SIGKILL);
}

// -1 stands for an end by signal, which no exit code from 0 to 255 can be mistaken for.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Overlapping matches count: "aa" occurs twice in "aaa".
int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A server that has ended is reaped by this very call and its status dropped, so a test that wants
// the exit status must get it from server_stop.
bool server_alive(server_process *s) {
    int status;
    return s->pid > 0 && waitpid(s->pid, &status, WNOHANG) == 0;
}

// Changes the running server. The hard limit goes down with the soft one, so an unprivileged
// server cannot raise it again.
bool server_limit_open_files(server_process *s, long n) {
    rlimit lim{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
    return prlimit(s->pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

// The process must not have been reaped yet, since all figures come from its /proc entries.
process_usage usage_of(pid_t pid) {
    process_usage u;
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string row; std::getline(status, row);) {
        if (row.rfind("Threads:", 0) == 0)
            u.threads = std::stol(row.substr(8));
        // stol skips the blanks before the number and stops at the unit after it.
        if (row.rfind("VmRSS:", 0) == 0)
            u.resident_kib = std::stol(row.substr(6));
        if (row.rfind("RssAnon:", 0) == 0)
            u.anonymous_kib = std::stol(row.substr(8));
    }
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        // Leaves out the entries "." and "..".
        while (dirent *e = readdir(d))
            u.descriptors += e->d_name[0] != '.';
        closedir(d);
    }
    std::ifstream stat(proc + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so
    // fields are counted from after the last one. The first there is field 3; skipping 11 leads to
    // fields 14 and 15, user and system time in clock ticks. At 100 ticks a second, 150 and 50
    // make 2.0 seconds.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; i++)
        fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    u.cpu_seconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return u;
}

int client_connect(const char *local_ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (local_ip) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, local_ip, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
// error instead of a SIGPIPE.
bool client_send(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Never takes more than n bytes, so what follows stays in the socket for the next call. A shorter
// result means time-out, close or error.
std::string client_recv(int fd, size_t n, int ms) {
    std::string got;
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            break;
        char buf[4096];
        size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Only an orderly close sets *closed; after a reset or a time-out it stays false, and what had
// arrived is still returned.
std::string client_recv_to_close(int fd, bool *closed, int ms) {
    std::string got;
    if (closed)
        *closed = false;
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0)
            return got;
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            if (closed)
                *closed = r == 0;
            return got;
        }
        got.append(buf, static_cast<size_t>(r));
    }
}

void client_reset(int fd) {
    // Lingering switched on with a time of zero makes close send a reset and discard unsent data.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

std::string ask(const std::string &name, const std::string &symbol, int port,
                const char *local_ip) {
    return ask_on(client_connect(local_ip, port), name, symbol);
}

// Closes fd in every case. A field is its length in two digits and then its text, so "abc" goes
// out as "03abc". The result is what follows the second prompt; failures come back as text in
// angle brackets, so that a comparison in a test shows which step failed.
std::string ask_on(int fd, const std::string &name, const std::string &symbol) {
    if (fd < 0)
        return "<no connection>";
    std::string result;
    char field[8];
    snprintf(field, sizeof field, "%02zu", name.size());
    if (client_recv(fd, name_prompt.size()) != name_prompt || !client_send(fd, field + name)) {
        result = "<no first prompt>";
    } else if (client_recv(fd, symbol_prompt.size()) != symbol_prompt) {
        result = "<no second prompt>";
    } else {
        snprintf(field, sizeof field, "%02zu", symbol.size());
        client_send(fd, field + symbol);
        bool closed = false;
        result = client_recv_to_close(fd, &closed, 60000);
        if (!closed)
            result += "<not closed>";
    }
    close(fd);
    return result;
}

namespace {

// The directory that holds every file this test process makes.
std::string test_root;

// FTW_DEPTH reports a directory after its contents, as FTW_DP, so it is empty by the time rmdir
// runs. Returning 0 lets the walk go on when an entry cannot be removed.
int remove_entry(const char *path, const struct stat *, int kind, FTW *) {
    if (kind == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

} // namespace

void make_test_root() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/charcount-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        fprintf(stderr, "cannot make a directory for the test's files (%s): %s\n", pattern.c_str(),
                strerror(errno));
        exit(1);
    }
    test_root = pattern;
    // A process of its own removes the directory once this one has ended,
    // however it ended: a failed assertion, a crash, or killed at a time-out.
    // It is the child of a child that exits at once, so that no one waits
    // for it and a runner that ends this process and its children misses
    // it; it holds neither the runner's output nor a server's.
    int ended[2];
    // Close-on-exec matters here: a server that kept the writing end would put off the removal
    // until it ended too.
    if (pipe2(ended, O_CLOEXEC) != 0) {
        perror("pipe2");
        exit(1);
    }
    fflush(nullptr);
    pid_t middle = fork();
    if (middle == 0) {
        if (fork() != 0)
            _exit(0);
        // A new session also means a new process group, so a signal to the runner's group does not
        // reach this process.
        setsid();
        // Holding its own copy of the writing end, the reader below would wait forever.
        close(ended[1]);
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null_fd, fd);
        char byte;
        // No byte is ever written: read returns 0 once the last writing end is closed, and only an
        // interruption by a signal repeats it.
        while (read(ended[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Symbolic links are removed, not followed, and the walk stays on one file system.
        nftw(test_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        _exit(0);
    }
    // ended[1] stays open, unused, until this process ends: its closing is
    // the sign.
    close(ended[0]);
    if (middle > 0)
        waitpid(middle, nullptr, 0);
}

// Each call gives a fresh directory. If that fails, the current test is marked failed and the root
// is returned, so the caller still has a path.
std::string make_temp_dir() {
    if (test_root.empty())
        make_test_root();
    std::string pattern = test_root + "/XXXXXX";
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot make a directory under " << test_root << ": " << strerror(errno);
        return test_root;
    }
    return pattern;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// In a network namespace of its own, port 666 cannot clash with another process on the machine.
// Where unshare is refused, the tests go on in the shared network. Setting the variable to
// anything, even to nothing, also keeps them there.
void enter_private_network() {
    if (getenv("CHARCOUNT_SHARED_NETWORK") || unshare(CLONE_NEWNET) != 0)
        return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with its loopback interface down. The flags are read first so that
    // only IFF_UP is added.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

namespace {

// A system without /etc/hosts (or /etc/nsswitch.conf) has nothing to bind a
// stand-in over. An overlay on /etc, in this mount namespace only and
// written to a tmpfs, gets empty files in their place; the machine's /etc is
// left as it is. An empty nsswitch.conf means what none does.
bool make_mount_points(const std::string &dir) {
    const char *wanted[] = {"/etc/hosts", "/etc/nsswitch.conf"};
    bool missing = false;
    for (const char *file : wanted)
        missing |= access(file, F_OK) != 0;
    if (!missing)
        return true;
    std::string layer = dir + "/etc-layer";
    std::string options = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    // The tmpfs is mounted before upper and work are made, so that both lie in it: overlayfs needs
    // them on the same file system.
    if (mkdir(layer.c_str(), 0700) != 0 ||
        mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
        mkdir((layer + "/upper").c_str(), 0755) != 0 ||
        mkdir((layer + "/work").c_str(), 0700) != 0 ||
        mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        return false;
    for (const char *file : wanted) {
        // Without O_TRUNC, whichever of the two files does exist keeps its contents.
        int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        close(fd);
    }
    return true;
}

} // namespace

// The steps depend on one another: the namespace must be private before anything is mounted, and
// /etc/hosts must exist before it can be bound over. False may come after the namespace has been
// entered. Servers forked later inherit it.
bool enter_private_hosts() {
    std::string dir = make_temp_dir();
    std::string hosts = dir + "/hosts";
    write_file(hosts, "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           make_mount_points(dir) &&
           mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// NI_NAMEREQD makes a missing name an error; otherwise the address would come back as text and the
// lookup would succeed. Only the exact name counts, so localhost.localdomain gives false.
bool localhost_is_named() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[NI_MAXHOST];
    return getnameinfo(reinterpret_cast<sockaddr *>(&addr), sizeof addr, name, sizeof name, nullptr,
                       0, NI_NAMEREQD) == 0 &&
           strcmp(name, "localhost") == 0;
}

// Raising the soft limit up to the hard one takes no privilege. Servers inherit the result unless
// open_files_soft is set.
void raise_open_file_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Empty means that the limit is enough. The soft limit is what is compared while the message names
// the hard one, so raise_open_file_limit should have run before.
std::string open_files_short_of(long needed) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur >= static_cast<rlim_t>(needed))
        return "";
    return "needs " + std::to_string(needed) + " open files in this process and in the server; " +
           "the hard limit (ulimit -Hn) is " + std::to_string(files.rlim_max);
}
