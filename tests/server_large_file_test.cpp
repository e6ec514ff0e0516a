// Large files as the server counts them when their start is not in memory:
// through a mapping, window by window, while other processes change them.
#include "server_process.h"

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr off_t mib = 1 << 20;
// The mapped windows and the steps within them.
constexpr off_t window = 64 * mib;
constexpr off_t step = 4 * mib;

struct piece {
    off_t at;
    std::string bytes;
};

// Zero bytes (a hole) but for the pieces: quick to make at any size.
void write_sparse(const std::string &path, off_t size, const std::vector<piece> &pieces) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (const auto &p : pieces)
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), p.at),
                  static_cast<ssize_t>(p.bytes.size()));
    close(fd);
}

// Drops the file from memory, so that the server counts it from disk.
void evict(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

std::string field(const std::string &text) {
    char length[3];
    snprintf(length, sizeof length, "%02zu", text.size());
    return length + text;
}

// Sends the name and the symbol and waits for the count to begin.
int start_question(server_process *server, const std::string &name, char symbol) {
    int c = client_connect();
    EXPECT_GE(c, 0);
    EXPECT_EQ(client_recv(c, 34), name_prompt);
    EXPECT_TRUE(client_send(c, field(name)));
    EXPECT_EQ(client_recv(c, 28), symbol_prompt);
    EXPECT_TRUE(client_send(c, field(std::string(1, symbol))));
    EXPECT_TRUE(log_expect(server, "Get char:"s + symbol + "\r\n"));
    return c;
}

// True once the process holds path open, up to wait_ms.
bool holds_open(pid_t pid, const std::string &path, int within_ms = wait_ms) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int waited = 0; waited <= within_ms; waited++) {
        if (DIR *dir = opendir(fds.c_str())) {
            bool found = false;
            while (dirent *e = readdir(dir)) {
                char target[4096];
                ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target);
                found = found || (n > 0 && std::string(target, static_cast<size_t>(n)) == path);
            }
            closedir(dir);
            if (found)
                return true;
        }
        usleep(1000);
    }
    return false;
}

// True once the server has begun counting path within within_ms: it maps
// the file, or has read some of it. Both come after it took the file's size,
// which holding it open does not yet say.
bool begun_counting(pid_t pid, const std::string &path, int within_ms = wait_ms) {
    std::string proc = "/proc/" + std::to_string(pid);
    for (int waited = 0; waited <= within_ms; waited++) {
        std::ifstream maps(proc + "/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.ends_with(" " + path))
                return true;
        if (DIR *dir = opendir((proc + "/fd").c_str())) {
            bool read_some = false;
            while (dirent *e = readdir(dir)) {
                char target[4096];
                ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target);
                if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path)
                    continue;
                std::ifstream info(proc + "/fdinfo/" + e->d_name);
                std::string key;
                long long pos = 0;
                read_some = read_some || (info >> key >> pos && key == "pos:" && pos > 0);
            }
            closedir(dir);
            if (read_some)
                return true;
        }
        usleep(1000);
    }
    return false;
}

struct large_file_server {
    server_process server;
    std::string dir;
};

void start_large_file_server(large_file_server *s) {
    server_options opt;
    s->dir = make_temp_dir();
    opt.work_dir = s->dir;
    ASSERT_TRUE(server_start(&s->server, opt));
}

} // namespace

