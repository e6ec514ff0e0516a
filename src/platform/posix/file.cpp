// Regular files on POSIX systems: opening, reading, and mapped views whose
// unreadable pages are recovered from.
#include "platform/file.h"

#include "retry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A file that fits in the kernel's first readahead gains nothing from advice.
constexpr off_t readahead_worthwhile = 128 * 1024;

} // namespace

namespace os {

void close_native(native_file f) {
    close(static_cast<int>(f));
}

namespace {

// The kernel's pseudo-filesystems, by the type fstatfs gives (linux/magic.h):
// their files are views of the kernel, not data.
constexpr unsigned long pseudo_filesystems[] = {
    0x9fa0,     // proc
    0x62656572, // sysfs
    0x64626720, // debugfs
    0x74726163, // tracefs
    0x27e0eb,   // cgroup
    0x63677270, // cgroup2
    0x73636673, // securityfs
    0xcafe4a11, // bpf
    0x6165676c, // pstore
    0xde5e81e4, // efivarfs
    0x62656570, // configfs
    0xf97cff8c, // selinuxfs
    0x43415d53, // smackfs
    0x65735543, // fusectl
    0x42494e4d, // binfmt_misc
    0x6e736673, // nsfs: a namespace's handle, which no read takes
    0x19800202, // mqueue: a message queue's state as text
};

bool on_pseudo_filesystem(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return true; // unknown: not counted
    for (unsigned long type : pseudo_filesystems)
        if (static_cast<unsigned long>(fs.f_type) == type)
            return true;
    return false;
}

// Names such as /proc/self/fd/1 open the file behind a descriptor, on
// whatever filesystem it lies.
bool is_own_output(const struct stat &st) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat out;
        if (fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino)
            return true;
    }
    return false;
}

} // namespace

result<int64_t> file_size(cstring_view path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return system_error(errno);
    return static_cast<int64_t>(st.st_size);
}

result<input_file> input_file::open_regular(cstring_view path) {
    // Non-blocking so that opening a FIFO, refused below, never waits.
    int fd = posix::retry_on_eintr(
        [&] { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0)
        return system_error(errno);
    input_file file(fd, 0);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || on_pseudo_filesystem(fd) ||
        is_own_output(st)) {
        return make_error_code(file_error::not_regular);
    }
    if (st.st_size > readahead_worthwhile)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file.size_ = static_cast<int64_t>(st.st_size);
    return file;
}

result<size_t> input_file::read(std::span<uint8_t> into) const {
    ssize_t n = posix::retry_on_eintr(
        [&] { return ::read(static_cast<int>(f_.get()), into.data(), into.size()); });
    if (n < 0)
        return system_error(errno);
    return static_cast<size_t>(n);
}

result<void> input_file::seek(int64_t offset) const {
    off_t at = posix::retry_on_eintr(
        [&] { return lseek(static_cast<int>(f_.get()), static_cast<off_t>(offset), SEEK_SET); });
    if (at < 0)
        return system_error(errno);
    return {};
}

result<file_identity> input_file::identity() const {
    struct statx st;
    if (statx(static_cast<int>(f_.get()), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0)
        return system_error(errno);
    file_identity id{static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                     static_cast<uint64_t>(st.stx_ino)};
    if (st.stx_mask & STATX_BTIME)
        id.born_ns = static_cast<int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
    return id;
}

namespace {

// The part of a view that this thread reads now, and where a fault in it
// returns to. Trivial, so that the signal handler may read it.
struct guarded_read {
    uintptr_t from;
    uintptr_t size;
    sigjmp_buf *back; // nullptr: no read is guarded on this thread
};
constinit thread_local guarded_read guarded{0, 0, nullptr};

// A page of a file mapping that cannot be read raises SIGBUS in the thread
// that touched it. Only a fault inside that thread's guarded part is
// recovered from; any other SIGBUS ends the process as it would have.
void on_bus_error(int sig, siginfo_t *info, void *) {
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (guarded.back && info->si_code > 0 && at - guarded.from < guarded.size)
        siglongjmp(*guarded.back, 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

bool catch_bus_errors() {
    struct sigaction act {};
    act.sa_sigaction = on_bus_error;
    // Not deferred: the handler leaves by a jump, and a blocked SIGBUS would
    // stay blocked on this thread, so that its next fault killed the process.
    act.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&act.sa_mask);
    return sigaction(SIGBUS, &act, nullptr) == 0;
}

} // namespace

file_view::~file_view() {
    if (data_)
        munmap(const_cast<uint8_t *>(data_), size_);
}

file_view input_file::map(int64_t offset, size_t size) const {
    static const bool caught = catch_bus_errors();
    if (!caught || size == 0)
        return {};
    void *at = mmap(nullptr, size, PROT_READ, MAP_SHARED, static_cast<int>(f_.get()),
                    static_cast<off_t>(offset));
    if (at == MAP_FAILED)
        return {};
    // Read once from start to end: read ahead far. What is read from disk
    // for it goes into 2 MiB pages where the system can, so that this and
    // later mapped reads of the file take one TLB entry per 2 MiB.
    madvise(at, size, MADV_SEQUENTIAL);
    madvise(at, size, MADV_HUGEPAGE);
    return {static_cast<const uint8_t *>(at), size};
}

bool in_memory(std::span<const uint8_t> part) {
    constexpr size_t page = 4096;
    std::array<unsigned char, 1024> pages;
    auto start = reinterpret_cast<uintptr_t>(part.data()) & ~uintptr_t{page - 1};
    size_t count =
        (reinterpret_cast<uintptr_t>(part.data()) + part.size() - start + page - 1) / page;
    if (count > pages.size() ||
        mincore(reinterpret_cast<void *>(start), count * page, pages.data()) != 0)
        return false;
    return std::all_of(pages.begin(), pages.begin() + count, [](unsigned char p) { return p & 1; });
}

bool read_view(std::span<const uint8_t> part, function_ref<void()> read) {
    sigjmp_buf back;
    // No signal mask is saved: SIGBUS is never blocked by its handler.
    if (sigsetjmp(back, 0) != 0) {
        guarded.back = nullptr;
        return false;
    }
    guarded.from = reinterpret_cast<uintptr_t>(part.data());
    guarded.size = part.size();
    guarded.back = &back;
    read();
    guarded.back = nullptr;
    return true;
}

} // namespace os
