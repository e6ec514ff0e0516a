// Load generator and stopwatch for charcountd, over loopback.
//
//   load conv    --clients N --seconds S --warmup W --file F --symbol C --expect K
//   load latency --reps R --file F --symbol C --expect K
//   load idle    --clients N --pid P --file F --symbol C --expect K [--step M]
//   load burst   --clients N --file F --symbol C --expect K
//
// Common: --host A.B.C.D (127.0.0.1), --port P (666), --threads T (conv: 2),
// --sources K (bind to 127.0.0.1 .. 127.0.0.K before connecting; 1).
// Every client holds a whole conversation: it waits for each prompt before
// it sends the next field, reads the answer up to the server's close, checks
// it against --expect and closes. Results are key=value lines on stdout.
// idle --step M: the server's VmRSS, threads and descriptors are also read
// each time another M clients are held (mode=idle_step lines), 1.3 s
// after the last of them got its prompt, as the server gives back its
// stack pages to a client quiet for a while. idle also reads the kernel's
// KernelStack, Slab and PageTables from /proc/meminfo just before the
// clients connect and while they are held (mode=idle_kernel).
#include "protocol/protocol.h"
#include "symbol/symbol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <span>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using client::parse_symbol;
using client::parsed;

namespace {

constexpr int name_prompt_size =
    static_cast<int>(protocol::name_prompt.size()); // with its zero byte
constexpr int symbol_prompt_size = static_cast<int>(protocol::symbol_prompt.size());

constexpr int max_clients = 20000;
constexpr int max_threads = 8;
constexpr size_t max_samples = 1 << 21;
constexpr int answer_capacity = 64;

// Whatever happens, a run ends: in-flight conversations get this long after
// the measured window, and the idle and burst experiments have a hard limit.
constexpr int64_t grace_ns = 3'000'000'000;
constexpr int64_t hard_limit_ns = 120'000'000'000;

struct options {
    const char *mode;
    uint32_t host;
    int port;
    int clients;
    double seconds;
    double warmup;
    int threads;
    int sources;
    int reps;
    int pid;
    int step;
    const char *file;
    int symbol;
    int64_t expect;
};

enum phase { phase_free, phase_connecting, phase_prompt1, phase_prompt2, phase_answer };

struct client {
    int fd;
    phase step;
    int got;
    int64_t started_ns;
    int64_t connected_ns;
    char in[answer_capacity];
};

struct tally {
    int64_t done;
    int64_t errors;
    int64_t refused;
    int64_t wrong;
    int64_t slow_connects; // over 0.9 s: a SYN was sent again
    int64_t max_connect_ns;
    std::unique_ptr<uint32_t[]> samples_us;
    size_t sample_count;

    std::span<uint32_t> samples() { return {samples_us.get(), sample_count}; }
};

// Room for max_samples, or none when memory is short. Its pages are left
// untouched until a sample lands there, as a run seldom fills them all.
std::unique_ptr<uint32_t[]> new_samples() {
    std::unique_ptr<uint32_t[]> samples(new (std::nothrow) uint32_t[max_samples]);
    if (!samples)
        fprintf(stderr, "load: out of memory\n");
    return samples;
}

struct worker {
    const options *opt;
    int first_client;
    int client_count;
    int64_t measure_from_ns;
    int64_t measure_to_ns;
    int64_t stop_ns;
    bool keep_going;
    bool idle_after_prompt;
    client *clients;
    tally result;
};

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void raise_descriptor_limit() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    rlim_t want = 65536;
    if (lim.rlim_max < want) {
        rlimit more{want, want};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0)
            return;
    }
    lim.rlim_cur = lim.rlim_max < want ? lim.rlim_max : want;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Takes one --key value pair; false for an unknown key or a bad value.