TEST(LargeFiles, SpecialBytesOnAWindowEdgeCountAsInASmallFile) {
    large_file_server s;
    ASSERT_NO_FATAL_FAILURE(start_large_file_server(&s));
    // Each large file holds its special bytes at a window's or a step's edge
    // among zero bytes; the small file holds the same bytes and no zeros.
    struct {
        const char *name;
        off_t size;
        std::vector<piece> pieces;
    } cases[] = {
        {"crlf_on_window_edge", 2 * window, {{window - 1, "\r"}, {window, "\nx"}}},
        {"crlf_on_step_edge", window + 2 * step, {{window, "x"}, {window + step - 1, "\r\n"}}},
        {"lone_cr_on_window_edge", 2 * window, {{window - 1, "\r"}, {window, "x\r"}}},
        {"eof_opens_a_window", 2 * window, {{window - 2, "x\r"}, {window, "\x1A\r\nx"}}},
        {"eof_ends_a_window", 2 * window, {{window - 1, "\x1A"}, {window, "x\r\n"}}},
        {"ends_in_cr", window + 4097, {{window + 4095, "x\r"}}},
        {"ends_in_cr_on_window_edge", 2 * window, {{2 * window - 2, "\r\r"}}},
        {"crlf_ends_file", window + step, {{window + step - 2, "\r\n"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string large = s.dir + "/" + c.name;
        std::string small = large + ".small";
        ASSERT_NO_FATAL_FAILURE(write_sparse(large, c.size, c.pieces));
        std::string bytes;
        for (const auto &p : c.pieces)
            bytes += p.bytes;
        write_file(small, bytes);
        for (char symbol : {'\r', '\n', 'x'}) {
            ASSERT_NO_FATAL_FAILURE(evict(large));
            EXPECT_EQ(ask(c.name, std::string(1, symbol)),
                      ask(std::string(c.name) + ".small", std::string(1, symbol)))
                << "symbol " << int(symbol);
        }
        unlink(large.c_str());
    }
    server_stop(&s.server, SIGKILL);
}

TEST(LargeFiles, AFileCutShortWhileCountedGetsACountOrCannotBeRead) {
    large_file_server s;
    ASSERT_NO_FATAL_FAILURE(start_large_file_server(&s));
    const std::string name = "shrinking";
    const std::string path = s.dir + "/" + name;
    write_file(s.dir + "/small", "a\r\nb\n");
    const std::string cannot_read = "(Server)Can't read " + name + "!\n";
    int cut_while_counted = 0;
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(write_sparse(path, 300 * mib, {{250 * mib, "x"}}));
        ASSERT_NO_FATAL_FAILURE(evict(path));
        int c = start_question(&s.server, name, 'x');
        // Cut to a page and a bit, then to nothing, at a different point of
        // the count each round.
        usleep(static_cast<useconds_t>(round % 4) * 5000);
        ASSERT_EQ(truncate(path.c_str(), 4097), 0);
        EXPECT_EQ(ask("small", "\n"), "Answer:2\n");
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        bool closed = false;
        std::string answer = client_recv_to_close(c, &closed);
        close(c);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(answer == "Answer:1\n" || answer == "Answer:0\n" || answer == cannot_read)
            << answer;
        cut_while_counted += answer != "Answer:1\n";
        if (answer == cannot_read) {
            EXPECT_TRUE(log_expect(&s.server, "Server:(Server)Can't read " + name + "!\r\n"));
        }
        ASSERT_TRUE(server_alive(&s.server));
    }
    // Holes are counted fast, yet not so fast that every cut came too late.
    EXPECT_GT(cut_while_counted, 0);
    EXPECT_EQ(ask("small", "a"), "Answer:1\n");
    server_stop(&s.server, SIGKILL);
}

TEST(LargeFiles, AFileThatGrowsWhileCountedIsCountedAsItWasAtOpening) {
    large_file_server s;
    ASSERT_NO_FATAL_FAILURE(start_large_file_server(&s));
    const std::string name = "growing";
    const std::string path = s.dir + "/" + name;
    ASSERT_NO_FATAL_FAILURE(write_sparse(path, 512 * mib, {}));
    // From disk through a mapping, then from memory through reads.
    for (bool from_disk : {true, false}) {
        SCOPED_TRACE(from_disk ? "from disk" : "from memory");
        ASSERT_EQ(truncate(path.c_str(), 512 * mib), 0);
        if (from_disk) {
            ASSERT_NO_FATAL_FAILURE(evict(path));
        }
        int c = start_question(&s.server, name, 'y');
        if (!begun_counting(s.server.pid, path))
            GTEST_SKIP() << "cannot see when the server begins counting the file";
        // Bytes added after the count began are not the file it was asked
        // about: none of them is counted. The first are added at once, from
        // this thread, so that they come while the count still runs.
        std::string chunk(mib, 'y');
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(mib));
        EXPECT_TRUE(holds_open(s.server.pid, path, 0)) << "the count ended before the file grew";
        std::atomic<bool> answered = false;
        std::thread writer([&] {
            while (!answered && write(fd, chunk.data(), chunk.size()) > 0) {
            }
        });
        // Sanitized builds count this for many seconds.
        std::string answer = client_recv_to_close(c, nullptr, 120 * 1000);
        answered = true;
        writer.join();
        close(fd);
        close(c);
        EXPECT_EQ(answer, "Answer:0\n");
    }
    unlink(path.c_str());
    server_stop(&s.server, SIGKILL);
}

TEST(LargeFiles, AFileCutShortUnderItsCountCannotBeReadOnEitherPath) {
    // Cut to nothing, or to a page and a bit, once the count has begun, as
    // copy-and-truncate log rotation does: never the count of the part read.
    large_file_server s;
    ASSERT_NO_FATAL_FAILURE(start_large_file_server(&s));
    const std::string name = "rotated";
    const std::string path = s.dir + "/" + name;
    struct {
        const char *path;
        bool from_disk;
    } paths[] = {{"read from memory", false}, {"mapped from disk", true}};
    for (const auto &p : paths) {
        for (off_t cut_to : {off_t{0}, off_t{4097}}) {
            SCOPED_TRACE(std::string(p.path) + ", cut to " + std::to_string(cut_to));
            // Zero bytes that take a second or more to count either way.
            // Its first step holds bytes, which stay in memory once written.
            ASSERT_NO_FATAL_FAILURE(write_sparse(path, 8192 * mib, {{0, std::string(step, 'y')}}));
            if (p.from_disk) {
                ASSERT_NO_FATAL_FAILURE(evict(path));
            }
            int c = start_question(&s.server, name, 'x');
            if (!begun_counting(s.server.pid, path))
                GTEST_SKIP() << "cannot see when the server begins counting the file";
            ASSERT_EQ(truncate(path.c_str(), cut_to), 0);
            std::string answer = client_recv_to_close(c, nullptr, 120 * 1000);
            close(c);
            EXPECT_EQ(answer, "(Server)Can't read " + name + "!\n");
            EXPECT_TRUE(log_expect(&s.server, "Server:(Server)Can't read " + name + "!\r\n"));
        }
    }
    unlink(path.c_str());
    server_stop(&s.server, SIGKILL);
}
