// Hostile clients: no one source, no number of large counts and no file name
// takes the slots, the descriptors, the memory or the cores from the others.
#include "many_clients.h"
#include "server_process.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct file_server {
    server_process server;
    server_options opt;
};

void start_with_files(file_server *fs, long open_files = -1) {
    fs->opt.sink = log_sink::file;
    fs->opt.work_dir = make_temp_dir();
    fs->opt.open_files_soft = fs->opt.open_files_hard = open_files;
    write_file(fs->opt.work_dir + "/a.txt", "abc\r\nabc\r\n");
    ASSERT_TRUE(server_start(&fs->server, fs->opt));
}

// A file of zero bytes that takes no disk: quick to make, and each count of
// it is a large one.
void make_sparse(const std::string &path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

void close_all(const std::vector<int> &fds) {
    for (int fd : fds)
        close(fd);
}

const std::string crowded_line = "Slots: all ";

// The descriptor an open in the process would be given next.
long lowest_free_descriptor(pid_t pid) {
    std::vector<bool> used;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            size_t fd = std::stoul(e->d_name);
            used.resize(std::max(used.size(), fd + 1));
            used[fd] = true;
        }
        closedir(d);
    }
    long fd = 0;
    while (static_cast<size_t>(fd) < used.size() && used[fd])
        fd++;
    return fd;
}

// The ids of the process's threads that are running or ready to run.
std::vector<std::string> threads_running(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> running;
    if (DIR *d = opendir(tasks.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + e->d_name + "/stat");
            std::string all((std::istreambuf_iterator<char>(stat)), {});
            size_t after_name = all.rfind(')');
            if (after_name != std::string::npos && all.size() > after_name + 2 &&
                all[after_name + 2] == 'R')
                running.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return running;
}

// How many of the process's threads were running or ready to run in at
// least half of samples looks, interval_ms apart: those that run on, not
// those woken for a moment (a waiting count that looks whether its client
// is still there), which a slow build keeps running longer.
int threads_running_on(pid_t pid, int samples, int interval_ms) {
    std::map<std::string, int> seen;
    for (int i = 0; i < samples; i++) {
        for (const std::string &tid : threads_running(pid))
            seen[tid]++;
        usleep(static_cast<useconds_t>(interval_ms) * 1000);
    }
    return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                          [&](const auto &t) { return 2 * t.second >= samples; }));
}

// Asks a whole question from local_ip and leaves its answer to come: the
// client's descriptor, or -1 when the server closed it before its prompts.
int send_question(const std::string &name, const std::string &symbol, const char *local_ip) {
    int fd = client_connect(local_ip);
    if (fd < 0)
        return -1;
    char length[3];
    snprintf(length, sizeof length, "%02zu", name.size());
    if (client_recv(fd, name_prompt.size()) != name_prompt || !client_send(fd, length + name) ||
        client_recv(fd, symbol_prompt.size()) != symbol_prompt || !client_send(fd, "01" + symbol)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(Slots, EverySlotHoldingACountThatWaitsForItsTurnKeepsNoOtherAddressOut) {
    file_server fs;
    // 27 slots; counts of zeros that take minutes each.
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs, 100));
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/huge", 1LL << 40));
    std::vector<int> crowd;
    for (int fd; crowd.size() < 60 && (fd = send_question("huge", "x", "127.0.0.1")) >= 0;)
        crowd.push_back(fd);
    EXPECT_LT(crowd.size(), 60u) << "every question of the crowd was given a slot";
    for (size_t i = 0; i < crowd.size(); i++)
        ASSERT_TRUE(log_expect(&fs.server, "Get char:x\r\n")) << i;
    // All but the counts that hold a turn wait for theirs; the oldest of
    // them is closed for the newcomer, whose thread is woken at once, not
    // at its next look at its client.
    int outsider = client_connect("127.0.0.2");
    ASSERT_GE(outsider, 0);
    EXPECT_EQ(client_recv(outsider, name_prompt.size(), 1000), name_prompt);
    ASSERT_TRUE(client_send(outsider, "05a.txt"));
    EXPECT_EQ(client_recv(outsider, symbol_prompt.size()), symbol_prompt);
    ASSERT_TRUE(client_send(outsider, "01a"));
    EXPECT_EQ(client_recv_to_close(outsider), "Answer:2\n");
    close(outsider);
    EXPECT_EQ(ask("a.txt", "a", 666, "127.0.0.3"), "Answer:2\n");
    EXPECT_TRUE(log_expect(&fs.server, "file:huge, count abandoned: the client has gone\r\n"));
    close_all(crowd);
}