bool take_option(const char *key, const char *value, options *opt) {
    if (strcmp(key, "--host") == 0)
        return inet_pton(AF_INET, value, &opt->host) == 1;
    if (strcmp(key, "--file") == 0) {
        opt->file = value;
    } else if (strcmp(key, "--symbol") == 0) {
        // The client's own reading of SYMBOL.
        parsed<uint8_t> byte = parse_symbol(value);
        opt->symbol = byte ? *byte : -1;
    } else if (strcmp(key, "--expect") == 0) {
        opt->expect = atoll(value);
    } else if (strcmp(key, "--seconds") == 0) {
        opt->seconds = atof(value);
    } else if (strcmp(key, "--warmup") == 0) {
        opt->warmup = atof(value);
    } else {
        struct whole_number {
            const char *key;
            int options::*field;
        };
        static constexpr whole_number whole_numbers[] = {
            {"--port", &options::port},       {"--clients", &options::clients},
            {"--threads", &options::threads}, {"--sources", &options::sources},
            {"--reps", &options::reps},       {"--pid", &options::pid},
            {"--step", &options::step},
        };
        for (const whole_number &n : whole_numbers) {
            if (strcmp(key, n.key) == 0) {
                opt->*n.field = atoi(value);
                return true;
            }
        }
        return false;
    }
    return true;
}

bool options_in_range(const options *opt) {
    return opt->file && opt->symbol >= 0 && strlen(opt->file) <= protocol::max_field &&
           opt->clients >= 1 && opt->clients <= max_clients && opt->threads >= 1 &&
           opt->threads <= max_threads && opt->sources >= 1 && opt->sources <= 254 &&
           opt->reps >= 1 && opt->reps <= 1000 && opt->seconds > 0 && opt->seconds <= 600 &&
           opt->warmup >= 0 && opt->step >= 0;
}

int parse_options(int argc, char **argv, options *opt) {
    *opt = options{};
    opt->host = htonl(INADDR_LOOPBACK);
    opt->port = 666;
    opt->clients = 1;
    opt->seconds = 5;
    opt->warmup = 1;
    opt->threads = 2;
    opt->sources = 1;
    opt->reps = 5;
    opt->symbol = -1;
    opt->expect = -1;
    if (argc < 2 || (argc - 2) % 2 != 0)
        return -1;
    opt->mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!take_option(argv[i], argv[i + 1], opt))
            return -1;
    }
    if (!options_in_range(opt))
        return -1;
    if (opt->threads > opt->clients)
        opt->threads = opt->clients;
    return 0;
}

// A new non-blocking socket with its connect under way; -1 when refused at
// once (the caller counts it).
int start_connect(const options *opt, int index) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (opt->sources > 1) {
        // The port is picked at connect, per destination, so the ports of
        // one source address last longer.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001u + static_cast<uint32_t>(index % opt->sources));
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(opt->port));
    server.sin_addr.s_addr = opt->host;
    if (connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char *data, int len) {
    // A few bytes into an empty socket buffer: one send takes them all.
    ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    return n == len;
}

bool send_field(int fd, std::string_view value) {
    protocol::field field = protocol::make_field(value);
    return send_all(fd, field.view().data(), static_cast<int>(field.size()));
}

bool send_name(int fd, const options *opt) {
    return send_field(fd, opt->file);
}

bool send_symbol(int fd, const options *opt) {
    char symbol = static_cast<char>(opt->symbol);
    return send_field(fd, {&symbol, 1});
}

// 1 when the answer is the expected count, 0 when it is not.
int answer_is_right(const client *c, const options *opt) {
    protocol::reply reply = protocol::read_reply({c->in, static_cast<size_t>(c->got)});
    if (reply.kind != protocol::reply_kind::count)
        return 0;
    return opt->expect < 0 || reply.count == static_cast<uint64_t>(opt->expect) ? 1 : 0;
}

void record_sample(tally *t, int64_t ns) {
    if (t->sample_count < max_samples)
        t->samples_us[t->sample_count++] =
            static_cast<uint32_t>(std::min<int64_t>(ns / 1000, UINT32_MAX));
}

// Closing takes the socket out of the epoll set: it has no other descriptor.
void drop_client(client *c) {
    close(c->fd);
    c->fd = -1;
    c->step = phase_free;
}

bool begin_conversation(worker *w, int ep, client *c, int index) {
    c->started_ns = now_ns();
    c->got = 0;
    c->fd = start_connect(w->opt, index);
    if (c->fd < 0) {
        w->result.refused++;
        c->step = phase_free;
        return false;
    }
    c->step = phase_connecting;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(index);
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    return true;
}

