// Where connections come from, as the server shares among them: an IPv4
// address, or an IPv6 /64, which one host or one customer usually holds
// whole. Slots and counting turns are both shared out per source.
#pragma once

#include "platform/net.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace server {

struct source_id {
    net::address::kind family = net::address::kind::none;
    uint64_t prefix = 0; // IPv4: the address; IPv6: its first 64 bits
    friend bool operator==(const source_id &, const source_id &) = default;
};

struct source_hash {
    size_t operator()(const source_id &s) const {
        return std::hash<uint64_t>{}(s.prefix ^ (static_cast<uint64_t>(s.family) << 62));
    }
};

inline source_id source_of(const net::address &peer) {
    source_id s;
    s.family = peer.family;
    size_t bytes = peer.family == net::address::kind::ipv6 ? 8 : 4;
    for (size_t i = 0; i < bytes; i++)
        s.prefix = s.prefix << 8 | peer.bytes[i];
    return s;
}

} // namespace server