TEST(Slots, OneAddressHoldingEverySlotKeepsNoOtherFromItsAnswer) {
    file_server fs;
    // About 40 slots: twice as many clients from one address as there are.
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs, 100));
    std::vector<int> crowd = hold_idle_clients(80, 20000);
    EXPECT_LT(crowd.size(), 80u) << "every connection of the crowd was given a slot";
    EXPECT_LE(usage_of(fs.server.pid).descriptors, 100);
    // Each newcomer from elsewhere takes the slot of the crowd's oldest idle
    // connection, again and again, once the crowd has been silent for a
    // second since its prompts.
    usleep(1200 * 1000);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ask("a.txt", "a", 666, "127.0.0.2"), "Answer:2\n") << i;
    int closed_for_others = 0;
    for (int fd : crowd) {
        bool closed = false;
        if (client_recv_to_close(fd, &closed, 0).empty() && closed)
            closed_for_others++;
    }
    // Slots given back after the first are taken again without a close.
    EXPECT_GE(closed_for_others, 1);
    EXPECT_LE(closed_for_others, 5);
    // A connection closed to make room logs its going, and no field: its
    // client sent none.
    ASSERT_TRUE(log_wait_disconnects(&fs.server, closed_for_others + 5));
    EXPECT_EQ(occurrences(fs.server.log, "Get 0 bytes:"), 0);
    // The crowd itself still gets in once its own connections go (and the
    // server has seen them go: the crowd's and the outsiders' five).
    close_all(crowd);
    ASSERT_TRUE(log_wait_disconnects(&fs.server, static_cast<int>(crowd.size()) + 5));
    EXPECT_EQ(run_conversations(1, 1, "a.txt", "a", "Answer:2\n", 5000).right, 1);
    // The crowd's, the outsider's five and the last.
    ASSERT_TRUE(log_wait_disconnects(&fs.server, static_cast<int>(crowd.size()) + 6));
    EXPECT_EQ(occurrences(fs.server.log, crowded_line), 1) << fs.server.log;
    EXPECT_EQ(occurrences(fs.server.log, "127.0.0.1; its newest are refused"), 1);
    EXPECT_EQ(occurrences(fs.server.log, "Error accept"), 0);
}

TEST(Slots, DescriptorsAreKeptForTheFilesOfAdmittedClients) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs, 100));
    long idle_descriptors = usage_of(fs.server.pid).descriptors;
    // Both prompted before the crowd takes every slot; then they ask.
    int early = client_connect();
    ASSERT_EQ(client_recv(early, name_prompt.size()), name_prompt);
    int late = client_connect();
    ASSERT_EQ(client_recv(late, name_prompt.size()), name_prompt);
    std::vector<int> crowd = hold_idle_clients(200, 20000);
    ASSERT_TRUE(client_send(early, "05a.txt"));
    ASSERT_EQ(client_recv(early, symbol_prompt.size()), symbol_prompt);
    ASSERT_TRUE(client_send(early, "01a"));
    EXPECT_EQ(client_recv_to_close(early), "Answer:2\n");
    close(early);
    close_all(crowd);

    // Out of descriptors all the same (the limit lowered under the server's
    // feet to what it holds): the file is not said to be missing.
    ASSERT_TRUE(client_send(late, "05a.txt"));
    ASSERT_EQ(client_recv(late, symbol_prompt.size()), symbol_prompt);
    for (int i = 0; i < 500 && usage_of(fs.server.pid).descriptors > idle_descriptors + 1; i++)
        usleep(10 * 1000);
    ASSERT_EQ(usage_of(fs.server.pid).descriptors, idle_descriptors + 1);
    ASSERT_TRUE(server_limit_open_files(&fs.server, lowest_free_descriptor(fs.server.pid)));
    ASSERT_TRUE(client_send(late, "01a"));
    EXPECT_EQ(client_recv_to_close(late), "(Server)Can't read a.txt!\n");
    close(late);
    EXPECT_TRUE(log_expect(&fs.server, "Error open 24\r\n(Server)Can't read a.txt!\r\n"));
}