// The connect is over; false when it failed, with its outcome counted.
bool connected(worker *w, int ep, client *c) {
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
        if (error == ECONNREFUSED)
            w->result.refused++;
        else
            w->result.errors++;
        return false;
    }
    c->connected_ns = now_ns();
    int64_t took = c->connected_ns - c->started_ns;
    w->result.max_connect_ns = std::max(w->result.max_connect_ns, took);
    if (took > 900'000'000)
        w->result.slow_connects++;
    c->step = phase_prompt1;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(c - w->clients);
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    return true;
}

// The server closed: the conversation is over, and counted.
void closed(worker *w, const client *c) {
    if (c->step != phase_answer) {
        w->result.errors++;
        return;
    }
    int64_t end = now_ns();
    if (!answer_is_right(c, w->opt)) {
        w->result.wrong++;
    } else if (c->started_ns >= w->measure_from_ns && end <= w->measure_to_ns) {
        w->result.done++;
        record_sample(&w->result, end - c->started_ns);
    }
}

// A whole prompt is in: checks it and sends the field it asks for; false
// when the connection is over, with its outcome counted.
bool prompt_complete(worker *w, int ep, client *c) {
    bool first = c->step == phase_prompt1;
    std::string_view expected = first ? protocol::name_prompt : protocol::symbol_prompt;
    if (memcmp(c->in, expected.data(), expected.size()) != 0) {
        w->result.wrong++;
        return false;
    }
    if (first && w->idle_after_prompt) {
        // Held from here on: the server waits for a name that never comes.
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        c->step = phase_prompt2;
        w->result.done++;
        return true;
    }
    c->got = 0;
    c->step = first ? phase_prompt2 : phase_answer;
    if (!(first ? send_name(c->fd, w->opt) : send_symbol(c->fd, w->opt))) {
        w->result.errors++;
        return false;
    }
    return true; // the next prompt is a round trip away
}

// Reads what the current step expects; false when the connection is over,
// with its outcome counted.
bool advance(worker *w, int ep, client *c) {
    if (c->step == phase_connecting)
        return connected(w, ep, c);
    for (;;) {
        int want = c->step == phase_prompt1   ? name_prompt_size - c->got
                   : c->step == phase_prompt2 ? symbol_prompt_size - c->got
                                              : answer_capacity - c->got;
        if (want <= 0) {
            w->result.wrong++;
            return false;
        }
        ssize_t n = recv(c->fd, c->in + c->got, static_cast<size_t>(want), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            w->result.errors++;
            return false;
        }
        if (n == 0) {
            closed(w, c);
            return false;
        }
        c->got += static_cast<int>(n);
        if ((c->step == phase_prompt1 && c->got == name_prompt_size) ||
            (c->step == phase_prompt2 && c->got == symbol_prompt_size))
            return prompt_complete(w, ep, c);
    }
}

// Runs this worker's clients until stop_ns; with keep_going each client
// starts its next conversation as soon as one ends, otherwise each holds one.
// In burst mode every connect is issued first, back to back.
void *run_worker(void *arg) {
    auto *w = static_cast<worker *>(arg);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        w->result.errors += w->client_count;
        return nullptr;
    }
    int active = 0;
    for (int i = 0; i < w->client_count; i++) {
        client *c = &w->clients[i];
        c->fd = -1;
        c->step = phase_free;
        if (begin_conversation(w, ep, c, i))
            active++;
    }
    epoll_event events[256];
    while (active > 0) {
        int64_t now = now_ns();
        if (now >= w->stop_ns)
            break;
        int64_t left_ms = (w->stop_ns - now) / 1'000'000;
        int n = epoll_wait(ep, events, 256, static_cast<int>(std::min<int64_t>(left_ms + 1, 100)));
        for (int k = 0; k < n; k++) {
            client *c = &w->clients[events[k].data.u32];
            if (c->step == phase_free)
                continue;
            if (advance(w, ep, c)) {
                // A held client is out of the epoll set: it is done here.
                if (w->idle_after_prompt && c->step == phase_prompt2)
                    active--;
                continue;
            }
            drop_client(c);
            active--;
            if (w->keep_going && now_ns() < w->measure_to_ns &&
                begin_conversation(w, ep, c, static_cast<int>(c - w->clients)))
                active++;
        }
    }
    // What is left open here either overran the window or is held idle; the
    // idle experiment closes its clients itself.
    if (!w->idle_after_prompt) {
        for (int i = 0; i < w->client_count; i++) {
            if (w->clients[i].fd >= 0)
                drop_client(&w->clients[i]);
        }
    }
    close(ep);
    return nullptr;
}

