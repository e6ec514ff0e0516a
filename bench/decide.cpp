// What one decision of the slot policy costs, with every slot taken by
// thousands of sources: newcomers refused, newcomers that close another's
// connection, and newcomers that find the sources holding the most all
// counting. The policy alone, no sockets: the accept loop's own cost is
// bench/hostile decide.
//
//   decide [SOURCES] [SLOTS]   (10000 and 19927 by default)
#include "server/slot_policy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace server;

namespace {

net::address address_of(int source) {
    net::address a;
    a.family = net::address::kind::ipv4;
    a.bytes = {10, static_cast<uint8_t>(source >> 16), static_cast<uint8_t>(source >> 8),
               static_cast<uint8_t>(source)};
    return a;
}

using clock_type = std::chrono::steady_clock;

double ns_per(clock_type::time_point start, int n) {
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / n;
}

} // namespace

int main(int argc, char **argv) {
    int sources = argc > 1 ? std::atoi(argv[1]) : 10000;
    int64_t slots = argc > 2 ? std::atoll(argv[2]) : 19927;
    const int rounds = 200000;
    slot_policy policy(slots);
    std::vector<std::unique_ptr<slot_entry>> held;
    int64_t now = 0;
    // Source 0 holds the most: two more than the others, all counting.
    for (int64_t i = 0; i < slots; i++) {
        int source = i < 2 ? 0 : static_cast<int>(i % sources);
        held.push_back(std::make_unique<slot_entry>());
        slot_policy::decision d = policy.admit(*held.back(), address_of(source), now);
        if (!d.admitted)
            return 1;
        (void)policy.enter(
            *held.back(), source == 0 ? slot_stage::counting : slot_stage::waiting_for_client, now);
    }
    now += 2000; // every silent one may be closed now
    slot_entry refused;
    auto start = clock_type::now();
    for (int i = 0; i < rounds; i++)
        if (policy.admit(refused, address_of(0), now).admitted)
            return 1;
    double refusal_ns = ns_per(start, rounds);

    // Fresh sources, each taking the place of a silent connection of a
    // source that holds more, which then leaves and is closed.
    // As many as half the silent ones.
    const int evictions = static_cast<int>(slots / 2);
    std::vector<std::unique_ptr<slot_entry>> newcomers(static_cast<size_t>(evictions));
    start = clock_type::now();
    for (int i = 0; i < evictions; i++) {
        newcomers[static_cast<size_t>(i)] = std::make_unique<slot_entry>();
        slot_entry &e = *newcomers[static_cast<size_t>(i)];
        slot_policy::decision d = policy.admit(e, address_of(sources + i), now);
        if (!d.admitted || !d.gives_way)
            return 1;
        policy.leave(*d.gives_way);
        policy.closed();
        (void)policy.enter(e, slot_stage::counting, now);
    }
    double eviction_ns = ns_per(start, evictions);
    std::printf("sources=%d slots=%lld refusal_ns=%.0f eviction_ns=%.0f\n", sources,
                static_cast<long long>(slots), refusal_ns, eviction_ns);
}