TEST(Counting, ManyLargeCountsAtOnceHoldAFixedBudgetOfMemory) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs));
    // Each count of a file this large that is read (not mapped) holds a 2 MiB
    // block while it runs; the files it maps are not the server's own memory.
    const off_t size = 256LL << 20;
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/large", size));
    long before_kib = usage_of(fs.server.pid).anonymous_kib;
    long most_kib = before_kib;
    std::atomic<bool> done = false;
    load_result r;
    std::jthread counts([&] {
        r = run_conversations(200, 200, "large", std::string(1, '\0'),
                              "Answer:" + std::to_string(size) + "\n", 120000, true);
        done = true;
    });
    while (!done) {
        most_kib = std::max(most_kib, usage_of(fs.server.pid).anonymous_kib);
        usleep(20 * 1000);
    }
    counts.join();
    EXPECT_EQ(r.right, 200);
    // 200 blocks of 2 MiB would be 400 MiB; the budget is 64 MiB, and the
    // 200 threads' stacks and the allocator's arenas are a few MiB more.
    EXPECT_LT(most_kib - before_kib, 80 * 1024);
}

TEST(Counting, LargeCountsTakeNoMoreCoresThanThereAreAndSmallOnesGoAhead) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs));
    // Large enough that the counts outlast the small one's whole
    // conversation however busy the test's own threads keep the cores: at
    // 1 GiB all forty were once over before it had its turn to run.
    const off_t size = 4LL << 30;
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/large", size));
    const int large = 40;
    load_result r;
    std::jthread counts([&] {
        r = run_conversations(large, large, "large", std::string(1, '\0'),
                              "Answer:" + std::to_string(size) + "\n", 120000, true);
    });
    for (int i = 0; i < large; i++)
        ASSERT_TRUE(log_expect(&fs.server, "Get char:", 30000)) << i;
    // Every count has asked for its turn by now: those given one run on,
    // the others wait. (Without turns all of them would run on for seconds.)
    int running_on = threads_running_on(fs.server.pid, 20, 10);
    // Once one is over, the others have all reached their turn or their
    // place in line: none is still on its way there.
    ASSERT_TRUE(log_expect(&fs.server, "file:large, symbols", 30000));
    EXPECT_EQ(ask("a.txt", "a"), "Answer:2\n");
    ASSERT_TRUE(log_expect(&fs.server, "file:a.txt, symbols = 2"));
    size_t small_answer = fs.server.log.find("file:a.txt, symbols = 2");
    // Had it waited in the same line, every large count would be over first.
    EXPECT_LT(occurrences(fs.server.log.substr(0, small_answer), "file:large, symbols"), large)
        << "the small count waited behind the large ones";
    // One count per core, and room for counts that end and begin while it
    // is looked at: far fewer than every count at once.
    EXPECT_LE(running_on, static_cast<int>(std::thread::hardware_concurrency()) + large / 2);
    counts.join();
    EXPECT_EQ(r.right, large);
}

TEST(Counting, CountsThatWaitForATurnHoldNoThreadsAndLeaveWithTheirClients) {
    // A count that waits for its turn holds no thread, whether for its first
    // (many counts from one source, a turn per core) or again after it gave
    // its turn or its file to another source's (many sources taking turns a
    // tenth of a second each, so that every one has begun within about 6 s);
    // and one whose client leaves gives its place up within about a second.
    struct crowd {
        const char *waits;
        int clients;
        bool one_source;
        int watched_ms;
    };
    const long most_threads = 64;
    for (crowd c :
         {crowd{"for a first turn", 300, true, 200}, crowd{"for a turn again", 120, false, 8000}}) {
        SCOPED_TRACE(c.waits);
        if (std::string why = open_files_short_of(c.clients + 100); !why.empty())
            GTEST_SKIP() << why;
        file_server fs;
        ASSERT_NO_FATAL_FAILURE(start_with_files(&fs));
        ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/huge", 1LL << 40));
        long idle_descriptors = usage_of(fs.server.pid).descriptors;
        std::vector<int> counts;
        for (int i = 0; i < c.clients; i++) {
            std::string from = c.one_source ? "127.0.0.1" : "127.0.1." + std::to_string(i + 1);
            int fd = send_question("huge", "x", from.c_str());
            ASSERT_GE(fd, 0) << from;
            counts.push_back(fd);
        }
        for (int i = 0; i < c.clients; i++)
            ASSERT_TRUE(log_expect(&fs.server, "Get char:x\r\n")) << i;
        long threads = 0;
        for (int ms = 0; ms < c.watched_ms; ms += 10) {
            threads = std::max(threads, usage_of(fs.server.pid).threads);
            usleep(10 * 1000);
        }
        EXPECT_LE(threads, most_threads) << "with " << c.clients << " counts waiting";
        EXPECT_EQ(ask("a.txt", "a", 666, "127.0.0.2"), "Answer:2\n");
        close_all(counts);
        for (int i = 0; i < 200 && usage_of(fs.server.pid).descriptors > idle_descriptors; i++)
            usleep(50 * 1000);
        EXPECT_LE(usage_of(fs.server.pid).descriptors, idle_descriptors);
    }
}