void merge(tally *into, const tally *from) {
    into->done += from->done;
    into->errors += from->errors;
    into->refused += from->refused;
    into->wrong += from->wrong;
    into->slow_connects += from->slow_connects;
    into->max_connect_ns = std::max(into->max_connect_ns, from->max_connect_ns);
    for (size_t i = 0; i < from->sample_count && into->sample_count < max_samples; i++)
        into->samples_us[into->sample_count++] = from->samples_us[i];
}

double percentile_ms(std::span<uint32_t> samples, double p) {
    if (samples.empty())
        return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(k), samples.end());
    return samples[k] / 1000.0;
}

// Runs opt->clients conversations side by side in opt->threads threads.
// measure_from/to bound the window whose conversations are counted.
int run_clients(const options *opt, client *clients, int64_t measure_from, int64_t measure_to,
                int64_t stop, bool keep_going, bool idle, tally *total) {
    // Every worker gets its room before any thread starts, so a failure
    // leaves no thread behind.
    std::array<worker, max_threads> workers{};
    int per = opt->clients / opt->threads;
    int extra = opt->clients % opt->threads;
    int first = 0;
    for (int t = 0; t < opt->threads; t++) {
        worker *w = &workers[t];
        w->opt = opt;
        w->first_client = first;
        w->client_count = per + (t < extra ? 1 : 0);
        w->clients = clients + first;
        w->measure_from_ns = measure_from;
        w->measure_to_ns = measure_to;
        w->stop_ns = stop;
        w->keep_going = keep_going;
        w->idle_after_prompt = idle;
        w->result.samples_us = new_samples();
        if (!w->result.samples_us)
            return -1;
        first += w->client_count;
    }
    int started = 0;
    if (opt->threads == 1) {
        run_worker(&workers[0]);
        started = 1;
    } else {
        pthread_t threads[max_threads];
        for (; started < opt->threads; started++) {
            if (pthread_create(&threads[started], nullptr, run_worker, &workers[started]) != 0)
                break;
        }
        for (int t = 0; t < started; t++)
            pthread_join(threads[t], nullptr);
    }
    for (int t = 0; t < started; t++)
        merge(total, &workers[t].result);
    return started == opt->threads ? 0 : -1;
}

// count clients, all free, or none when memory is short.
std::unique_ptr<client[]> new_clients(int count) {
    std::unique_ptr<client[]> clients(new (std::nothrow) client[static_cast<size_t>(count)]());
    if (!clients)
        fprintf(stderr, "load: out of memory\n");
    return clients;
}

int run_conversations(const options *opt) {
    std::unique_ptr<client[]> clients = new_clients(opt->clients);
    tally total{};
    total.samples_us = new_samples();
    if (!clients || !total.samples_us)
        return 1;
    int64_t start = now_ns();
    int64_t from = start + static_cast<int64_t>(opt->warmup * 1e9);
    int64_t to = from + static_cast<int64_t>(opt->seconds * 1e9);
    int rc = run_clients(opt, clients.get(), from, to, to + grace_ns, true, false, &total);
    printf("mode=conv clients=%d threads=%d seconds=%.2f conversations=%" PRId64
           " conv_per_s=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%" PRId64
           " refused=%" PRId64 " wrong=%" PRId64 "\n",
           opt->clients, opt->threads, opt->seconds, total.done, total.done / opt->seconds,
           percentile_ms(total.samples(), 0.50), percentile_ms(total.samples(), 0.99),
           percentile_ms(total.samples(), 1.0), total.errors, total.refused, total.wrong);
    return rc == 0 && total.errors + total.refused + total.wrong == 0 ? 0 : 1;
}

// --- the counting stopwatch: one conversation at a time, blocking --------

bool wait_readable(int fd, int64_t deadline) {
    int64_t left = (deadline - now_ns()) / 1'000'000;
    if (left <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000))) > 0;
}

