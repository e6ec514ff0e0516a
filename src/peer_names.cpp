#include "peer_names.h"

#include "platform/platform.h"

#include <cstring>

namespace {

constexpr int64_t keep_ms = 2000;
constexpr int remembered = 16;
constexpr size_t name_size = 1100;

struct known_peer {
    bool used;
    uint8_t addr[4];
    int64_t looked_up_ms;
    char name[name_size];
};

known_peer known[remembered];

void copy_name(const char *name, char *out, size_t out_size) {
    size_t len = strnlen(name, out_size - 1);
    memcpy(out, name, len);
    out[len] = '\0';
}

// The entry for addr, or else a free one, or else the oldest.
known_peer *entry_for(const uint8_t addr[4]) {
    known_peer *slot = nullptr;
    for (known_peer &k : known) {
        if (k.used && memcmp(k.addr, addr, 4) == 0)
            return &k;
        if (!slot || (slot->used && (!k.used || k.looked_up_ms < slot->looked_up_ms)))
            slot = &k;
    }
    return slot;
}

} // namespace

void peer_name(const uint8_t peer[4], char *out, size_t out_size) {
    int64_t now = clock_ms();
    known_peer *k = entry_for(peer);
    bool fresh = k->used && memcmp(k->addr, peer, 4) == 0 && now - k->looked_up_ms < keep_ms;
    if (!fresh) {
        net_peer_name(peer, k->name, sizeof k->name);
        memcpy(k->addr, peer, 4);
        k->looked_up_ms = now;
        k->used = true;
    }
    copy_name(k->name, out, out_size);
}