TEST(Counting, AnotherSourcesCountIsAnsweredWhileOneSourcesCountsTakeMinutesOnEveryCore) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs));
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/huge", 1LL << 40));
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/large", 64LL << 20));
    // More than the cores count at once; the others wait in that source's line.
    std::vector<int> first;
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; i++) {
        first.push_back(send_question("huge", "x", "127.0.0.1"));
        ASSERT_GE(first.back(), 0);
    }
    for (size_t i = 0; i < first.size(); i++)
        ASSERT_TRUE(log_expect(&fs.server, "Get char:x\r\n")) << i;
    // The other source's turn comes next, and a running count gives its own
    // up to it.
    EXPECT_EQ(ask("large", std::string(1, '\0'), 666, "127.0.0.2"), "Answer:67108864\n");
    close_all(first);
}

TEST(Counting, FilesOfTheKernelsPseudoFilesystemsCannotBeOpened) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs));
    // /proc/self/fd/1 is the server's own log, a regular file here. A
    // namespace's handle looks like a regular file and fails every read.
    std::vector<std::string> names = {"/proc/self/pagemap", "/proc/self/fd/1", "/proc/self/status",
                                      "/proc/self/ns/net", "/proc/thread-self/ns/user"};
    // A message queue's file gives its state as text; mounted in this test's
    // own mount namespace, which the server shares.
    std::string queues = fs.opt.work_dir + "/mqueue";
    mkdir(queues.c_str(), 0700);
    bool have_queues = mount("none", queues.c_str(), "mqueue", 0, nullptr) == 0;
    if (have_queues) {
        close(open((queues + "/q").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        names.push_back(queues + "/q");
    }
    for (const char *optional : {"/sys/kernel/uevent_seqnum", "/sys/fs/cgroup/cgroup.controllers",
                                 "/sys/kernel/debug/sched/features"})
        if (access(optional, R_OK) == 0)
            names.push_back(optional);
    for (const auto &name : names)
        EXPECT_EQ(ask(name, "a"), "(Server)Can't open " + name + "!\n");
    // The log, named by its own path, is not read back either.
    EXPECT_EQ(ask(fs.server.log_path, "a"), "(Server)Can't open " + fs.server.log_path + "!\n");
    if (have_queues) {
        unlink((queues + "/q").c_str());
        umount(queues.c_str());
    }
    // Refused as they open: nothing an administrator must look at.
    server_stop(&fs.server, SIGTERM);
    EXPECT_EQ(occurrences(fs.server.log, "Can't read"), 0) << fs.server.log;
}

namespace {

// How many of the process's descriptors are open on path.
int opened_on(pid_t pid, const std::string &path) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[4096];
            ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
            n += len > 0 && std::string(target, static_cast<size_t>(len)) == path;
        }
        closedir(d);
    }
    return n;
}

std::string address(int third, int fourth) {
    return "127.0." + std::to_string(third) + "." + std::to_string(fourth);
}

} // namespace

TEST(Fairness, ANewcomerGetsInWhenTheSourceHoldingTheMostIsCountingAndAllOthersIdle) {
    file_server fs;
    // 27 slots; counts of zeros that take minutes each.
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs, 100));
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/huge", 1LL << 40));
    // One address holds two counts: on two cores or more both hold a turn,
    // and cannot be closed.
    std::vector<int> counting;
    for (int i = 0; i < 2; i++) {
        counting.push_back(send_question("huge", "x", "127.0.0.1"));
        ASSERT_GE(counting.back(), 0);
        ASSERT_TRUE(log_expect(&fs.server, "Get char:x\r\n"));
    }
    // Every other slot is held by an idle connection from an address of its own.
    std::vector<int> idle;
    std::string refused;
    for (int i = 1; i < 250 && refused.empty(); i++) {
        std::string from = address(1, i);
        int fd = client_connect(from.c_str());
        ASSERT_GE(fd, 0);
        if (client_recv(fd, name_prompt.size()) == name_prompt) {
            idle.push_back(fd);
        } else {
            close(fd);
            refused = from;
        }
    }
    ASSERT_FALSE(refused.empty()) << "the slots were never all taken";
    // Once they have been silent for long enough since their prompt, any of
    // them gives way to a newcomer from elsewhere, again and again.
    usleep(1200 * 1000);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(ask("a.txt", "a", 666, address(2, i).c_str()), "Answer:2\n") << i;
    close_all(idle);
    close_all(counting);
    // The refusal is told once the crowding is over: the next decision after
    // five quiet seconds.
    ASSERT_TRUE(log_wait_disconnects(&fs.server, static_cast<int>(idle.size()) + 5, 20000));
    usleep(5200 * 1000);
    EXPECT_EQ(ask("a.txt", "a", 666, "127.0.0.3"), "Answer:2\n");
    EXPECT_TRUE(log_expect(&fs.server, "Slots: 1 connection from " + refused + " refused\r\n"))
        << fs.server.log;
}

