// The server's objects in this process: they serve a client a count over
// the loopback, and when they go, a conversation still under way is cut
// short and every thread they started has ended.
#include "platform/net.h"
#include "protocol/protocol.h"
#include "server/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>

using namespace server;

namespace {

// The threads of this process, by their ids; none where the system does not
// list them.
std::set<std::string> threads_now() {
    std::set<std::string> ids;
#ifdef __linux__
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", error))
        ids.insert(entry.path().filename().string());
#endif
    return ids;
}

// What the peer sent until it closed, or until wait_ms passed without a byte.
std::string received_until_closed(const net::socket &s, int wait_ms) {
    std::string all;
    std::array<char, 4096> buffer;
    for (;;) {
        os::result<size_t> got = net::recv_within(s, buffer, wait_ms);
        if (!got || *got == 0)
            return all;
        all.append(buffer.data(), *got);
    }
}

TEST(ServerObjects, ServeACountAndEndEveryThreadTheyStartedAsTheyGo) {
    ASSERT_TRUE(net::start());
    // A sanitizer's runtime starts a thread of its own with the process's
    // first: started here, so that only the objects' threads count.
    std::thread([] {}).join();
    const std::set<std::string> before = threads_now();
    std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("server_objects_test." +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::ofstream(file, std::ios::binary) << "abracadabra";

    auto server = std::make_unique<instance>(log_sink{[](std::string_view) {}, true, false},
                                             descriptor_reserve{64});
    server->log.start();
    ASSERT_TRUE(server->waits.start());
    server->gate.start();

    os::result<net::socket> opened = net::tcp_socket();
    ASSERT_TRUE(opened);
    net::socket listener = *std::move(opened);
    os::result<uint16_t> port = net::bind_loopback_ipv4(listener);
    ASSERT_TRUE(port);
    ASSERT_TRUE(net::listen(listener, 4));
    // As the accept loop hands a client over.
    auto connect = [&]() -> net::socket {
        net::connect_result connected = net::connect_to("127.0.0.1", *port, 5000);
        EXPECT_TRUE(connected);
        os::result<net::accepted> accepted = net::accept(listener);
        EXPECT_TRUE(accepted);
        if (!connected || !accepted)
            return {};
        connection_slots::slot slot =
            server->slots.admit(std::move(accepted->sock), accepted->peer);
        EXPECT_TRUE(slot);
        if (slot)
            serve_client(server->parts, {server->live.enter(), std::move(slot), accepted->peer,
                                         server->users.join()})
                .release()
                .resume();
        return std::move(connected->sock);
    };

    net::socket asking = connect();
    ASSERT_TRUE(asking);
    std::string name = file.string();
    ASSERT_TRUE(net::send_all(asking, protocol::make_field(name).view()));
    ASSERT_TRUE(net::send_all(asking, protocol::make_field("a").view()));
    EXPECT_EQ(received_until_closed(asking, 10000),
              std::string(protocol::name_prompt) + std::string(protocol::symbol_prompt) +
                  std::string(protocol::make_answer(5).view()));

    // A client that says nothing after its prompt is still held as the
    // objects go: they cut it short rather than wait out its time.
    net::socket silent = connect();
    ASSERT_TRUE(silent);
    std::array<char, protocol::name_prompt.size()> prompt;
    size_t got = 0;
    while (got < prompt.size()) {
        os::result<size_t> more = net::recv_within(silent, std::span(prompt).subspan(got), 10000);
        ASSERT_TRUE(more && *more > 0);
        got += *more;
    }
    EXPECT_EQ(server->users.count(), 1);

    server.reset();
    EXPECT_EQ(received_until_closed(silent, 10000), "");
    // Each thread is joined, but the system may list it for a moment after
    // its join: only a thread that outlives its owner stays listed.
    std::set<std::string> left;
    for (int looks = 0; looks < 200; looks++) {
        left.clear();
        for (const std::string &id : threads_now())
            if (!before.count(id))
                left.insert(id);
        if (left.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " thread(s) outlived the server's objects";
    std::filesystem::remove(file);
}

} // namespace
