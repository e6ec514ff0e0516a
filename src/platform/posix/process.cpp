// The process on POSIX systems: signals that end it, its descriptor limit,
// its standard output and error.
#include "platform/process.h"
#include "retry.h"

#include "threads_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

// Never destroyed: an end signal may come while the process ends.
std::function<void()> *end_handler = nullptr;
std::function<bool()> *stop_handler = nullptr;

// What on_end runs on: the server's ending flushes the log, in a few frames.
constexpr size_t end_thread_stack = 128 * 1024;
sigset_t end_signals;

// Signals arrive here as ordinary events, so ending may take locks and use
// stdio safely; no other thread ever sees them.
void *wait_for_end_signal(void *) {
    int sig = 0;
    bool stopping = false;
    for (;;) {
        sig = 0;
        // sigwait returns its error rather than setting errno. POSIX says
        // never EINTR, but glibc's may when the process was stopped and went
        // on; the one wrapper takes errno, so the error is put there for it.
        int waited = posix::retry_on_eintr([&] {
            errno = sigwait(&end_signals, &sig);
            return errno == 0 ? 0 : -1;
        });
        // Only a set with no valid signal (EINVAL) fails otherwise: not this
        // one. Ending with the log flushed beats a thread that spins.
        if (waited != 0) {
            (*end_handler)();
            _exit(EXIT_FAILURE);
        }
        if (sig != SIGTERM || stopping || !*stop_handler || !(*stop_handler)())
            break;
        stopping = true;
    }
    (*end_handler)();
    signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached unless the signal was ignored by the parent
}

} // namespace

void prepare_process(std::function<void()> on_end, std::function<bool()> on_stop) {
    // Opened in order, each takes the lowest free descriptor: the one closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR | O_NOCTTY);

    signal(SIGPIPE, SIG_IGN);

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    end_handler = new std::function<void()>(std::move(on_end));
    stop_handler = new std::function<bool()>(std::move(on_stop));
    sigemptyset(&end_signals);
    sigaddset(&end_signals, SIGINT);
    sigaddset(&end_signals, SIGTERM);
    sigaddset(&end_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
    if (!posix::start_detached(wait_for_end_signal, nullptr, end_thread_stack))
        pthread_sigmask(SIG_UNBLOCK, &end_signals, nullptr); // end as before, unflushed
}

bool out_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int64_t open_file_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return INT64_MAX;
    return static_cast<int64_t>(files.rlim_cur);
}

namespace {

bool is_journal(int fd) {
    const char *names = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    int end = 0;
    struct stat out;
    if (!names || sscanf(names, "%llu:%llu%n", &device, &inode, &end) != 2 || names[end] != '\0' ||
        fstat(fd, &out) != 0)
        return false;
    return out.st_dev == device && out.st_ino == inode;
}

} // namespace

bool out_is_journal() {
    return is_journal(STDOUT_FILENO);
}

bool err_is_journal() {
    return is_journal(STDERR_FILENO);
}

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n =
            os::posix::retry_on_eintr([&] { return write(fd, bytes.data(), bytes.size()); });
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

bool out_write(std::string_view bytes) {
    return write_all(STDOUT_FILENO, bytes);
}

bool err_write(std::string_view bytes) {
    return write_all(STDERR_FILENO, bytes);
}

} // namespace os