// Reads exactly len bytes (or up to EOF when until_eof); -1 on failure.
int read_field(int fd, char *buf, int len, bool until_eof, int64_t deadline) {
    int got = 0;
    while (got < len) {
        if (!wait_readable(fd, deadline))
            return -1;
        ssize_t n = recv(fd, buf + got, static_cast<size_t>(len - got), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return until_eof ? got : -1;
        got += static_cast<int>(n);
        if (until_eof && buf[got - 1] == '\n')
            return got;
    }
    return until_eof ? -1 : got;
}

// Time from sending the symbol to the answer's line end, in ns; -1 on
// failure, -2 on a wrong answer.
int64_t time_one_count(const options *opt) {
    int64_t deadline = now_ns() + hard_limit_ns;
    int fd = start_connect(opt, 0);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, 10'000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0) {
        close(fd);
        return -1;
    }
    client c{};
    int64_t result = -1;
    if (read_field(fd, c.in, name_prompt_size, false, deadline) == name_prompt_size &&
        send_name(fd, opt) &&
        read_field(fd, c.in, symbol_prompt_size, false, deadline) == symbol_prompt_size) {
        int64_t t0 = now_ns();
        if (send_symbol(fd, opt)) {
            int got = read_field(fd, c.in, answer_capacity, true, deadline);
            int64_t t1 = now_ns();
            if (got > 0) {
                c.got = got;
                result = answer_is_right(&c, opt) ? t1 - t0 : -2;
            }
        }
    }
    close(fd);
    return result;
}

int run_latency(const options *opt) {
    int64_t times[1000];
    int ok = 0;
    int failed = 0;
    int wrong = 0;
    for (int i = 0; i < opt->reps; i++) {
        int64_t t = time_one_count(opt);
        if (t >= 0)
            times[ok++] = t;
        else if (t == -2)
            wrong++;
        else
            failed++;
    }
    std::sort(times, times + ok);
    double best = ok > 0 ? times[0] / 1e9 : 0;
    double median = ok > 0 ? times[ok / 2] / 1e9 : 0;
    printf("mode=latency reps=%d best_s=%.6f median_s=%.6f errors=%d wrong=%d\n", ok, best, median,
           failed, wrong);
    return failed + wrong == 0 ? 0 : 1;
}

// --- many clients: held idle, and connecting all at once ------------------

struct process_usage {
    long rss_kib;
    long threads;
    long fds;
};

process_usage read_usage(int pid) {
    process_usage u{-1, -1, -1};
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "r");
    if (f) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "VmRSS:", 6) == 0)
                u.rss_kib = atol(line + 6);
            else if (strncmp(line, "Threads:", 8) == 0)
                u.threads = atol(line + 8);
        }
        fclose(f);
    }
    snprintf(path, sizeof path, "/proc/%d/fd", pid);
    if (DIR *d = opendir(path)) {
        u.fds = 0;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                u.fds++;
        }
        closedir(d);
    }
    return u;
}

// The kernel's memory, machine-wide: what each connection's socket and each
// server thread's kernel stack and page tables cost shows here, not in
// VmRSS.
struct kernel_memory {
    long kernel_stack_kib;
    long slab_kib;
    long page_tables_kib;
};

kernel_memory read_kernel_memory() {
    kernel_memory m{-1, -1, -1};
    FILE *f = fopen("/proc/meminfo", "r");
    if (!f)
        return m;
    struct field {
        const char *name;
        long kernel_memory::*value;
    };
    static constexpr field fields[] = {{"KernelStack:", &kernel_memory::kernel_stack_kib},
                                       {"Slab:", &kernel_memory::slab_kib},
                                       {"PageTables:", &kernel_memory::page_tables_kib}};
    char line[256];
    while (fgets(line, sizeof line, f)) {
        for (const field &it : fields) {
            size_t n = strlen(it.name);
            if (strncmp(line, it.name, n) == 0)
                m.*it.value = atol(line + n);
        }
    }
    fclose(f);
    return m;
}

// Waits until the server is back to its idle thread and descriptor counts,
// at most 15 s; a server that gives memory back lazily gets the time too.
process_usage wait_for_settle(int pid, process_usage idle) {
    process_usage u = read_usage(pid);
    int64_t until = now_ns() + 15'000'000'000;
    while (now_ns() < until && (u.threads > idle.threads || u.fds > idle.fds)) {
        usleep(100'000);
        u = read_usage(pid);
    }
    usleep(500'000);
    return read_usage(pid);
}

// This process's own open descriptors.
long own_descriptors() {
    long n = -1; // the directory's own
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                n++;
        }
        closedir(d);
    }
    return n;
}

