// Many clients at once from one thread: non-blocking sockets and poll.
#pragma once

#include <string>
#include <vector>

struct load_result {
    int right = 0;  // the whole expected transcript, then an orderly close
    int wrong = 0;  // anything else the server sent
    int failed = 0; // no connection, a reset, or out of time
};

// Runs `total` whole conversations asking (name, symbol), at most
// `concurrent` at a time, each waiting for its prompts as a client must.
// Handshakes are paced to stay within the server's listen queue. With
// together, no client sends its name before all `total` have their prompt,
// so that every conversation is open at the same moment.
load_result run_conversations(int total, int concurrent, const std::string &name,
                              const std::string &symbol, const std::string &answer, int ms,
                              bool together = false);

// Connects n clients and waits until each has its first prompt; the
// descriptors are returned still open. Fewer than n when some failed.
std::vector<int> hold_idle_clients(int n, int ms);