TEST(Fairness, AnotherSourcesCountIsAnsweredWhileSixteenSourcesHoldEveryLargeFile) {
    file_server fs;
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs));
    std::string huge = fs.opt.work_dir + "/huge";
    ASSERT_NO_FATAL_FAILURE(make_sparse(huge, 1LL << 40));
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/large", 64LL << 20));
    std::vector<int> club;
    for (int i = 1; i <= 16; i++) {
        club.push_back(send_question("huge", "x", address(3, i).c_str()));
        ASSERT_GE(club.back(), 0);
    }
    // Turns go round them: each opens the file at its first, and keeps it
    // while it waits for its next.
    for (int i = 0; i < 2000 && opened_on(fs.server.pid, huge) < 16; i++)
        usleep(10 * 1000);
    ASSERT_EQ(opened_on(fs.server.pid, huge), 16);
    int fd = client_connect("127.0.4.1");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(client_recv(fd, name_prompt.size()), name_prompt);
    ASSERT_TRUE(client_send(fd, "05large"));
    ASSERT_EQ(client_recv(fd, symbol_prompt.size()), symbol_prompt);
    ASSERT_TRUE(client_send(fd, std::string("01\0", 3)));
    // Without a file to open it would wait for one of the club's counts to
    // end: minutes.
    EXPECT_EQ(client_recv_to_close(fd, nullptr, 20000), "Answer:67108864\n");
    close(fd);
    close_all(club);
}

TEST(Fairness, ClientsThatAnswerEachPromptWithinASecondAreNeverClosedForOthers) {
    file_server fs;
    // 127 slots, fewer than the crowd's connections.
    ASSERT_NO_FATAL_FAILURE(start_with_files(&fs, 200));
    ASSERT_NO_FATAL_FAILURE(make_sparse(fs.opt.work_dir + "/huge", 1LL << 40));
    // 40 addresses keep 4 counts each waiting for their turn, and ask again
    // as soon as one is closed.
    std::atomic<bool> over = false;
    std::jthread crowd([&] {
        std::vector<std::pair<int, int>> held; // descriptor, address
        std::vector<int> of(41, 0);
        while (!over) {
            for (int a = 1; a <= 40 && !over; a++)
                if (of[a] < 4) {
                    int fd = send_question("huge", "x", address(5, a).c_str());
                    if (fd >= 0) {
                        held.emplace_back(fd, a);
                        of[a]++;
                    }
                }
            std::vector<pollfd> fds;
            for (auto [fd, a] : held)
                fds.push_back({fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 20);
            for (size_t i = fds.size(); i-- > 0;)
                if (fds[i].revents) {
                    close(held[i].first);
                    of[held[i].second]--;
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                }
        }
        for (auto [fd, a] : held)
            close(fd);
    });
    ASSERT_TRUE(log_expect(&fs.server, crowded_line, 30000));
    const std::string whole = name_prompt + symbol_prompt + "Answer:2\n";
    for (int i = 1; i <= 10; i++) {
        // One that sends its whole request at once.
        int fd = client_connect(address(6, i).c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(client_send(fd, "05a.txt01a"));
        EXPECT_EQ(client_recv_to_close(fd), whole) << "at once, " << i;
        close(fd);
        // One that waits for each prompt, and then 50 ms more.
        fd = client_connect(address(7, i).c_str());
        ASSERT_GE(fd, 0);
        std::string got = client_recv(fd, name_prompt.size());
        usleep(50 * 1000);
        client_send(fd, "05a.txt");
        got += client_recv(fd, symbol_prompt.size());
        usleep(50 * 1000);
        client_send(fd, "01a");
        EXPECT_EQ(got + client_recv_to_close(fd), whole) << "paused, " << i;
        close(fd);
        // One that answers each prompt at once.
        EXPECT_EQ(ask("a.txt", "a", 666, address(8, i).c_str()), "Answer:2\n") << "prompted, " << i;
    }
    over = true;
}