// How long after its prompt a silent client's thread gives back its stack
// pages (the server's first receive time-out), with room to spare.
constexpr useconds_t settle_us = 1'300'000;

// The idle clients, the 16 others and a few of its own (epoll, /proc): the
// load generator's descriptors come out of the same limit as the server's.
constexpr int others = 16;
constexpr int own_spare = 16;

// Connects opt->clients idle clients in slices the listen queue can take,
// each waiting for its prompts, so every idle client is truly through its
// first prompt; with --step, reads the server's usage at each step. Returns
// the seconds the connects took, the settling pauses left out.
double hold_idle_clients(const options *opt, process_usage before, client *idle, tally *held) {
    options slice = *opt;
    slice.threads = 1;
    if (opt->step > 0)
        printf("mode=idle_step held=0 rss_kib=%ld threads=%ld fds=%ld\n", before.rss_kib,
               before.threads, before.fds);
    int64_t start = now_ns();
    int64_t settling_ns = 0;
    constexpr int slice_size = 200;
    int next_step = opt->step > 0 ? opt->step : opt->clients + 1;
    for (int first = 0; first < opt->clients; first += slice.clients) {
        slice.clients = std::min({slice_size, opt->clients - first, next_step - first});
        int64_t now = now_ns();
        run_clients(&slice, idle + first, now, now + hard_limit_ns, now + 30'000'000'000, false,
                    true, held);
        if (first + slice.clients == next_step) {
            int64_t t = now_ns();
            usleep(settle_us);
            settling_ns += now_ns() - t;
            process_usage u = read_usage(opt->pid);
            printf("mode=idle_step held=%" PRId64 " rss_kib=%ld threads=%ld fds=%ld\n", held->done,
                   u.rss_kib, u.threads, u.fds);
            fflush(stdout);
            next_step = std::min(next_step + opt->step, opt->clients);
        }
    }
    return (now_ns() - start - settling_ns) / 1e9;
}

// Meanwhile other clients still get their answers: 2 s of them. False when
// memory is short.
bool serve_others(const options *opt, tally *served) {
    options busy = *opt;
    busy.clients = others;
    busy.threads = 2;
    std::unique_ptr<client[]> other_clients = new_clients(busy.clients);
    served->samples_us = new_samples();
    if (!other_clients || !served->samples_us)
        return false;
    int64_t from = now_ns();
    int64_t to = from + 2'000'000'000;
    run_clients(&busy, other_clients.get(), from, to, to + grace_ns, true, false, served);
    return true;
}

struct idle_report {
    int clients;
    double connect_s;
    long own_fds_with;
    rlim_t fd_limit;
    process_usage before;
    process_usage with;
    process_usage after;
    kernel_memory kernel_before;
    kernel_memory kernel_with;
};

void print_idle_report(const idle_report &r, const tally &held, tally &served) {
    long per_client_b = held.done > 0 ? (r.with.rss_kib - r.before.rss_kib) * 1024 / held.done : 0;
    printf("mode=idle clients=%d held=%" PRId64 " connect_s=%.2f errors=%" PRId64
           " refused=%" PRId64 " wrong=%" PRId64 " load_fds_with=%ld load_fd_limit=%llu\n",
           r.clients, held.done, r.connect_s, held.errors, held.refused, held.wrong, r.own_fds_with,
           static_cast<unsigned long long>(r.fd_limit));
    printf("mode=idle_usage rss_before_kib=%ld rss_with_kib=%ld rss_after_kib=%ld "
           "rss_per_client_b=%ld rss_per_client_kib=%.2f threads_before=%ld threads_with=%ld "
           "threads_after=%ld fds_before=%ld fds_with=%ld fds_after=%ld\n",
           r.before.rss_kib, r.with.rss_kib, r.after.rss_kib, per_client_b, per_client_b / 1024.0,
           r.before.threads, r.with.threads, r.after.threads, r.before.fds, r.with.fds,
           r.after.fds);
    printf("mode=idle_kernel kernel_stack_before_kib=%ld kernel_stack_with_kib=%ld "
           "slab_before_kib=%ld slab_with_kib=%ld page_tables_before_kib=%ld "
           "page_tables_with_kib=%ld\n",
           r.kernel_before.kernel_stack_kib, r.kernel_with.kernel_stack_kib,
           r.kernel_before.slab_kib, r.kernel_with.slab_kib, r.kernel_before.page_tables_kib,
           r.kernel_with.page_tables_kib);
    printf("mode=idle_others clients=%d seconds=2.00 conversations=%" PRId64
           " conv_per_s=%.1f p50_ms=%.3f p99_ms=%.3f errors=%" PRId64 " wrong=%" PRId64 "\n",
           others, served.done, served.done / 2.0, percentile_ms(served.samples(), 0.50),
           percentile_ms(served.samples(), 0.99), served.errors + served.refused, served.wrong);
}

