// The host name of a connecting peer, for the connection line.
#pragma once

#include <cstddef>
#include <cstdint>

// The peer's registered name, or "" when it has none. An answer is kept for
// a moment and given again to the next connections from the same address:
// a burst of connections from one host then costs one lookup, not one each,
// and the accepting thread keeps up with it. For the accepting thread only.
void peer_name(const uint8_t peer[4], char *out, size_t out_size);