int run_idle(const options *opt) {
    if (opt->pid <= 0)
        return 2;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (static_cast<rlim_t>(opt->clients + others + own_spare) > files.rlim_cur) {
        fprintf(stderr, "load: %d idle and %d other clients need more than %llu descriptors\n",
                opt->clients, others, static_cast<unsigned long long>(files.rlim_cur));
        return 2;
    }
    idle_report report{opt->clients, 0, 0, files.rlim_cur, read_usage(opt->pid), {}, {}, {}, {}};
    std::unique_ptr<client[]> idle = new_clients(opt->clients);
    tally held{};
    if (idle)
        held.samples_us = new_samples();
    if (!idle || !held.samples_us)
        return 1;
    // After this process's own tables are made, so that their page tables
    // are not counted as the clients'.
    report.kernel_before = read_kernel_memory();
    report.connect_s = hold_idle_clients(opt, report.before, idle.get(), &held);
    usleep(settle_us);
    report.with = read_usage(opt->pid);
    report.kernel_with = read_kernel_memory();

    tally served{};
    if (!serve_others(opt, &served))
        return 1;
    report.own_fds_with = own_descriptors();

    for (int i = 0; i < opt->clients; i++) {
        if (idle[i].fd >= 0)
            close(idle[i].fd);
    }
    report.after = wait_for_settle(opt->pid, report.before);
    print_idle_report(report, held, served);
    return 0;
}

int run_burst(const options *opt) {
    std::unique_ptr<client[]> clients = new_clients(opt->clients);
    tally total{};
    total.samples_us = new_samples();
    if (!clients || !total.samples_us)
        return 1;
    options one = *opt;
    one.threads = 1;
    int64_t start = now_ns();
    // Whoever is not answered by --seconds is reported as unanswered.
    int64_t stop = start + static_cast<int64_t>(opt->seconds * 1e9);
    run_clients(&one, clients.get(), start, stop, stop, false, false, &total);
    double took = (now_ns() - start) / 1e9;
    int64_t unanswered = opt->clients - total.done - total.refused - total.errors - total.wrong;
    printf("mode=burst clients=%d answered=%" PRId64 " unanswered=%" PRId64
           " seconds=%.2f refused=%" PRId64 " errors=%" PRId64 " wrong=%" PRId64
           " slow_connects=%" PRId64 " max_connect_ms=%.1f p50_ms=%.3f p99_ms=%.3f\n",
           opt->clients, total.done, unanswered, took, total.refused, total.errors, total.wrong,
           total.slow_connects, total.max_connect_ns / 1e6, percentile_ms(total.samples(), 0.50),
           percentile_ms(total.samples(), 0.99));
    return total.done == opt->clients ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    if (parse_options(argc, argv, &opt) != 0) {
        fprintf(stderr, "usage: load conv|latency|idle|burst --file F --symbol C [--expect K]\n"
                        "  [--clients N] [--seconds S] [--warmup W] [--threads T] [--reps R]\n"
                        "  [--pid P] [--host A] [--port P] [--sources K]\n");
        return 2;
    }
    raise_descriptor_limit();
    if (strcmp(opt.mode, "conv") == 0)
        return run_conversations(&opt);
    if (strcmp(opt.mode, "latency") == 0)
        return run_latency(&opt);
    if (strcmp(opt.mode, "idle") == 0)
        return run_idle(&opt);
    if (strcmp(opt.mode, "burst") == 0)
        return run_burst(&opt);
    fprintf(stderr, "load: unknown mode %s\n", opt.mode);
    return 2;
}
